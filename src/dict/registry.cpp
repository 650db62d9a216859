// The union registry across editions and the registry JSON forms.
#include "dict/registry.hpp"

#include <algorithm>
#include <bit>

#include "common/fault.hpp"
#include "json/json.hpp"
#include "unicode/unicode.hpp"

namespace qdl::dict {
namespace {

// Folds the per-edition standard tables into one descriptor per group and writes the JSON forms.
// The first call of registry() runs build_registry, which makes a descriptor for each table group,
// works out its parent depth and sorts before handing the list to Registry for indexing. The
// ancestor and key-heading helpers then work on those finished descriptors. dictionary_json and
// abbreviations_json bypass the registry and read the tables for a single edition, so what they
// write is not the union.
EditionMask union_mask(auto variants) {
  EditionMask m = 0;
  for (const auto& v : variants) m |= v.editions;
  return m;
}

// Isolates the highest set bit, which is the newest edition because bit i stands for edition index
// i: 0b01011 has bit width 4, giving 1 << 3 = 0b01000. The mask must not be zero, since the shift
// count would then be -1.
EditionMask newest_bit(EditionMask m) { return EditionMask(1u << (std::bit_width(unsigned(m)) - 1)); }

// The group's newest definition and the union of its heading lists, newest
// edition first, each heading with its own newest definition.
GroupDescriptor group_descriptor_for(const StandardGroup& g) {
  const EditionMask all = union_mask(g.variants);
  // The bit comes from the union of these same variants, so one of them must hold it; a null here
  // means broken tables, not a missing group.
  const detail::GroupVariant* gv = variant_for(g.variants, newest_bit(all));
  if (!gv) fault("the newest bit selects a variant");

  GroupDescriptor d;
  d.code = std::string(g.code);
  d.contents = std::string(gv->description);
  // An empty table parent becomes an absent one, which is what parent_depth and ancestor_chain
  // take as the root.
  if (!gv->parent.empty()) d.parent = std::string(gv->parent);

  std::vector<std::string_view> names;
  // Walks from edition index 4 down to 0, so the newest list sets the order and names found only
  // in older lists go to the end. If the newest list is A, C and an older one A, B, C, the result
  // is A, C, B.
  for (int i = 4; i >= 0; --i) {
    const EditionMask bit = EditionMask(1u << i);
    if (!(all & bit)) continue;
    const detail::HeadingListVariant* lv = variant_for(g.lists, bit);
    if (!lv) continue;
    for (std::string_view n : g.names(*lv)) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  d.headings.reserve(names.size());
  for (std::string_view n : names) {
    auto h = find_standard_heading(g.code, n);
    if (!h) fault(std::string(g.code) + "." + std::string(n) + " is ordered but undefined");
    // Uses the heading's own newest edition, not the group's: a heading whose variants cover just
    // editions 0 and 1 is described as edition 1 had it, even when the group lives on to edition
    // 4.
    const detail::HeadingVariant* hv = variant_for(h->variants, newest_bit(union_mask(h->variants)));
    if (!hv) fault("the newest bit selects a variant");
    HeadingDescriptor hd{std::string(n), std::string(hv->status), std::string(hv->type), std::nullopt,
                         std::string(hv->description)};
    if (!hv->unit.empty()) hd.unit = std::string(hv->unit);
    d.headings.push_back(std::move(hd));
  }
  return d;
}

std::vector<GroupDescriptor> build_registry() {
  std::vector<GroupDescriptor> descriptors;
  descriptors.reserve(standard_group_count());
  for (std::size_t i = 0; i < standard_group_count(); ++i) descriptors.push_back(group_descriptor_for(standard_group(i)));
  // The map must hold every code before any depth is taken, because parent_depth stops at a parent
  // it cannot find.
  ParentMap parents;
  for (const auto& d : descriptors) parents.emplace(d.code, d.parent);
  std::vector<std::pair<int, std::size_t>> order;
  order.reserve(descriptors.size());
  for (std::size_t i = 0; i < descriptors.size(); ++i) order.emplace_back(parent_depth(parents, descriptors[i].code), i);
  // Sorts (depth, index) pairs rather than the descriptors. The comparison reads codes through the
  // index, so the descriptors must stay in place until the sort is done.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return descriptors[a.second].code < descriptors[b.second].code;
  });
  std::vector<GroupDescriptor> out;
  out.reserve(descriptors.size());
  // Each index occurs once in the order, so no descriptor is moved from twice.
  for (const auto& [depth, i] : order) out.push_back(std::move(descriptors[i]));
  return out;
}

}  // namespace

