// The union registry: one descriptor per standard group across all five
// editions (the group's newest definition and every heading any edition lists),
// in declaration order (parents before children). Built once per process on
// first use, under a one-time initialiser, and read-only afterwards; safe to
// read from any thread.
//
// Also the three JSON forms handed to Python: the registry itself, one
// edition's dictionary and one edition's abbreviation list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/expected.hpp"
#include "dict/standard.hpp"

namespace qdl::dict {

struct HeadingDescriptor {
  std::string name;
  std::string status;
  std::string type;                 // may be empty
  std::optional<std::string> unit;  // absent when the chosen definition has none
  std::string description;          // may be empty
};

struct GroupDescriptor {
  std::string code;
  std::string contents;               // the group's description
  std::optional<std::string> parent;  // absent for a root group
  std::vector<HeadingDescriptor> headings;
};

class Registry {
 public:
  explicit Registry(std::vector<GroupDescriptor> entries);

  // In registry order: ascending parent depth, then code by bytes.
  std::span<const GroupDescriptor> entries() const { return entries_; }
  const GroupDescriptor* lookup(std::string_view code) const;

 private:
  std::vector<GroupDescriptor> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The process-wide registry; the first call builds it.
const Registry& registry();

// registry().lookup(code): exact byte comparison; nullptr when absent.
const GroupDescriptor* registry_lookup(std::string_view code);

// [the group, its parent, ..., the root]; empty when the code is absent.
std::vector<const GroupDescriptor*> ancestor_chain(const Registry& reg, std::string_view code);

// The descriptor's key headings that are also key headings of its immediate
// parent (empty without a known parent). SAMP -> {LOCA_ID}.
std::set<std::string, std::less<>> inherited_key_names(const Registry& reg, const GroupDescriptor& group);

// Names of the descriptor's headings whose status has a KEY part, in order.
std::vector<std::string> key_heading_names(const GroupDescriptor& group);

// Depth of `code` in a code -> parent map (absent parent = root): 0 for a root,
// a parent outside the map does not count, 65 for a loop.
using ParentMap = std::map<std::string, std::optional<std::string>, std::less<>>;
int parent_depth(const ParentMap& parents, std::string_view code);

// ---- JSON forms (compact; keys in fixed orders) ----

// [{"code","contents","parent" (null when absent),"headings":[{"name","status",
// "type","unit" (only when present),"description" (only when not empty)}]}]
std::string registry_to_json(const Registry& reg);

// {"ags_edition":..., "groups":[{"code","contents","parent" (left out when
// none),"headings":[{"name","status","type","unit" (left out when none),
// "description"}]}]}: the standard dictionary of one edition, groups by code.
std::string dictionary_json(DictVersion edition);

enum class AbbreviationShape : std::uint8_t { Flat, Nested };

// Exactly "flat" or "nested"; otherwise "unknown shape {quoted}; expected flat|nested".
[[nodiscard]] Expected<AbbreviationShape, std::string> parse_abbreviation_shape(std::string_view text);

// Flat: [{"heading","code","description"}...]; nested: {heading: [{"code",
// "description"}...]}; sorted by heading, then code (bytes).
std::string abbreviations_json(DictVersion edition, AbbreviationShape shape);

}  // namespace qdl::dict
