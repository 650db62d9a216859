// Key tuples (tuples.hpp).
#include "fix/key_guard/tuples.hpp"

#include <algorithm>

#include "unicode/unicode.hpp"

namespace qdl::fix::detail {

// Builds and reads tuples in which each value follows its own byte count, so the values "ab", "c"
// never look like "a", "bc". The makers, from a parsed row or from a record's text, all write
// through append_value, so their tuples compare byte for byte. The readers walk from the front, a
// count and then its value. Tuples live in memory only: the count is in the machine's byte order.
void append_value(std::string& tuple, std::string_view value) {
  const auto n = std::uint32_t(value.size());
  // "AB" takes six bytes, four of count and two of text; an empty value still takes its four.
  tuple.append(reinterpret_cast<const char*>(&n), sizeof n);
  tuple.append(value);
}

namespace {

// Calls `each` with every value of a tuple, in order.
template <class Each>
void each_value(std::string_view tuple, Each each) {
  while (tuple.size() >= sizeof(std::uint32_t)) {
    std::uint32_t n;
    // Copied out because a count may start at any offset, where a direct 32-bit read could be
    // misaligned.
    std::memcpy(&n, tuple.data(), sizeof n);
    each(tuple.substr(sizeof n, n));
    tuple.remove_prefix(sizeof n + n);
  }
}

}  // namespace

std::size_t tuple_hash(std::string_view tuple) {
  std::size_t h = 0;
  each_value(tuple, [&](std::string_view v) { h = hash_after(h, v); });
  return h;
}

std::vector<std::string_view> tuple_values(std::string_view tuple) {
  std::vector<std::string_view> out;
  each_value(tuple, [&](std::string_view v) { out.push_back(v); });
  return out;
}

bool blank_tuple(std::string_view tuple) {
  // A tuple of no values stays blank.
  bool blank = true;
  each_value(tuple, [&](std::string_view v) { blank = blank && unicode::trim(v).empty(); });
  return blank;
}

std::vector<std::size_t> differing(std::string_view a, std::string_view b) {
  std::vector<std::size_t> out;
  // Value by value, side by side, until either ends.
  const auto next = [](std::string_view& tuple, std::string_view& value) {
    std::uint32_t n;
    if (tuple.size() < sizeof n) return false;
    std::memcpy(&n, tuple.data(), sizeof n);
    value = tuple.substr(sizeof n, n);
    tuple.remove_prefix(std::min(tuple.size(), sizeof n + n));
    return true;
  };
  std::string_view x, y;
  // j is the value's place in the tuple, not a byte offset; values past the shorter tuple's end
  // are not reported.
  for (std::size_t j = 0; next(a, x) && next(b, y); ++j)
    if (x != y) out.push_back(j);
  return out;
}

std::string row_tuple(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns) {
  std::string tuple;
  for (std::size_t c : columns) append_value(tuple, text::group_cell_or_empty(g, row, c));
  return tuple;
}

std::size_t row_hash(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns) {
  // Must start at 0 and fold in column order as tuple_hash does, or equal values would hash apart.
  std::size_t h = 0;
  for (std::size_t c : columns) h = hash_after(h, text::group_cell_or_empty(g, row, c));
  return h;
}

bool row_holds(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns,
               std::string_view tuple) {
  for (std::size_t c : columns) {
    std::uint32_t n;
    if (tuple.size() < sizeof n) return false;
    std::memcpy(&n, tuple.data(), sizeof n);
    if (tuple.substr(sizeof n, n) != text::group_cell_or_empty(g, row, c)) return false;
    tuple.remove_prefix(std::min(tuple.size(), sizeof n + n));
  }
  // Values left over mean the tuple has more of them than there are columns: no match.
  return tuple.empty();
}

std::string record_tuple(std::string_view record, std::span<const std::size_t> columns,
                         std::vector<text::FieldSpan>& spans) {
  std::string tuple;
  read_record_tuple(record, columns, spans, tuple);
  return tuple;
}

void read_record_tuple(std::string_view record, std::span<const std::size_t> columns,
                       std::vector<text::FieldSpan>& spans, std::string& tuple) {
  text::scan_field_spans(record, spans);
  tuple.clear();
  for (std::size_t c : columns) {
    // spans[0] is the row tag, so with three spans column 1 is the last; column 2 gets an empty
    // value, which keeps later values in place.
    if (c + 1 >= spans.size()) {
      append_value(tuple, {});
    } else if (const text::FieldSpan& f = spans[c + 1]; f.escaped) {
      append_value(tuple, text::unquote_field(record, f));
    } else {
      append_value(tuple, record.substr(f.start, f.end - f.start));  // as unquote_field reads it
    }
  }
}

}  // namespace qdl::fix::detail
