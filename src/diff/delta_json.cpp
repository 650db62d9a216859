// The JSON text of a RevisionDelta: indented, every key always present.
#include <type_traits>

#include "diff/diff.hpp"
#include "json/json.hpp"

namespace qdl::diff {
namespace {

// An empty list still writes its key, followed by an empty array.
void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key).begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
}

// The value, or null when it is absent.
template <class T>
void member_or_null(json::Writer& w, std::string_view key, const std::optional<T>& value) {
  // The key goes out before the test, so an absent value becomes an explicit null and the key is
  // never missing.
  w.key(key);
  if (!value) {
    w.null();
  } else if constexpr (std::is_integral_v<T>) {
    // Chosen at compile time: line numbers take this branch and cell texts the other, and each
    // instantiation compiles only its own call.
    w.uinteger(*value);
  } else {
    w.string(*value);
  }
}

void write_row(json::Writer& w, const RowChange& row) {
  w.begin_object();
  w.member("kind", change_kind_name(row.kind));
  strings(w, "key", row.key);
  member_or_null(w, "line_a", row.line_a);
  member_or_null(w, "line_b", row.line_b);
  w.key("cells").begin_array();
  for (const CellChange& c : row.cells) {
    w.begin_object();
    w.member("heading", c.heading);
    w.member("type", c.type);
    // Null means the row ended before this column; a cell that is present but blank is written as
    // an empty string.
    member_or_null(w, "a", c.a);
    member_or_null(w, "b", c.b);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_group(json::Writer& w, const GroupDelta& g) {
  w.begin_object();
  w.member("code", g.code);
  // Counts are taken from the delta, not from the array below: with a row limit of 1 and three
  // added rows, "added" is 3 while "rows" holds one element.
  w.member_uint("added", g.added);
  w.member_uint("removed", g.removed);
  w.member_uint("changed", g.changed);
  strings(w, "headings_added", g.headings_added);
  strings(w, "headings_removed", g.headings_removed);
  w.member_bool("keyed", g.keyed);
  strings(w, "key_headings", g.key_headings);
  w.key("rows").begin_array();
  for (const RowChange& row : g.rows) write_row(w, row);
  w.end_array();
  w.end_object();
}

}  // namespace

std::string revision_delta_json(const RevisionDelta& delta) {
  std::string out;
  json::Writer w(out, /*pretty=*/true);
  w.begin_object();
  w.key("groups").begin_array();
  for (const GroupDelta& g : delta.groups) write_group(w, g);
  w.end_array();
  strings(w, "groups_added", delta.groups_added);
  strings(w, "groups_removed", delta.groups_removed);
  // A group listed in "groups_added" or "groups_removed" contributes nothing to these totals,
  // however many rows it has.
  w.member_uint("total_added", delta.total_added);
  w.member_uint("total_removed", delta.total_removed);
  w.member_uint("total_changed", delta.total_changed);
  w.end_object();
  return out;
}

}  // namespace qdl::diff
