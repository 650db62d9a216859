// The record scanner against a byte-by-byte reading of the record rules, on
// generated inputs: well-formed rows (which take the block fast path) mixed
// with stray quotes, quoted line breaks, bare CRs and a byte-order mark.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/parser.hpp"

namespace t = qdl::text;

namespace {

// Field offsets count from the start of the record, not of the document, so raw.start must be
// added to index the input.
struct Rec {
  t::RawRecord raw;
  std::vector<t::FieldSpan> fields;
};

// Each tag carries both of its quotes, so a longer quoted word that merely begins with DATA does
// not match.
bool tag_follows(std::string_view s, std::size_t pos) {
  for (std::string_view tag : {"\"GROUP\"", "\"HEADING\"", "\"UNIT\"", "\"TYPE\"", "\"DATA\""})
    if (s.substr(pos < s.size() ? pos : s.size()).starts_with(tag)) return true;
  return false;
}

// The rules one byte at a time, with no search structure at all.
std::vector<Rec> reference(std::string_view s) {
  std::vector<Rec> out;
  const std::size_t n = s.size();
  std::size_t offset = 0;
  std::uint32_t line = 1;
  auto is_break = [&](std::size_t i) { return s[i] == '\r' || s[i] == '\n'; };
  while (offset < n) {
    Rec r;
    const std::size_t rs = offset;
    std::size_t p = rs, end = n;
    // Counts the line breaks swallowed by quoted fields of this record; without it the line
    // numbers of later records would fall behind.
    std::uint32_t extra = 0;
    auto emit = [&](std::size_t a, std::size_t b, bool e) {
      r.fields.push_back({std::uint32_t(a - rs), std::uint32_t(b - rs), e});
    };
    // Each pass starts a field at p. After a trailing comma p stands on a line break or at the end
    // of input, and the loop stops before another field is emitted.
    while (p < n) {
      const char c = s[p];
      if (is_break(p)) {
        end = p;
        break;
      }
      std::size_t tail = p;
      if (c == '"') {
        std::size_t q = p + 1, k = n;
        bool escaped = false;
        for (;;) {
          k = q;
          while (k < n && s[k] != '"' && !is_break(k)) ++k;
          if (k >= n) break;
          if (s[k] == '"') {
            if (k + 1 < n && s[k + 1] == '"') {
              escaped = true;
              q = k + 2;
              continue;
            }
            break;
          }
          // CR LF is stepped over as one break, so it adds one to the line count and the tag is
          // looked for after the LF.
          const std::size_t after = (s[k] == '\r' && k + 1 < n && s[k + 1] == '\n') ? k + 2 : k + 1;
          // An open quote ends here when the next line begins with a tag: the field and the record
          // both stop at the break k, and the row below is read as its own record.
          if (tag_follows(s, after)) break;
          ++extra;
          q = after;
        }
        emit(p + 1, k, escaped);
        if (k >= n) break;
        if (s[k] != '"') {
          end = k;
          break;
        }
        // Text between a closing quote and the next comma belongs to no field: "c"d gives the
        // field c.
        tail = k + 1;
      }
      std::size_t e = tail;
      while (e < n && s[e] != ',' && !is_break(e)) ++e;
      // An unquoted field keeps the quotes inside it, so a"b is one field of three bytes.
      if (c != '"') emit(p, e, false);
      if (e >= n) break;
      if (s[e] != ',') {
        end = e;
        break;
      }
      p = e + 1;
    }
    r.raw.line = line;
    r.raw.start = rs;
    r.raw.end = end;
    if (end >= n) {
      r.raw.end = r.raw.next = n;
      r.raw.line_end = t::LineEnd::EndOfInput;
    } else if (s[end] == '\n') {
      r.raw.next = end + 1;
      r.raw.line_end = t::LineEnd::Lf;
    } else if (end + 1 < n && s[end + 1] == '\n') {
      r.raw.next = end + 2;
      r.raw.line_end = t::LineEnd::CrLf;
    } else {
      r.raw.next = end + 1;
      r.raw.line_end = t::LineEnd::Cr;
    }
    offset = r.raw.next;
    line += 1 + extra;
    out.push_back(std::move(r));
  }
  return out;
}

// Runs both readings in step and returns the first difference as text, or an empty string when
// they agree to the last record.
std::string scanned_diff(std::string_view input) {
  const auto want = reference(input);
  t::RecordScanner scanner(input);
  std::vector<t::FieldSpan> fields;
  for (std::size_t i = 0;; ++i) {
    auto rec = scanner.next(&fields);
    if (!rec) return i == want.size() ? "" : "too few records";
    if (i >= want.size()) return "too many records";
    const Rec& w = want[i];
    if (rec->line != w.raw.line || rec->start != w.raw.start || rec->end != w.raw.end ||
        rec->next != w.raw.next || rec->line_end != w.raw.line_end)
      return "record " + std::to_string(i) + " differs";
    if (fields.size() != w.fields.size()) return "record " + std::to_string(i) + ": field count differs";
    for (std::size_t f = 0; f < fields.size(); ++f)
      if (fields[f].start != w.fields[f].start || fields[f].end != w.fields[f].end ||
          fields[f].escaped != w.fields[f].escaped)
        return "record " + std::to_string(i) + ": field " + std::to_string(f) + " differs";
  }
}

std::string random_document(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 99);
  const char* pieces[] = {"a", "bc", "\"\"", " ", "1.5", ",", "\"", "\r\n", "\n", "\r", "\xC3\xA9"};
  std::string doc;
  if (pick(rng) < 5) doc += "\xEF\xBB\xBF";
  const int rows = 1 + pick(rng) % 12;
  for (int r = 0; r < rows; ++r) {
    const int kind = pick(rng);
    if (kind < 70) {
      // A well-formed row, fields long enough to cross block edges.
      doc += "\"DATA\"";
      const int cells = pick(rng) % 9;
      for (int c = 0; c < cells; ++c) {
        doc += ",\"";
        const int len = pick(rng) % 40;
        for (int k = 0; k < len; ++k) {
          const int x = pick(rng);
          // Draws 0 to 4 give a doubled quote, 5 to 7 a comma inside the quotes, and the rest a
          // letter: 30 gives 30 % 26 = 4, so e.
          doc += x < 5 ? "\"\"" : x < 8 ? "," : std::string(1, char('a' + x % 26));
        }
        doc += '"';
      }
      if (pick(rng) < 5) doc += ',';
    } else {
      const int len = pick(rng) % 30;
      for (int k = 0; k < len; ++k) doc += pieces[pick(rng) % std::size(pieces)];
    }
    const int end = pick(rng);
    // Draws from 96 up add no break, so the next row can run on in the same record; the doubled CR
    // LF makes an empty record.
    doc += end < 60 ? "\r\n" : end < 85 ? "\n" : end < 92 ? "\r" : end < 96 ? "\r\n\r\n" : "";
  }
  return doc;
}

}  // namespace

