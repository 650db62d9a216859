// The built-in AGS4 standard dictionaries of five editions, compiled into the
// module as read-only tables, and the lookups every dictionary question ends in.
//
// Tables are generated at build time (tools/gen_dict_tables.py) as sorted key
// arrays over variant arrays: nothing is built at start-up, lookups are binary
// searches with exact byte comparison, and every text handed out is a view of
// static data valid for the life of the process. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qdl::dict {

// The built-in editions, oldest first. The index is part of the interface
// (certificates and Python results use it).
enum class DictVersion : std::uint8_t { V4_0_3 = 0, V4_0_4 = 1, V4_1 = 2, V4_1_1 = 3, V4_2 = 4 };

inline constexpr std::array<DictVersion, 5> kAllEditions = {DictVersion::V4_0_3, DictVersion::V4_0_4,
                                                            DictVersion::V4_1, DictVersion::V4_1_1,
                                                            DictVersion::V4_2};
inline constexpr std::array<std::string_view, 5> kEditionNames = {"4.0.3", "4.0.4", "4.1", "4.1.1", "4.2"};

// The edition "auto" falls back to when a file's TRAN_AGS is missing or unknown.
inline constexpr DictVersion kFallbackEdition = DictVersion::V4_1_1;

// One bit per edition: bit i for edition index i; 0x1F = all five.
using EditionMask = std::uint8_t;

constexpr std::size_t edition_index(DictVersion v) { return static_cast<std::size_t>(v); }
constexpr EditionMask edition_bit(DictVersion v) { return EditionMask(1u << edition_index(v)); }
constexpr std::string_view edition_name(DictVersion v) { return kEditionNames[edition_index(v)]; }

// Exact names only ("4.1.1", not " 4.1.1" or "4.1.1.0").
std::optional<DictVersion> dict_version_from_name(std::string_view name);

// The five names joined by `sep` ("4.0.3|4.0.4|4.1|4.1.1|4.2" for "|").
std::string joined_edition_names(std::string_view sep);

// ---- Raw tables (read by the registry, the custom-dictionary loader and tests) ----

namespace detail {
struct GroupVariant {
  EditionMask editions;
  std::string_view parent;  // "" = no parent
  std::string_view description;
};
struct HeadingListVariant {
  EditionMask editions;
  std::uint16_t first;  // into the pooled name array
  std::uint16_t count;
};
struct HeadingVariant {
  EditionMask editions;
  std::string_view type, unit, status, description;
};
struct AbbreviationVariant {
  EditionMask editions;
  std::string_view description;
};
struct GroupEntry {
  std::string_view code;
  std::uint16_t group_first, group_count;
  std::uint16_t list_first, list_count;
};
struct KeyEntry {
  std::string_view key;
  std::uint16_t first, count;
};
}  // namespace detail

// A standard group with all its variants (oldest edition first).
struct StandardGroup {
  std::string_view code;
  std::span<const detail::GroupVariant> variants;
  std::span<const detail::HeadingListVariant> lists;
  // The names of one heading-list variant, in dictionary order.
  std::span<const std::string_view> names(const detail::HeadingListVariant& list) const;
};

// The 174 standard groups in ascending byte order of their codes.
std::size_t standard_group_count();
StandardGroup standard_group(std::size_t i);
std::optional<StandardGroup> find_standard_group(std::string_view code);

// The heading map: key "GROUP\x1FHEADING" with its variants.
struct StandardHeading {
  std::string_view key;
  std::span<const detail::HeadingVariant> variants;
};
std::size_t standard_heading_count();
StandardHeading standard_heading(std::size_t i);
std::optional<StandardHeading> find_standard_heading(std::string_view group, std::string_view heading);

// The abbreviation map: key "HEADING\x1FCODE" with its variants.
struct StandardAbbreviation {
  std::string_view key;
  std::span<const detail::AbbreviationVariant> variants;
};
std::size_t standard_abbreviation_count();
StandardAbbreviation standard_abbreviation(std::size_t i);

