// The FileDict operations that need no parsed document.
#include "dict/file_dict.hpp"

#include <algorithm>
#include <cstdint>

#include "text/model.hpp"

namespace qdl::dict {

// One row may feed both maps. Every heading definition is kept for now, repeats included, and
// take() removes them. For parents the first GROUP row wins at once, even if its parent cell is
// empty.
void FileDictReader::add(const DictRowCells& row) {
  if (!row.group.empty() && !row.heading.empty()) {
    // Looks up by view first, so a key string is built only when a group appears for the first
    // time.
    auto it = dict_.headings.find(row.group);
    if (it == dict_.headings.end()) it = dict_.headings.emplace(std::string(row.group), std::vector<FileHeadingDef>()).first;
    it->second.push_back(FileHeadingDef{std::string(row.heading), std::string(row.status), std::string(row.data_type),
                                        std::string(row.unit), std::string(row.description)});
  }
  if (row.type == "GROUP" && !row.group.empty() && dict_.parents.find(row.group) == dict_.parents.end()) {
    dict_.parents.emplace(std::string(row.group), std::string(row.parent));
  }
}

namespace {

// Whether a name is defined twice among the usual few, compared pairwise.
bool redefines(std::span<const FileHeadingDef> defs) {
  // Quadratic, but its caller limits it to 16 definitions, which is at most 120 comparisons.
  for (std::size_t i = 1; i < defs.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (defs[j].name == defs[i].name) return true;
  return false;
}

// Drops every definition of a name defined before it, keeping row order.
void drop_redefined(std::vector<FileHeadingDef>& defs) {
  // Short lists without a repeat leave here without allocating. Longer lists, and short ones with
  // a repeat, take the sorted path.
  if (defs.size() <= 16 && !redefines(defs)) return;
  // By name, each name's first row first.
  std::vector<std::uint32_t> order(defs.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability keeps equal names in row order, so the first row leads its run and the rest are
  // flagged. For B, A, B the order is 1, 0, 2: row 2 follows row 0 with the same name and is
  // dropped, leaving B, A.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return defs[a].name < defs[b].name; });
  std::vector<bool> again(defs.size(), false);
  bool any = false;
  for (std::size_t k = 1; k < order.size(); ++k) {
    again[order[k]] = defs[order[k]].name == defs[order[k - 1]].name;
    any = any || again[order[k]];
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < defs.size(); ++i)
    if (!again[i]) {
      // Compacts in place; `kept` never passes i, so no unread definition is overwritten. The test
      // avoids moving an element onto itself.
      if (kept != i) defs[kept] = std::move(defs[i]);
      ++kept;
    }
  defs.resize(kept);
}

}  // namespace

// Callable only on an rvalue because it moves the dictionary out, leaving the reader spent.
// Repeats are dropped here, once all rows are in, rather than row by row.
FileDict FileDictReader::take() && {
  for (auto& [code, defs] : dict_.headings) drop_redefined(defs);
  return std::move(dict_);
}

// Gives an empty FileDict when the document has no DICT group or that group has no DICT_GRP
// column. Any other missing column just reads as empty cells, so without DICT_TYPE no parents are
// recorded.
FileDict file_dict_definitions(const text::ParsedFile& document) {
  const text::ParsedGroup* group = document.group("DICT");
  if (!group) return FileDict{};
  auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < group->headings.size(); ++i) {
      if (group->headings[i] == name) return i;
    }
    return std::nullopt;
  };
  const auto c_grp = column("DICT_GRP");
  if (!c_grp) return FileDict{};
  const auto c_type = column("DICT_TYPE"), c_hdng = column("DICT_HDNG"), c_stat = column("DICT_STAT"),
             c_dtyp = column("DICT_DTYP"), c_unit = column("DICT_UNIT"), c_pgrp = column("DICT_PGRP"),
             c_desc = column("DICT_DESC");
  FileDictReader reader;
  for (const text::DataRow& row : group->rows) {
    auto cell = [&](const std::optional<std::size_t>& c) -> std::string_view {
      if (!c) return {};
      return text::group_cell_or_empty(*group, row, *c);
    };
    reader.add(DictRowCells{cell(c_type), cell(c_grp), cell(c_hdng), cell(c_stat), cell(c_dtyp), cell(c_unit),
                            cell(c_pgrp), cell(c_desc)});
  }
  return std::move(reader).take();
}

// A code can occur in both maps, so the list is sorted to bring duplicates together for unique.
// The views point at the map keys and last only as long as those entries in `dict`.
std::vector<std::string_view> dict_defined_group_codes(const FileDict& dict) {
  std::vector<std::string_view> codes;
  codes.reserve(dict.parents.size() + dict.headings.size());
  for (const auto& [code, parent] : dict.parents) codes.push_back(code);
  for (const auto& [code, defs] : dict.headings) codes.push_back(code);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

// An unknown code gives an empty span. Otherwise the span refers to the vector inside `dict`,
// which must outlive it.
std::span<const FileHeadingDef> file_dict_group_headings(const FileDict& dict, std::string_view code) {
  auto it = dict.headings.find(code);
  if (it == dict.headings.end()) return {};
  return it->second;
}

// nullopt means no parent entry was recorded for the group; an empty view means its GROUP row left
// the parent cell blank.
std::optional<std::string_view> file_dict_parent(const FileDict& dict, std::string_view group) {
  auto it = dict.parents.find(group);
  if (it == dict.parents.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace qdl::dict