TEST(RecordScanner, HandPickedShapes) {
  const char* cases[] = {
      "\"GROUP\",\"G\"\r\n\"DATA\",\"a\"\"b\",\"\"\r\n",
      "\"DATA\",\"x\",\n\"DATA\",",                        // a trailing comma adds no field
      "\"DATA\",a\"b,\"c\"d,\"e\r\n\"DATA\",\"f\"\n",       // stray quotes, a quote left open
      "\"DATA\",\"line\r\nbreak\"\n\"DATA\",\"open\n\"DATA\",\"z\"",
      "\xEF\xBB\xBF\"GROUP\",\"G\"\n\"DATA\",\"1\"\n",
      "\"DATA\",\"ends on a quote\"\"",
      "\r\r\n\n\"DATA\"\r",
  };
  for (const char* c : cases) EXPECT_EQ(scanned_diff(c), "") << c;
  // A doubled pair and a delimiter on each side of a 64-byte block edge.
  for (std::size_t pad = 50; pad < 70; ++pad) {
    // The bytes before the padding take 8 places, so pads of 50 to 69 put the doubled pair at
    // offsets 58 to 77 of the first row, on both sides of offset 64.
    const std::string row = "\"DATA\",\"" + std::string(pad, 'x') + "\"\"y\",\"z\"\r\n";
    EXPECT_EQ(scanned_diff(row + row + "\"DATA\",\"" + std::string(pad, 'q') + "\"\r\n"), "") << pad;
  }
}

TEST(RecordScanner, AgreesWithTheByteRulesOnGeneratedDocuments) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::string doc = random_document(rng);
    const std::string diff = scanned_diff(doc);
    ASSERT_EQ(diff, "") << t::RecordScanner(doc).offset() << " in: " << doc;
  }
}