// The variant of `variants` holding `bit`, or nullptr (variants never share a bit).
template <class V>
const V* variant_for(std::span<const V> variants, EditionMask bit) {
  for (const V& v : variants) {
    if (v.editions & bit) return &v;
  }
  return nullptr;
}

// ---- Views and lookups ----

struct EffectiveDictionary;  // a custom dictionary resolved against one edition (effective.hpp)

// What every lookup takes: an edition and, when a custom dictionary is in
// force, its resolution for that edition (consulted before the tables). The
// view borrows the effective dictionary; keep it alive while the view is used.
struct DictionaryView {
  DictVersion edition = kFallbackEdition;
  const EffectiveDictionary* effective = nullptr;

  EditionMask bit() const { return edition_bit(edition); }
  static DictionaryView standard(DictVersion e) { return DictionaryView{e, nullptr}; }
};

struct GroupDef {
  std::string_view parent;  // "" = no parent
  std::string_view description;
};

struct HeadingDef {
  std::string_view type;
  std::string_view unit;  // "" = none
  std::string_view status;
  std::string_view description;
};

// A list of heading names: the table's own list (no copy) or a new list of
// borrowed names (views into the tables or the effective dictionary).
class HeadingNames {
 public:
  HeadingNames() = default;
  explicit HeadingNames(std::span<const std::string_view> table) : table_(table) {}
  explicit HeadingNames(std::vector<std::string_view> owned) : owned_(std::move(owned)), is_owned_(true) {}

  std::span<const std::string_view> names() const {
    return is_owned_ ? std::span<const std::string_view>(owned_) : table_;
  }
  auto begin() const { return names().begin(); }
  auto end() const { return names().end(); }
  std::size_t size() const { return names().size(); }
  bool empty() const { return names().empty(); }
  std::string_view operator[](std::size_t i) const { return names()[i]; }
  bool is_table_list() const { return !is_owned_; }

 private:
  std::span<const std::string_view> table_;
  std::vector<std::string_view> owned_;
  bool is_owned_ = false;
};

inline constexpr char kUnitSeparator = '\x1f';

// first, 0x1F, second: the heading key (group, heading) and the abbreviation
// key (heading, code).
std::string unit_separator_key(std::string_view first, std::string_view second);

// The group for the view: the effective dictionary first; when it replaces
// the standard a miss there is final; otherwise the edition's table variant.
std::optional<GroupDef> lookup_group(const DictionaryView& view, std::string_view code);

// The heading for the view, looked up the same way.
std::optional<HeadingDef> lookup_heading(const DictionaryView& view, std::string_view group,
                                         std::string_view heading);

// The group's heading names in dictionary order: the edition's list; with an
// extending custom dictionary that list followed by the custom names; with a
// replacing one the custom names only. Empty for an unknown group.
HeadingNames group_heading_names(const DictionaryView& view, std::string_view group);

// The description of a standard ABBR code in the view's edition (the tables
// only: custom dictionaries play no part in abbreviations).
std::optional<std::string_view> lookup_abbreviation(const DictionaryView& view, std::string_view heading,
                                                    std::string_view code);

// Every standard code of the heading in the view's edition, ascending by bytes.
std::vector<std::string_view> abbreviation_codes_for(const DictionaryView& view, std::string_view heading);

// Up to three standard codes of the heading closest to `code` (closeness.hpp).
std::vector<std::string_view> suggest_abbreviation(const DictionaryView& view, std::string_view heading,
                                                   std::string_view code);

// The standard codes of the heading equal to `code` ignoring case (or equal
// to it), sorted ascending by bytes.
std::vector<std::string_view> case_variant_codes(const DictionaryView& view, std::string_view heading,
                                                 std::string_view code);

// True when some "+"-separated part of the status is "KEY", ASCII case-
// insensitive, nothing trimmed ("Key+Required" yes; " KEY", "KEYS" no).
bool status_has_key(std::string_view status);

// For every standard group, its heading names for the edition (empty when the
// edition lacks the group), in the table's group order (ascending code).
struct GroupHeadingList {
  std::string_view code;
  std::span<const std::string_view> names;
};
std::vector<GroupHeadingList> standard_heading_lists(DictVersion edition);

}  // namespace qdl::dict
