// A file's own DICT definitions: a lenient, read-only view of what an AGS4
// document's DICT group says (nothing trimmed, validated or refused). Distinct
// from a custom dictionary, which is loaded with strict checks (custom.hpp).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qdl::text {
struct ParsedFile;
}

namespace qdl::dict {

// Transparent string hash: lets maps keyed by std::string be probed with a
// string_view without building a std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// One heading the file's DICT defines; the cells exactly as written.
struct FileHeadingDef {
  std::string name;
  std::string status;
  std::string type;
  std::string unit;
  std::string description;
};

struct FileDict {
  StringMap<std::vector<FileHeadingDef>> headings;  // group code -> definitions in row order, one per name
  StringMap<std::string> parents;                   // group code -> parent from its first GROUP row
};

// The eight cells of one DICT row (borrowed; "" for an absent column or cell).
struct DictRowCells {
  std::string_view type;         // DICT_TYPE
  std::string_view group;        // DICT_GRP
  std::string_view heading;      // DICT_HDNG
  std::string_view status;       // DICT_STAT
  std::string_view data_type;    // DICT_DTYP
  std::string_view unit;         // DICT_UNIT
  std::string_view parent;       // DICT_PGRP
  std::string_view description;  // DICT_DESC
};

// Reads the document's DICT group (exact code; columns by exact heading name,
// the first of a name wins). No DICT group or no DICT_GRP column: empty.
FileDict file_dict_definitions(const text::ParsedFile& document);

// Reads DICT rows into a FileDict, one at a time. What each row defines: a
// heading definition when DICT_GRP and DICT_HDNG are both non-empty (the
// first definition of a name in a group wins); the group's parent when
// DICT_TYPE is exactly "GROUP" (the first GROUP row of a group wins).
class FileDictReader {
 public:
  void add(const DictRowCells& row);
  // The definitions read; a name defined again is dropped here, once, so
  // that a group of many headings costs no search per row.
  FileDict take() &&;

 private:
  FileDict dict_;
};

// Every group code the FileDict names (parents or headings), once each, in
// ascending byte order; views into the FileDict.
std::vector<std::string_view> dict_defined_group_codes(const FileDict& dict);

// The file's heading definitions for the group, in row order (empty if none).
std::span<const FileHeadingDef> file_dict_group_headings(const FileDict& dict, std::string_view code);

// The parent the file's DICT gives the group (possibly ""), or none.
std::optional<std::string_view> file_dict_parent(const FileDict& dict, std::string_view group);

}  // namespace qdl::dict