// The index keys are views into the code strings held by entries_, so they are taken from the
// member after the move, and entries_ must not change afterwards. Should a code occur twice,
// emplace keeps the first.
Registry::Registry(std::vector<GroupDescriptor> entries) : entries_(std::move(entries)) {
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].code, i);
}

const GroupDescriptor* Registry::lookup(std::string_view code) const {
  auto it = index_.find(code);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

const Registry& registry() {
  // Built by the first caller; concurrent first callers wait (a function-local
  // static is initialised exactly once). Never freed: it lives until exit.
  static const Registry* const instance = new Registry(build_registry());
  return *instance;
}

const GroupDescriptor* registry_lookup(std::string_view code) { return registry().lookup(code); }

std::vector<const GroupDescriptor*> ancestor_chain(const Registry& reg, std::string_view code) {
  std::vector<const GroupDescriptor*> chain;
  const GroupDescriptor* d = reg.lookup(code);
  // The built-in parent links have no loop; the bound only keeps a bad table
  // from hanging the process.
  while (d && chain.size() <= reg.entries().size()) {
    chain.push_back(d);
    // A parent code the registry does not hold ends the chain just as a root does.
    d = d->parent ? reg.lookup(*d->parent) : nullptr;
  }
  return chain;
}

// Looks one level up: a heading must have a KEY status in both the group and its immediate parent.
// The set yields names in byte order, not heading order.
std::set<std::string, std::less<>> inherited_key_names(const Registry& reg, const GroupDescriptor& group) {
  std::set<std::string, std::less<>> out;
  if (!group.parent) return out;
  const GroupDescriptor* parent = reg.lookup(*group.parent);
  if (!parent) return out;
  std::set<std::string_view> parent_keys;
  for (const auto& h : parent->headings) {
    if (status_has_key(h.status)) parent_keys.insert(h.name);
  }
  for (const auto& h : group.headings) {
    if (status_has_key(h.status) && parent_keys.count(h.name)) out.insert(h.name);
  }
  return out;
}

std::vector<std::string> key_heading_names(const GroupDescriptor& group) {
  std::vector<std::string> out;
  for (const auto& h : group.headings) {
    if (status_has_key(h.status)) out.push_back(h.name);
  }
  return out;
}

// Counts the steps to parents present in the map: with C under B and B under the root A, C gives
// 2. An unknown code gives 0.
int parent_depth(const ParentMap& parents, std::string_view code) {
  int count = 0;
  std::string_view current = code;
  for (;;) {
    auto it = parents.find(current);
    if (it == parents.end() || !it->second) return count;
    if (parents.find(*it->second) == parents.end()) return count;
    // The 65th step ends the walk, so a loop, or a chain deeper than 64, gives 65 and sorts after
    // all normal depths.
    if (++count > 64) return 65;
    current = *it->second;
  }
}

std::string registry_to_json(const Registry& reg) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_array();
  for (const GroupDescriptor& g : reg.entries()) {
    w.begin_object().member("code", g.code).member("contents", g.contents);
    if (g.parent) w.member("parent", *g.parent);
    else w.member_null("parent");
    w.key("headings").begin_array();
    for (const HeadingDescriptor& h : g.headings) {
      w.begin_object().member("name", h.name).member("status", h.status).member("type", h.type);
      if (h.unit) w.member("unit", *h.unit);
      if (!h.description.empty()) w.member("description", h.description);
      w.end_object();
    }
    w.end_array().end_object();
  }
  w.end_array();
  return out;
}

