// The FileDict operations that need no parsed document.
#include "dict/file_dict.hpp"

#include <algorithm>

#include "text/model.hpp"

namespace qdl::dict {

void collect_dict_rows(FileDict& dict, const DictRowCells& row) {
  if (!row.group.empty() && !row.heading.empty()) {
    auto it = dict.headings.find(row.group);
    if (it == dict.headings.end()) it = dict.headings.emplace(std::string(row.group), std::vector<FileHeadingDef>()).first;
    auto& defs = it->second;
    bool known = std::any_of(defs.begin(), defs.end(), [&](const FileHeadingDef& d) { return d.name == row.heading; });
    if (!known) {
      defs.push_back(FileHeadingDef{std::string(row.heading), std::string(row.status), std::string(row.data_type),
                                    std::string(row.unit), std::string(row.description)});
    }
  }
  if (row.type == "GROUP" && !row.group.empty() && dict.parents.find(row.group) == dict.parents.end()) {
    dict.parents.emplace(std::string(row.group), std::string(row.parent));
  }
}

FileDict file_dict_definitions(const text::ParsedFile& document) {
  FileDict dict;
  const text::ParsedGroup* group = document.group("DICT");
  if (!group) return dict;
  auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < group->headings.size(); ++i) {
      if (group->headings[i] == name) return i;
    }
    return std::nullopt;
  };
  const auto c_grp = column("DICT_GRP");
  if (!c_grp) return dict;
  const auto c_type = column("DICT_TYPE"), c_hdng = column("DICT_HDNG"), c_stat = column("DICT_STAT"),
             c_dtyp = column("DICT_DTYP"), c_unit = column("DICT_UNIT"), c_pgrp = column("DICT_PGRP"),
             c_desc = column("DICT_DESC");
  for (const text::DataRow& row : group->rows) {
    auto cell = [&](const std::optional<std::size_t>& c) -> std::string_view {
      if (!c) return {};
      return text::group_cell_or_empty(*group, row, *c);
    };
    collect_dict_rows(dict, DictRowCells{cell(c_type), cell(c_grp), cell(c_hdng), cell(c_stat), cell(c_dtyp),
                                         cell(c_unit), cell(c_pgrp), cell(c_desc)});
  }
  return dict;
}

std::vector<std::string_view> dict_defined_group_codes(const FileDict& dict) {
  std::vector<std::string_view> codes;
  codes.reserve(dict.parents.size() + dict.headings.size());
  for (const auto& [code, parent] : dict.parents) codes.push_back(code);
  for (const auto& [code, defs] : dict.headings) codes.push_back(code);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

std::span<const FileHeadingDef> file_dict_group_headings(const FileDict& dict, std::string_view code) {
  auto it = dict.headings.find(code);
  if (it == dict.headings.end()) return {};
  return it->second;
}

std::optional<std::string_view> file_dict_parent(const FileDict& dict, std::string_view group) {
  auto it = dict.parents.find(group);
  if (it == dict.parents.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace qdl::dict
