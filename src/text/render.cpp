// CSV and JSON renderings of a group.
#include "text/render.hpp"

#include <string_view>
#include <unordered_map>

#include "json/json.hpp"

namespace qdl::text {
namespace {

// Renders headings and rows of text cells as CSV or JSON in a string. Both renderers walk the
// headings rather than a row's cells, so short and long rows need no preparation by the caller.
// CSV keeps repeated columns and decides on quotes value by value, while JSON first folds repeated
// names into one member.
bool needs_csv_quotes(std::string_view v) {
  for (char c : v) {
    // Only characters up to ',' can need quoting.
    if (static_cast<unsigned char>(c) > ',') continue;
    if (c == '\n' || c == '\r' || c == '"' || c == ',') return true;
  }
  return false;
}

void append_csv_value(std::string& out, std::string_view v) {
  if (!needs_csv_quotes(v)) {
    out += v;
    return;
  }
  out.push_back('"');
  for (char c : v) {
    // Doubles a quote inside the value, so 5"6 is written as "5""6".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::string render_rows_csv(std::span<const std::string> headings, std::span<const std::vector<std::string>> rows) {
  std::string out;
  const std::size_t n = headings.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    append_csv_value(out, headings[i]);
  }
  out.push_back('\n');
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < n; ++i) {
      // The comma does not depend on the cell being there: a row holding just a, under three
      // headings, gives a,, and keeps its columns aligned.
      if (i) out.push_back(',');
      if (i < row.size()) append_csv_value(out, row[i]);
    }
    out.push_back('\n');
  }
  return out;
}

std::string render_rows_json(std::span<const std::string> headings, std::span<const std::vector<std::string>> rows) {
  // Members in order of first appearance; a repeated name takes the last position's value.
  std::vector<std::size_t> member_heading;  // for each member, the heading index whose value it shows
  std::vector<std::size_t> member_first;    // and the heading index that names it
  {
    std::unordered_map<std::string_view, std::size_t> member_of;
    for (std::size_t i = 0; i < headings.size(); ++i) {
      // Headings A, B, A give members named by positions 0 and 1 that take their values from
      // positions 2 and 1.
      auto [it, fresh] = member_of.emplace(headings[i], member_heading.size());
      if (fresh) {
        member_heading.push_back(i);
        member_first.push_back(i);
      } else {
        member_heading[it->second] = i;
      }
    }
  }
  std::string out;
  out.reserve(128);
  if (rows.empty()) return "[]\n";
  out += "[\n";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (member_heading.empty()) {
      out += "  {}";
    } else {
      out += "  {\n";
      for (std::size_t m = 0; m < member_heading.size(); ++m) {
        out += "    ";
        json::append_escaped(out, headings[member_first[m]]);
        out += ": ";
        const std::size_t i = member_heading[m];
        // A cell missing from a short row is written as an empty string, not as null or a left-out
        // member.
        json::append_escaped(out, i < row.size() ? std::string_view(row[i]) : std::string_view());
        out += m + 1 < member_heading.size() ? ",\n" : "\n";
      }
      out += "  }";
    }
    out += r + 1 < rows.size() ? ",\n" : "\n";
  }
  out += "]\n";
  return out;
}

}  // namespace qdl::text
