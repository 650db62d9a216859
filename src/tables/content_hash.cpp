// The row content hash: a UUID over a row's typed values, one row at a time
// (ContentHasher) or a group's rows with the per-heading work done once.
#include "tables/tables.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::tables {

// A cell whose typed value is Null gives no item, so the result can be shorter than `entries`. The
// items' names are views, not copies: the storage behind the entries must outlive them.
std::vector<ContentItem> content_items(std::span<const ContentEntry> entries) {
  std::vector<ContentItem> items;
  items.reserve(entries.size());
  for (const ContentEntry& e : entries) {
    text::AgsValue v = text::parse_typed_value(e.cell, e.type);
    if (v.kind == text::AgsValue::Kind::Null) continue;
    items.push_back(ContentItem{e.name, unicode::trim(e.unit), text::ags_value_json(v)});
  }
  return items;
}

RowUuid ContentHasher::hash(std::string_view code, std::span<const ContentEntry> entries) {
  std::vector<ContentItem> items = content_items(entries);
  // Names compare as unsigned bytes, so "B" (0x42) comes before "a" (0x61) and no locale has a
  // say.
  std::stable_sort(items.begin(), items.end(), [](const ContentItem& a, const ContentItem& b) { return a.name < b.name; });
  // The length before each text keeps its borders in the hash: "ab" then "c" feeds the lengths 2
  // and 1, "a" then "bc" feeds 1 and 2, though the joined letters are the same.
  auto text = [&](std::string_view s) {
    sha_.update_u32le(std::uint32_t(s.size()));
    sha_.update(s);
  };
  // The 9 is the separator byte plus the eight letters after it: a code of 4 bytes gives a tag
  // length of 13. It must change together with the tag.
  sha_.update_u32le(std::uint32_t(code.size() + 9));
  sha_.update(code);
  // The literal is split because a hex escape takes every hex digit that follows, and the "C"
  // would be read as one.
  sha_.update("\x1f" "CONTENT2");
  sha_.update_u32le(std::uint32_t(items.size()));
  for (const ContentItem& item : items) {
    text(item.name);
    text(item.unit);
    text(item.value);
  }
  // The next call feeds the same sha_ with no reset of its own, so it counts on finish() to leave
  // a fresh state.
  return uuid_from_digest(sha_.finish());
}

namespace {

// Shifts fix the byte order whatever the host's: 13 becomes 0D 00 00 00, the form that
// ContentHasher feeds through update_u32le.
void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
  out.append(b, 4);
}

void put_text(std::string& out, std::string_view s) {
  put_u32(out, std::uint32_t(s.size()));
  out.append(s);
}

// Overwrites four bytes that are already there and never grows the string, so room must have been
// appended at `at` beforehand.
void put_u32_at(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = char(v & 0xFF);
  out[at + 1] = char((v >> 8) & 0xFF);
  out[at + 2] = char((v >> 16) & 0xFF);
  out[at + 3] = char((v >> 24) & 0xFF);
}

}  // namespace

GroupContentHasher::GroupContentHasher(std::string_view code, std::span<const ContentEntry> headings) {
  put_u32(head_, std::uint32_t(code.size() + 9));
  head_.append(code);
  head_.append("\x1f" "CONTENT2");
  // Positions are sorted, not the headings, because each column must remember where its cell lies
  // in a row.
  std::vector<std::size_t> order(headings.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return headings[a].name < headings[b].name; });
  for (std::size_t j : order) {
    // Text is the fallback: a heading whose type is not classified, or falls in a category not
    // listed below, is hashed as a JSON string.
    Column c{j, Reading::Text, {}};
    if (auto category = text::classify_type(headings[j].type)) {
      switch (*category) {
        case text::TypeCategory::Integer: c.reading = Reading::Integer; break;
        case text::TypeCategory::Decimal: c.reading = Reading::Decimal; break;
        case text::TypeCategory::DateTime: c.reading = Reading::DateTime; break;
        case text::TypeCategory::Bool: c.reading = Reading::Bool; break;
        default: break;
      }
    }
    put_text(c.fixed, headings[j].name);
    // The trimming has to agree with that in content_items, or the two hashers would differ for
    // the same row.
    put_text(c.fixed, text::trim_cell(headings[j].unit));
    columns_.push_back(std::move(c));
  }
}

// `group` must have its columns in the order of the constructor's headings, since c.index is
// applied to the row's cells directly. The message is built in a member, so one hasher cannot
// serve two threads at once.
RowUuid GroupContentHasher::hash(const text::ParsedGroup& group, const text::DataRow& row) {
  message_.assign(head_);
  message_.append(4, '\0');  // the item count, known at the end
  std::uint32_t count = 0;
  const char* const chars = group.text->data();
  for (const Column& c : columns_) {
    if (c.index >= row.cell_count) continue;  // absent: a null, left out
    const text::Span span = group.cells[row.first_cell + c.index];
    const std::string_view s = text::trim_cell(std::string_view(chars + span.start, span.end - span.start));
    // A blank cell counts as null under every reading, Text included, so it adds no empty string
    // to the message.
    if (s.empty()) continue;
    // The item: name and unit, then the JSON text of the typed value (as
    // ags_value_json(parse_typed_value(...))) written in place after room
    // for its length; a value that does not read is taken back out.
    const std::size_t item_at = message_.size();
    message_.append(c.fixed);
    message_.append(4, '\0');
    const std::size_t value_at = message_.size();
    char buf[64];
    bool present = true;
    switch (c.reading) {
      case Reading::Text: text::append_json_string(message_, s); break;
      case Reading::Integer: {
        auto v = text::parse_integer_value(s);
        if ((present = v.has_value())) message_.append(buf, std::to_chars(buf, buf + sizeof buf, *v).ptr);
        break;
      }
      case Reading::Decimal: {
        auto v = text::parse_number(s);
        // Infinity and NaN have no JSON number form, so they are dropped like a text that does not
        // parse.
        if ((present = v && std::isfinite(*v))) message_.append(buf, text::json_number_into(*v, buf));
        break;
      }
      case Reading::DateTime: {
        auto v = text::parse_ags_datetime(s);
        if ((present = v.has_value())) {
          message_.push_back('"');
          message_.append(buf, text::format_datetime_canonical_into(*v, buf));
          message_.push_back('"');
        }
        break;
      }
      case Reading::Bool: {
        auto v = text::parse_yes_no(s);
        if ((present = v.has_value())) message_.append(*v ? "true" : "false");
        break;
      }
    }
    if (!present) {
      message_.resize(item_at);
      continue;
    }
    // The length room ends where the value begins, hence value_at - 4: the value true fills it
    // with 4. It can only be written now, as the value's size was not known before.
    put_u32_at(message_, value_at - 4, std::uint32_t(message_.size() - value_at));
    ++count;
  }
  // The room for the count directly follows the head. A row with no items keeps a count of 0 and
  // still gets a UUID, the same for every such row under this code.
  put_u32_at(message_, head_.size(), count);
  return uuid_from_digest(crypto::sha256(message_));
}

}  // namespace qdl::tables
