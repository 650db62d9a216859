// Resolving a custom dictionary against one edition, its digest, and the
// heading queries that combine a dictionary view with a file's DICT.
#include <algorithm>
#include <unordered_set>

#include "dict/custom.hpp"
#include "dict/digest.hpp"
#include "dict/file_dict.hpp"

namespace qdl::dict {
namespace {

// Records a group that has no standard counterpart in full, with absent optional texts stored as
// empty strings. The list entry is created even when the group has no headings;
// effective_dictionary drops such empty lists at the end.
void record_own(EffectiveDictionary& eff, const std::string& code, const DictGroup& g) {
  eff.groups.insert_or_assign(code, OwnedGroupDef{g.parent.value_or(""), g.description.value_or("")});
  auto& list = eff.heading_lists[code];
  for (const DictHeading& h : g.headings) {
    eff.headings.insert_or_assign(unit_separator_key(code, h.name),
                                  OwnedHeadingDef{h.type, h.unit.value_or(""), h.status, h.description});
    list.push_back(h.name);
  }
}

// Only the status is raised to upper case, and only its ASCII letters, so `word` must already be
// in upper case. The match is by substring: a status "Key+Required" contains "KEY".
bool contains_upper(std::string_view status, std::string_view word) {
  std::string upper(status);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return upper.find(word) != std::string::npos;
}

}  // namespace

// Builds the result group by group. A group without a standard counterpart is recorded whole; one
// that has a counterpart is compared with it, and only the differences are kept. The first unknown
// parent, in the order of the group map, ends the work with an error.
Expected<EffectiveDictionary, DictLoadError> effective_dictionary(const Overlay& overlay) {
  EffectiveDictionary eff;
  eff.edition = overlay.base_edition;
  eff.extends = overlay.extends_standard;
  const DictionaryView standard = DictionaryView::standard(overlay.base_edition);

  for (const auto& [code, g] : overlay.file.groups) {
    if (g.parent && !g.parent->empty()) {
      // The whole overlay is searched, so a parent may come later in the file than its child.
      // Standard groups count as parents only when the overlay extends the standard.
      const bool known = overlay.file.groups.count(*g.parent) ||
                         (overlay.extends_standard && lookup_group(standard, *g.parent));
      if (!known) {
        DictLoadError e;
        e.code = DictLoadErrc::UnknownParent;
        e.first = code;
        e.second = *g.parent;
        return unexpected(std::move(e));
      }
    }
    // Stays empty when the standard is not extended, which sends every group through record_own
    // even if its code is also a standard one.
    const auto std_group = overlay.extends_standard ? lookup_group(standard, code) : std::nullopt;
    if (!std_group) {
      record_own(eff, code, g);
    } else {
      // A parent or description that is present replaces the standard text even when it is empty;
      // one that is absent keeps the standard text.
      if (g.parent || g.description) {
        OwnedGroupDef merged{g.parent ? *g.parent : std::string(std_group->parent),
                             g.description ? *g.description : std::string(std_group->description)};
        // A group that merely restates the standard leaves no entry, so restating it does not
        // alter the digest either. Headings below follow the same rule.
        if (merged.parent != std_group->parent || merged.description != std_group->description)
          eff.groups.insert_or_assign(code, std::move(merged));
      }
      std::vector<std::string> added;
      for (const DictHeading& h : g.headings) {
        std::string key = unit_separator_key(code, h.name);
        if (auto sh = lookup_heading(standard, code, h.name)) {
          // Type and status come from the overlay. An empty unit or description falls back to the
          // standard one, so an overlay cannot blank them.
          OwnedHeadingDef merged{h.type, h.unit && !h.unit->empty() ? *h.unit : std::string(sh->unit), h.status,
                                 !h.description.empty() ? h.description : std::string(sh->description)};
          if (merged.type != sh->type || merged.unit != sh->unit || merged.status != sh->status ||
              merged.description != sh->description)
            eff.headings.insert_or_assign(std::move(key), std::move(merged));
        } else {
          eff.headings.insert_or_assign(std::move(key), OwnedHeadingDef{h.type, h.unit.value_or(""), h.status, h.description});
          // For a standard group the list holds only the headings the overlay adds, unlike the
          // full list that record_own stores.
          added.push_back(h.name);
        }
      }
      if (!added.empty()) eff.heading_lists.insert_or_assign(code, std::move(added));
    }
  }
  // Only non-empty heading lists are kept.
  for (auto it = eff.heading_lists.begin(); it != eff.heading_lists.end();) {
    // erase returns the following iterator, so the loop must not advance again after removing an
    // entry.
    it = it->second.empty() ? eff.heading_lists.erase(it) : std::next(it);
  }
  return eff;
}

// Hashes the edition name and the extends flag, then the groups, headings and heading lists, each
// record led by its own letter and its fields closed by separator bytes. Changing a tag, a
// separator or the order changes the digest of an unchanged dictionary.
std::array<std::uint8_t, 32> effective_digest(const EffectiveDictionary& eff) {
  constexpr char US = '\x1f', RS = '\x1e', GS = '\x1d';
  Sha256 h;
  h.update(edition_name(eff.edition));
  h.update_byte(eff.extends ? 0x01 : 0x00);
  auto field = [&](std::string_view text, char sep) {
    h.update(text);
    h.update_byte(std::uint8_t(sep));
  };
  for (const auto& [code, g] : eff.groups) {  // std::map: ascending byte order
    h.update("G");
    field(code, US);
    field(g.parent, US);
    field(g.description, RS);
  }
  for (const auto& [key, d] : eff.headings) {
    h.update("H");
    field(key, US);
    field(d.type, US);
    field(d.unit, US);
    field(d.status, US);
    field(d.description, RS);
  }
  for (const auto& [code, names] : eff.heading_lists) {
    h.update("O");
    field(code, US);
    // Names go in list order, so reordering the added headings changes the digest. Code X with
    // headings A and B gives O, X, US, A, GS, B, GS, RS.
    for (const std::string& n : names) field(n, GS);
    h.update_byte(std::uint8_t(RS));
  }
  return h.finish();
}

// The returned views point at the keys of eff.groups, so `eff` must outlive them and keep those
// entries.
std::vector<std::string_view> overlay_only_groups(const EffectiveDictionary& eff, DictVersion edition) {
  std::vector<std::string_view> out;
  for (const auto& [code, g] : eff.groups) {
    if (!eff.extends) {
      out.push_back(code);
      continue;
    }
    auto sg = find_standard_group(code);
    // A code found in the standard table still counts as overlay-only if it has no variant in the
    // edition asked for.
    if (!sg || !variant_for(sg->variants, edition_bit(edition))) out.push_back(code);
  }
  return out;
}

// Standard codes come first, in table order, followed by the overlay's own. A null `effective`
// gives the standard codes alone.
std::vector<std::string_view> edition_group_codes(DictVersion edition, const EffectiveDictionary* effective) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < standard_group_count(); ++i) {
    StandardGroup g = standard_group(i);
    if (variant_for(g.variants, edition_bit(edition))) out.push_back(g.code);
  }
  if (effective) {
    auto extra = overlay_only_groups(*effective, edition);
    out.insert(out.end(), extra.begin(), extra.end());
  }
  return out;
}

