// A group's key headings (from the registry or the file's DICT), its
// content-hash column and its typed table: the entry of the tables engine.
#include "tables/tables.hpp"

#include <unordered_map>

#include "dict/standard.hpp"
#include "text/blocks.hpp"

namespace qdl::tables {
namespace {

// Scans from the back, so the first match is the last duplicate. The test reads i before lowering
// it: with 3 headings the body sees 2, 1, 0, and with none it does not run, so the unsigned index
// does no harm.
std::optional<std::uint32_t> last_position(std::span<const std::string> headings, std::string_view name) {
  for (std::size_t i = headings.size(); i-- > 0;)
    if (headings[i] == name) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

// last_position of each name of a group's KEY headings, found as they are
// read: a wide group of many KEY headings looks them up by name.
class LastPositions {
 public:
  // Chooses between two ways to the same answer by the cost of searching: 8 names in 100 headings
  // (800) are searched one by one, 20 names (2000) get a map. The map's keys are views into
  // `headings`, which must outlive this object.
  LastPositions(std::span<const std::string> headings, std::size_t names) : headings_(headings) {
    if (names * headings.size() <= 1024) return;  // the usual few: searched
    last_.emplace();
    last_->reserve(headings.size());
    // Assignment overwrites an earlier entry, so a repeated heading ends with its last index, as
    // in last_position; emplace would keep the first.
    for (std::size_t i = 0; i < headings.size(); ++i) (*last_)[headings[i]] = std::uint32_t(i);
  }
  std::optional<std::uint32_t> operator()(std::string_view name) const {
    if (!last_) return last_position(headings_, name);
    const auto at = last_->find(name);
    return at == last_->end() ? std::nullopt : std::optional(at->second);
  }

 private:
  std::span<const std::string> headings_;
  // Empty means that no map was built and each lookup searches headings_.
  std::optional<std::unordered_map<std::string_view, std::uint32_t>> last_;
};

// Matches inside longer words too: "monkey" hits at i = 3. Writing the bound as i + 3 <= size
// keeps a status shorter than three characters from wrapping below zero.
bool ascii_contains_key(std::string_view status) {
  for (std::size_t i = 0; i + 3 <= status.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; };
    if (up(status[i]) == 'K' && up(status[i + 1]) == 'E' && up(status[i + 2]) == 'Y') return true;
  }
  return false;
}

// One content hash per DATA row: a fingerprint of the row's typed values.
Expected<arrow::Column, std::string> content_hash_column(std::string_view code, const text::ParsedGroup& group) {
  // The UNIT and TYPE rows may be shorter than the headings; the missing entries become "". `cell`
  // stays unset, because the hasher takes the cells from each row.
  std::vector<ContentEntry> entries(group.headings.size());
  for (std::size_t j = 0; j < entries.size(); ++j) {
    entries[j].name = group.headings[j];
    entries[j].unit = j < group.units.size() ? std::string_view(group.units[j]) : "";
    entries[j].type = j < group.types.size() ? std::string_view(group.types[j]) : "";
  }
  GroupContentHasher hasher(code, entries);
  // Sized exactly: every identifier is 36 characters, so 1000 rows take 36000 bytes of text.
  arrow::Utf8Builder out(group.rows.size(), group.rows.size() * 36);
  std::string text;
  for (const text::DataRow& row : group.rows) {
    text.clear();
    append_uuid_text(hasher.hash(group, row), text);
    out.append(text);
  }
  return out.finish();
}

}  // namespace

// A KEY heading that the group lacks stays in the list without a position. It must not be dropped:
// the row identifier hashes the number of keys and each name, with an empty value for a missing
// one.
std::vector<KeyHeading> key_heading_positions(std::span<const dict::HeadingDescriptor> descriptor_headings,
                                              std::span<const std::string> group_headings) {
  std::vector<KeyHeading> keys;
  const LastPositions position(group_headings, descriptor_headings.size());
  for (const dict::HeadingDescriptor& h : descriptor_headings)
    if (dict::status_has_key(h.status)) keys.push_back({h.name, position(h.name)});
  return keys;
}

// A registry entry settles the matter even if it has no KEY headings; the file's DICT is not
// consulted as well. The two sources also use different status tests.
std::vector<KeyHeading> group_key_headings(const dict::Registry& registry, const dict::FileDict& file_dict,
                                           std::string_view code, std::span<const std::string> group_headings) {
  if (const dict::GroupDescriptor* descriptor = registry.lookup(code))
    return key_heading_positions(descriptor->headings, group_headings);
  std::vector<KeyHeading> keys;
  const std::span<const dict::FileHeadingDef> defs = dict::file_dict_group_headings(file_dict, code);
  const LastPositions position(group_headings, defs.size());
  for (const dict::FileHeadingDef& def : defs)
    if (ascii_contains_key(def.status)) keys.push_back({def.name, position(def.name)});
  return keys;
}

// The DICT is read on the first call only, and threads that arrive meanwhile wait for it. Should
// the read throw, the next call tries again. The reference is valid as long as this object.
const dict::FileDict& FileDefinitions::get() const {
  std::call_once(read_, [&] { dict_ = dict::file_dict_definitions(file_); });
  return dict_;
}

// Both key lists hold positions in this group's own headings, the parent's too: a row's parent
// identifier is made from the key cells the child row carries, without looking at the parent's
// rows.
GroupKeys group_keys(const text::ParsedFile& file, const text::ParsedGroup& group,
                     const FileDefinitions* definitions) {
  const std::string_view code = group.code;
  GroupKeys plan;
  const dict::Registry& registry = dict::registry();
  if (const dict::GroupDescriptor* descriptor = registry.lookup(code)) {
    plan.own = key_heading_positions(descriptor->headings, group.headings);
    if (descriptor->parent) {
      // A parent code that the registry does not know leaves the parent half of the plan empty;
      // the group keeps its own keys.
      if (const dict::GroupDescriptor* parent = registry.lookup(*descriptor->parent)) {
        plan.parent_code = parent->code;
        plan.parent = key_heading_positions(parent->headings, group.headings);
      }
    }
    return plan;
  }
  // A group no edition defines: the file's own DICT says what its keys are.
  std::optional<dict::FileDict> read;
  // Without shared definitions the DICT is read here, and `read` keeps it alive for the reference
  // until the function returns.
  const dict::FileDict& file_dict = definitions ? definitions->get() : read.emplace(dict::file_dict_definitions(file));
  plan.own = group_key_headings(registry, file_dict, code, group.headings);
  if (plan.own.empty()) return plan;
  auto parent = dict::file_dict_parent(file_dict, code);
  // No entry, an empty one and "-" all mean that the group has no parent.
  if (!parent || parent->empty() || *parent == "-") return plan;
  auto parent_keys = group_key_headings(registry, file_dict, *parent, group.headings);
  if (parent_keys.empty()) return plan;
  plan.parent_code = std::string(*parent);
  plan.parent = std::move(parent_keys);
  return plan;
}

// Three outcomes: an empty optional when the file lacks the group, an error, or the table. The
// steps run in order because keys and hashes must both refer to the group form chosen by the block
// step.
Expected<std::optional<GroupTable>, TableError> table_for_group(const text::ParsedFile& file, std::string_view code,
                                                                bool content_hash, bool with_keys,
                                                                const FileDefinitions* definitions) {
  const text::ParsedGroup* group = file.group(code);
  if (!group) return std::optional<GroupTable>();
  auto fail = [&](const std::string& reason, TableError::Kind kind = TableError::Kind::Batch) {
    return unexpected(TableError{kind, "arrow batch for " + std::string(code) + ": " + reason});
  };
  if (auto why = text::headingless_group_text(*group))
    return fail(*why + ", so its DATA rows have no headings to be read under");
  // Owns the regrouped rows when there are any. `group` may point into it from here on, so it must
  // live until the table is built.
  std::optional<text::ParsedGroup> by_name;
  if (!group->blocks.empty()) {
    auto read = text::rows_by_heading_name(*group);
    if (!read) return fail(text::unreadable_block_text(read.error()), TableError::Kind::Blocks);
    by_name = std::move(*read);
    // An empty result is no error: the group is then used as parsed.
    if (by_name) group = &*by_name;
  }

  std::optional<GroupKeys> keys;
  if (with_keys) {
    keys = group_keys(file, *group, definitions);
    if (keys->own.empty()) keys.reset();  // no KEY headings: no identifier columns
  }
  std::optional<arrow::Column> hashes;
  if (content_hash) {
    auto column = content_hash_column(code, *group);
    if (!column) return fail(column.error());
    hashes = std::move(*column);
  }
  // A null key pointer stands for no identifier columns, whether they were not asked for or the
  // group has no KEY headings.
  auto table = typed_group_table(*group, keys ? &*keys : nullptr, std::move(hashes));
  if (!table) return fail(table.error());
  return std::optional<GroupTable>(std::move(*table));
}

}  // namespace qdl::tables