std::string dictionary_json(DictVersion edition) {
  const DictionaryView view = DictionaryView::standard(edition);
  std::string out;
  json::Writer w(out);
  w.begin_object().member("ags_edition", edition_name(edition));
  w.key("groups").begin_array();
  // The standard group table is sorted by code already.
  for (std::size_t i = 0; i < standard_group_count(); ++i) {
    const StandardGroup g = standard_group(i);
    auto def = lookup_group(view, g.code);
    // A group the edition does not define is left out altogether.
    if (!def) continue;
    w.begin_object().member("code", g.code).member("contents", def->description);
    if (!def->parent.empty()) w.member("parent", def->parent);
    w.key("headings").begin_array();
    for (std::string_view name : group_heading_names(view, g.code)) {
      auto h = lookup_heading(view, g.code, name);
      if (!h) fault(std::string(g.code) + "." + std::string(name) + " is ordered but undefined");
      w.begin_object().member("name", name).member("status", h->status).member("type", h->type);
      if (!h->unit.empty()) w.member("unit", h->unit);
      // Written even when empty, unlike in registry_to_json.
      w.member("description", h->description);
      w.end_object();
    }
    w.end_array().end_object();
  }
  w.end_array().end_object();
  return out;
}

Expected<AbbreviationShape, std::string> parse_abbreviation_shape(std::string_view text) {
  if (text == "flat") return AbbreviationShape::Flat;
  if (text == "nested") return AbbreviationShape::Nested;
  return unexpected("unknown shape " + unicode::quoted_literal(text) + "; expected flat|nested");
}

std::string abbreviations_json(DictVersion edition, AbbreviationShape shape) {
  struct Record {
    std::string_view heading, code, description;
  };
  std::vector<Record> records;
  const EditionMask bit = edition_bit(edition);
  for (std::size_t i = 0; i < standard_abbreviation_count(); ++i) {
    const StandardAbbreviation a = standard_abbreviation(i);
    const detail::AbbreviationVariant* v = variant_for(a.variants, bit);
    if (!v) continue;
    // Splits the key at the separator: in "ABCD_TYPE\x1FXY" it stands at 9, so the heading is
    // characters 0 to 8 and the code starts at 10.
    const std::size_t sep = a.key.find(kUnitSeparator);
    records.push_back({a.key.substr(0, sep), a.key.substr(sep + 1), v->description});
  }
  // Keys "heading\x1Fcode" are sorted bytewise, but a heading that is a prefix
  // of another would interleave on the separator byte: sort explicitly.
  std::stable_sort(records.begin(), records.end(), [](const Record& x, const Record& y) {
    if (x.heading != y.heading) return x.heading < y.heading;
    return x.code < y.code;
  });
  std::string out;
  json::Writer w(out);
  if (shape == AbbreviationShape::Flat) {
    w.begin_array();
    for (const Record& r : records)
      w.begin_object().member("heading", r.heading).member("code", r.code).member("description", r.description).end_object();
    w.end_array();
    return out;
  }
  w.begin_object();
  // Each pass writes one run of equal headings and jumps to the next: for X, X, Y, j stops at 2,
  // then at 3. This relies on the sort above; if a heading's records were apart, its key would
  // appear twice in the object.
  for (std::size_t i = 0; i < records.size();) {
    w.key(records[i].heading).begin_array();
    std::size_t j = i;
    for (; j < records.size() && records[j].heading == records[i].heading; ++j)
      w.begin_object().member("code", records[j].code).member("description", records[j].description).end_object();
    w.end_array();
    i = j;
  }
  w.end_object();
  return out;
}

}  // namespace qdl::dict
