// libFuzzer target: a UTF-8 document with bytes that are not UTF-8, large
// enough to be decoded whole where it lies. The input after its first two
// bytes is repeated to 128 KiB .. 4 MiB (the first byte says how far; the
// last copy is cut where the size ends, inside a sequence or not) in a buffer
// whose spare room the second byte picks: none, a few bytes, part of what the
// replacement characters add, the reader's sixteenth, or more than enough.
// Up to 1 MiB, it is also parsed. A crash, a sanitizer report or a hang is a
// bug; so is
//   - a text decoded where it lies, or into a buffer of its own, that is not
//     the text a plain decoder gives, each maximal subpart of an ill-formed
//     sequence one U+FFFD;
//   - a decoded offset of a character that does not lead back to its source
//     byte;
//   - a parse of the buffer or of the bytes (read with replacement) whose
//     groups, headings, rows, lines and cells are not those of the parse of
//     the plainly decoded text, whose GROUP rows do not stand at their
//     source offsets, or that names another first line holding such bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/lossy_utf8.hpp"
#include "text/parser.hpp"

namespace {

using namespace qdl;

void check(bool ok) {
  if (!ok) std::abort();
}

// The bytes that may follow a lead byte, one range per byte after it: the
// well-formed sequences of UTF-8, as the Unicode Standard tabulates them.
struct Form {
  unsigned char lead_lo, lead_hi;
  unsigned char next[3][2];  // ranges of the second, third and fourth bytes
  unsigned tail;             // bytes after the lead
};
constexpr Form kForms[] = {
    {0xC2, 0xDF, {{0x80, 0xBF}}, 1},
    {0xE0, 0xE0, {{0xA0, 0xBF}, {0x80, 0xBF}}, 2},
    {0xE1, 0xEC, {{0x80, 0xBF}, {0x80, 0xBF}}, 2},
    {0xED, 0xED, {{0x80, 0x9F}, {0x80, 0xBF}}, 2},
    {0xEE, 0xEF, {{0x80, 0xBF}, {0x80, 0xBF}}, 2},
    {0xF0, 0xF0, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
    {0xF1, 0xF3, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
    {0xF4, 0xF4, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
};

// How many bytes at `at` form one character (`whole`) or one maximal subpart
// of an ill-formed sequence: the longest start of a well-formed sequence
// there, or the one byte when none starts there.
struct Unit {
  std::size_t len;
  bool whole;
};
Unit unit_at(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return {1, true};
  for (const Form& f : kForms) {
    if (b < f.lead_lo || b > f.lead_hi) continue;
    std::size_t n = 1;
    while (n <= f.tail && at + n < s.size()) {
      const auto c = static_cast<unsigned char>(s[at + n]);
      if (c < f.next[n - 1][0] || c > f.next[n - 1][1]) break;
      ++n;
    }
    return {n, n == f.tail + 1};
  }
  return {1, false};
}

// The plain decode: the text, and the decoded offset of each source byte
// that starts a character or a subpart (kNoStart for the others).
constexpr std::uint32_t kNoStart = UINT32_MAX;
struct Plain {
  std::string text;
  std::vector<std::uint32_t> decoded_at;
  std::size_t first_bad = std::string::npos;
};
Plain decode_plainly(std::string_view s) {
  Plain out;
  out.text.resize(s.size() * 3);
  out.decoded_at.assign(s.size(), kNoStart);
  char* const text = out.text.data();
  std::uint32_t* const decoded_at = out.decoded_at.data();
  std::size_t to = 0;
  for (std::size_t at = 0; at < s.size();) {
    const Unit u = unit_at(s, at);
    decoded_at[at] = std::uint32_t(to);
    if (u.whole) {
      std::memcpy(text + to, s.data() + at, u.len);
      to += u.len;
    } else {
      std::memcpy(text + to, "\xEF\xBF\xBD", 3);
      to += 3;
      if (out.first_bad == std::string::npos) out.first_bad = at;
    }
    at += u.len;
  }
  out.text.resize(to);
  return out;
}

// Line 1 and on of the byte at `at`: CR LF, CR and LF each end a line.
std::uint32_t line_at(std::string_view s, std::size_t at) {
  std::uint32_t line = 1;
  for (std::size_t i = 0; i < at; ++i)
    if (s[i] == '\n' || (s[i] == '\r' && s[i + 1] != '\n')) ++line;
  return line;
}

// The spare room of the buffer: none, a few bytes, a share of what the text
// grows by (which it then outgrows), all of it, the reader's sixteenth (and
// 64 bytes), or twice the growth.
std::size_t room_for(unsigned char pick, std::size_t size, std::size_t grown) {
  switch (pick % 8) {
    case 0: return 0;
    case 1: return pick / 8;
    case 2: return grown / 4;
    case 3: return grown / 2;
    case 4: return grown == 0 ? 0 : grown - 1;
    case 5: return grown;
    case 6: return size / 16 + 64;
    default: return 2 * grown;
  }
}

std::string with_room(std::string_view bytes, std::size_t room) {
  std::string out;
  out.reserve(bytes.size() + room);
  out.append(bytes);
  return out;
}

// The source offset of the decoded offset of the first character or
// subpart from every seventeenth source byte on, and of the last.
void check_offsets(const text::detail::Growth& growth, std::string_view decoded_text, const Plain& plain) {
  text::detail::Growth::Reader reader(growth, decoded_text);
  const std::uint32_t* const decoded_at = plain.decoded_at.data();
  const std::size_t size = plain.decoded_at.size();
  std::size_t last = 0;
  for (std::size_t at = 0; at < size; at += 17) {
    while (at < size && decoded_at[at] == kNoStart) ++at;
    if (at == size) break;
    check(reader.source_offset(decoded_at[at]) == at);
    last = at;
  }
  std::size_t end = size - 1;
  while (decoded_at[end] == kNoStart) --end;
  if (end > last) check(reader.source_offset(decoded_at[end]) == end);
}

// Decoded where it lies, and into a buffer of its own.
void check_decoded(std::string_view source, const Plain& plain, std::size_t room) {
  std::string text = with_room(source, room);
  text::detail::Growth growth;
  text::detail::decode_replacing_in_place(text, plain.first_bad, growth);
  check(text == plain.text);
  check_offsets(growth, text, plain);
  text::detail::Growth apart;
  const std::string copy = text::detail::decode_replacing(source, plain.first_bad, apart);
  check(copy == plain.text);
  check_offsets(apart, copy, plain);
}

void check_same_group(const text::ParsedGroup& got, const text::ParsedGroup& want) {
  check(got.headings == want.headings && got.units == want.units && got.types == want.types);
  check(got.heading_line == want.heading_line && got.unit_line == want.unit_line &&
        got.type_line == want.type_line && got.group_line == want.group_line);
  check(got.rows.size() == want.rows.size() && got.blocks.size() == want.blocks.size());
  for (std::size_t r = 0; r < got.rows.size(); ++r) {
    const text::DataRow &a = got.rows[r], &b = want.rows[r];
    check(a.line == b.line && a.cell_count == b.cell_count);
    for (std::size_t c = 0; c < a.cell_count; ++c) check(text::group_cell(got, a, c) == text::group_cell(want, b, c));
  }
}

// A parse of the source against the parse of the plainly decoded text,
// whose offsets lead back to the source through `plain`.
void check_parse(const Expected<text::ParsedFile, text::ParseError>& got,
                 const Expected<text::ParsedFile, text::ParseError>& want, std::string_view source,
                 const Plain& plain) {
  check(got.has_value() == want.has_value());
  if (!got) {
    check(got.error().code == want.error().code && got.error().text == want.error().text);
    return;
  }
  check(got->group_order == want->group_order && got->record_count == want->record_count);
  check(got->replaced && got->replaced->line == line_at(source, plain.first_bad));
  check(got->group_records.size() == want->group_records.size());
  std::size_t at = 0;  // the source offset whose decoded offset is the row's, found in order
  for (std::size_t i = 0; i < got->group_records.size(); ++i) {
    const text::GroupOccurrence &a = got->group_records[i], &b = want->group_records[i];
    while (at < source.size() && (plain.decoded_at[at] == kNoStart || plain.decoded_at[at] < b.offset)) ++at;
    check(a.code == b.code && a.line == b.line && at < source.size() && plain.decoded_at[at] == b.offset &&
          a.offset == at);
  }
  for (const auto& [code, group] : want->groups) {
    const text::ParsedGroup* ours = got->group(code);
    check(ours != nullptr);
    check_same_group(*ours, group);
  }
  check(got->groups.size() == want->groups.size());
}

constexpr std::size_t kLeastSize = std::size_t(128) << 10, kMostParsed = std::size_t(1) << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view unit(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string source;
  // 128 KiB doubled up to five times, and a few KiB more: the small sizes, which cost less, as often.
  const std::size_t target = (kLeastSize << data[0] % 6) + data[0] / 6 * 4099;
  source.reserve(target);
  while (source.size() < target) source.append(unit.substr(0, target - source.size()));
  const Plain plain = decode_plainly(source);
  if (plain.first_bad == std::string::npos) return 0;
  const std::size_t room = room_for(data[1], source.size(), plain.text.size() - source.size());
  check_decoded(source, plain, room);
  // A UTF-16 byte-order mark makes the parse read UTF-16.
  if (source.starts_with("\xFF\xFE") || source.starts_with("\xFE\xFF")) return 0;
  // The parses take most of the time: a megabyte is enough for them.
  if (source.size() > kMostParsed) return 0;
  // The buffer read, as a file is, and the bytes as given (decoded into a buffer of their own).
  text::ParseOptions options;
  options.lossy = true;
  const auto want = text::parse_document(plain.text, options);
  check_parse(text::parse_owned_document(with_room(source, room), options), want, source, plain);
  check_parse(text::parse_document(source, options), want, source, plain);
  return 0;
}