// Appends to `out` the headings only the file's DICT defines for the group
// that `keep` picks by status, each once.
template <class Keep>
void add_file_dict_headings(const DictContext& cx, std::string_view group, std::vector<std::string>& out, Keep keep) {
  const std::span<const FileHeadingDef> defs =
      cx.file_dict ? file_dict_group_headings(*cx.file_dict, group) : std::span<const FileHeadingDef>();
  if (defs.empty()) return;
  // The limit covers both lists: 20 names plus 12 definitions are searched linearly, while 20 plus
  // 13 go through the hash set.
  if (out.size() + defs.size() <= 32) {  // the usual few: searched
    for (const FileHeadingDef& d : defs)
      if (keep(d.status) && std::find(out.begin(), out.end(), d.name) == out.end()) out.push_back(d.name);
    return;
  }
  out.reserve(out.size() + defs.size());  // no reallocation below: the views of `out` stay
  // The set views the strings inside `out`. A short string may keep its characters within the
  // string object, so a reallocation would leave views dangling; hence the reserve before it.
  // Names inserted later are viewed in `defs`, not in `out`.
  std::unordered_set<std::string_view> named(out.begin(), out.end());
  for (const FileHeadingDef& d : defs)
    if (keep(d.status) && named.insert(d.name).second) out.push_back(d.name);
}

// Pass `word` in upper case, as contains_upper requires. Matches from the dictionary view come
// first in its order, then those from the file's DICT in row order.
std::vector<std::string> headings_with_status(const DictContext& cx, std::string_view group, std::string_view word) {
  std::vector<std::string> out;
  for (std::string_view name : group_heading_names(cx.view, group)) {
    auto h = lookup_heading(cx.view, group, name);
    if (h && contains_upper(h->status, word)) out.emplace_back(name);
  }
  add_file_dict_headings(cx, group, out, [&](std::string_view status) { return contains_upper(status, word); });
  return out;
}

std::vector<std::string> dictionary_heading_order(const DictContext& cx, std::string_view group) {
  std::vector<std::string> out;
  for (std::string_view name : group_heading_names(cx.view, group)) out.emplace_back(name);
  add_file_dict_headings(cx, group, out, [](std::string_view) { return true; });
  return out;
}

// Climbs from the group through its parents and collects each code. The group itself is included
// even when no dictionary knows it, and so is an unknown parent, at which the climb stops. With A
// under B and B under A the result is A and B.
std::set<std::string, std::less<>> group_lineage(const DictContext& cx, std::string_view group) {
  std::set<std::string, std::less<>> out;
  std::string current(group);
  for (;;) {
    if (!out.insert(current).second) break;  // a loop of parents ends here
    std::string parent;
    // The dictionary view takes precedence; the file's DICT is asked only about groups the view
    // lacks. There a parent of "-" means none.
    if (auto g = lookup_group(cx.view, current)) {
      parent = std::string(g->parent);
    } else if (auto p = cx.file_dict ? file_dict_parent(*cx.file_dict, current) : std::nullopt) {
      parent = *p == "-" ? std::string() : std::string(*p);
    } else {
      break;
    }
    if (parent.empty()) break;
    current = std::move(parent);
  }
  return out;
}

}  // namespace qdl::dict
