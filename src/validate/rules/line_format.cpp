// Line format: each record's raw text, before groups and headings mean anything.
// Reports rules 1, 3, 5 and 6. Reads the records, the decoded text, the
// byte-order-mark flag, include_fyi and whether the document's writer
// guarantees its lines well formed; nothing else.
#include <algorithm>
#include <cstring>

#include "unicode/unicode.hpp"
#include "validate/rules/families.hpp"
#include "validate/rules/line_scan.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule1 = "AGS Format Rule 1";
constexpr std::string_view kRule1Fyi = "FYI (Related to Rule 1)";
constexpr std::string_view kRule3 = "AGS Format Rule 3";
constexpr std::string_view kRule5 = "AGS Format Rule 5";
constexpr std::string_view kRule6 = "AGS Format Rule 6";

constexpr std::string_view kBomError =
    "Has Non-ASCII character(s) (assuming that file encoding is 'utf-8') and/or a byte-order-mark (BOM).";
constexpr std::string_view kBomFyi =
    "If a BOM is present, then it is highly recommended that the file be saved without BOM encoding to avoid "
    "issues with other software.";
constexpr std::string_view kNonAsciiLine1 =
    "Line contains non-ASCII character(s) (code point > 255), or a byte-order mark. Save the file as plain UTF-8 "
    "ASCII.";
constexpr std::string_view kNonAscii = "Line contains non-ASCII character(s) (code point > 255).";
constexpr std::string_view kExtendedAscii =
    "Line contains extended-ASCII character(s) (code point 128–255). Permitted but plain ASCII is preferred.";
constexpr std::string_view kNotDescriptor =
    "Row does not start with a valid data descriptor (GROUP / HEADING / UNIT / TYPE / DATA).";
constexpr std::string_view kNotQuoted = "Row has field(s) not enclosed in double quotes.";
constexpr std::string_view kEmbeddedQuote =
    "Row has an embedded double-quote that is not doubled (\"\") — a quote inside a data field must be written "
    "as two consecutive quotes.";
constexpr std::string_view kEmbeddedLineBreak =
    "Row contains an embedded carriage return or line feed (ASCII 13 / 10). CR/LF are not allowed within or "
    "between data variables.";

Location span_at(std::uint32_t k) {
  Location loc;
  loc.char_span = CharSpan{k, k + 1};
  return loc;
}

// Rule 1, cold path: only records holding a byte of 128 or above get here.
[[gnu::noinline]] void report_non_ascii(std::string_view text, std::uint32_t line, bool include_fyi,
                                        FindingsByRule& out) {
  char32_t highest = 0;
  std::optional<std::uint32_t> first_above_255;
  std::optional<std::uint32_t> first_above_127;
  std::uint32_t k = 0;
  for (std::size_t pos = 0; pos < text.size(); ++k) {
    unicode::Decoded d = unicode::decode_at(text, pos);
    pos += d.len;
    if (d.cp > highest) highest = d.cp;
    if (d.cp > 255 && !first_above_255) first_above_255 = k;
    if (d.cp > 127 && !first_above_127) first_above_127 = k;
  }
  if (highest > 255) {
    add_finding(out, kRule1, line, {}, std::string(line == 1 ? kNonAsciiLine1 : kNonAscii),
                span_at(*first_above_255));
  } else if (highest > 127 && include_fyi) {
    add_finding(out, kRule1Fyi, line, {}, std::string(kExtendedAscii), span_at(*first_above_127),
                Severity::Fyi);
  }
}

// Rule 3: the first field's content, read the way a lenient CSV reader would.
bool first_field_is_descriptor(std::string_view text) {
  std::size_t stop = text.find_first_of(",\"");
  std::string_view content;
  if (stop == std::string_view::npos || text[stop] == ',') {
    content = text.substr(0, stop);
  } else {
    std::size_t begin = stop + 1;
    std::size_t pos = begin;
    std::size_t close = text.size();
    while (pos < text.size()) {
      std::size_t q = text.find('"', pos);
      if (q == std::string_view::npos) break;
      if (q + 1 < text.size() && text[q + 1] == '"') {
        pos = q + 2;
        continue;
      }
      close = q;
      break;
    }
    content = text.substr(begin, close - begin);
  }
  return content == "GROUP" || content == "HEADING" || content == "UNIT" || content == "TYPE" ||
         content == "DATA";
}

enum class QuoteFault : std::uint8_t { None, NotEnclosed, EmbeddedQuote };

// Rule 5: the first violation decides.
QuoteFault find_quote_fault(std::string_view text) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  for (;;) {
    if (pos >= n || text[pos] != '"') return QuoteFault::NotEnclosed;  // also a final comma
    ++pos;
    for (;;) {
      const void* hit = std::memchr(text.data() + pos, '"', n - pos);
      if (!hit) return QuoteFault::NotEnclosed;  // quote left open
      std::size_t q = std::size_t(static_cast<const char*>(hit) - text.data());
      if (q + 1 == n) return QuoteFault::None;
      char next = text[q + 1];
      if (next == '"') {
        pos = q + 2;
        continue;
      }
      if (next != ',') return QuoteFault::EmbeddedQuote;
      pos = q + 2;
      break;
    }
  }
}

// The labels this family files under; no other family files under them.
constexpr std::string_view kLabels[] = {kRule1, kRule1Fyi, kRule3, kRule5, kRule6};

// One record of the document; `clean`: it passes record_is_clean.
void check_record(const text::ParsedFile& doc, std::size_t i, bool clean, bool include_fyi, FindingsByRule& out) {
  const text::RecordSpan& rec = doc.records[i];
  const std::string_view text = std::string_view(*doc.text).substr(rec.start, rec.end - rec.start);
  const std::uint32_t line = rec.line;
  // Fast path: a plain, well-quoted record can only fail the descriptor check.
  if (clean) {
    if (!detail::clean_record_has_descriptor(text)) add_finding(out, kRule3, line, {}, std::string(kNotDescriptor));
    return;
  }
  // The full reading; non-ASCII records alone need decoding.
  if (!unicode::is_ascii(text)) report_non_ascii(text, line, include_fyi, out);
  if (unicode::trim(text).empty()) return;
  if (!first_field_is_descriptor(text)) add_finding(out, kRule3, line, {}, std::string(kNotDescriptor));
  switch (find_quote_fault(text)) {
    case QuoteFault::None: break;
    case QuoteFault::NotEnclosed: add_finding(out, kRule5, line, {}, std::string(kNotQuoted)); break;
    case QuoteFault::EmbeddedQuote: add_finding(out, kRule5, line, {}, std::string(kEmbeddedQuote)); break;
  }
  // Two memchr scans beat one find_first_of over the whole record.
  std::size_t brk = std::min(text.find('\r'), text.find('\n'));
  if (brk != std::string_view::npos) {
    auto k = std::uint32_t(unicode::count_chars(text.substr(0, brk)));
    add_finding(out, kRule6, line, {}, std::string(kEmbeddedLineBreak), span_at(k));
  }
}

// The records of a document whose writer guarantees its lines well formed:
// such a record draws a finding only when it holds a byte of 128 or above
// (rule 1), so only those records are read, found by skipping the text's
// ASCII runs in wide steps (from the end of the prefix the writer knows to
// be ASCII).
void check_written_records(const text::ParsedFile& doc, const WriterGuarantees& written, bool include_fyi,
                           FindingsByRule& out) {
  const std::vector<text::RecordSpan>& records = doc.records;
  if (records.empty()) return;
  const std::string_view text = std::string_view(*doc.text).substr(0, records.back().end);
  auto next = records.begin();
  for (std::size_t at = std::min<std::uint64_t>(written.ascii_len, text.size());;) {
    at += unicode::ascii_prefix_length(text.substr(at));
    if (at >= text.size()) return;
    // The first record ending past the byte.
    next = std::upper_bound(next, records.end(), at,
                            [](std::size_t pos, const text::RecordSpan& r) { return pos < r.end; });
    if (next == records.end()) return;
    if (next->start > at) {  // the byte lies between records: read on from the record
      at = next->start;
      continue;
    }
    report_non_ascii(text.substr(next->start, next->end - next->start), next->line, include_fyi, out);
    at = next->end;
    ++next;
  }
}

}  // namespace

void check_line_format(const RuleContext& cx, FindingsByRule& out) {
  const text::ParsedFile& doc = cx.parsed;
  const bool include_fyi = cx.options.include_fyi;
  if (doc.had_bom) {
    add_finding(out, kRule1, 1u, {}, std::string(kBomError));
    if (include_fyi) add_finding(out, kRule1Fyi, 1u, {}, std::string(kBomFyi), {}, Severity::Fyi);
  }
  if (cx.guarantees && cx.guarantees->lines_well_formed)
    return check_written_records(doc, *cx.guarantees, include_fyi, out);
  // The records come in order, as the screen of the whole text wants them;
  // one decoded apart, out of that order, holds characters that make it
  // unclean.
  detail::RecordScreen screen(*doc.text);
  for (std::size_t i = 0; i < doc.records.size(); ++i) {
    const text::RecordSpan& rec = doc.records[i];
    check_record(doc, i, !rec.apart && screen.clean(rec.start, rec.end), include_fyi, out);
  }
}

void recheck_line_format(const RuleContext& cx, const Revision& revision, FindingsByRule& out) {
  const text::ParsedFile& doc = cx.parsed;
  std::vector<std::uint32_t> lines;  // of the edited records, each a DATA row
  for (const EditedRow& e : revision.edits) lines.push_back(doc.group(e.group)->rows[e.row].line);
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  // The byte-order mark's findings stand on line 1 before its record's.
  if (!lines.empty() && lines.front() == 1 && doc.had_bom) {
    check_line_format(cx, out);
    return;
  }
  FindingsByRule fresh;
  auto record = doc.records.begin();
  for (std::uint32_t line : lines) {
    record = std::lower_bound(record, doc.records.end(), line,
                              [](const text::RecordSpan& r, std::uint32_t l) { return r.line < l; });
    const std::string_view text = std::string_view(*doc.text).substr(record->start);
    const bool clean = detail::record_is_clean(text.substr(0, record->end - record->start), text.size());
    check_record(doc, std::size_t(record - doc.records.begin()), clean, cx.options.include_fyi, fresh);
  }
  // Each label's findings come in line order, one record's together: those of
  // the records read again take the place of what those records had.
  const auto line_of = [](const Finding& f) { return *f.line; };
  for (std::string_view label : kLabels) {
    auto before = revision.prior.find(label);
    auto now = fresh.find(label);
    std::vector<Finding> none, list;
    const std::vector<Finding>& kept = before != revision.prior.end() ? before->second : none;
    std::vector<Finding>& added = now != fresh.end() ? now->second : none;
    auto next = added.begin();
    auto edited = lines.begin();
    for (const Finding& f : kept) {
      for (; next != added.end() && line_of(*next) < line_of(f); ++next) list.push_back(std::move(*next));
      edited = std::lower_bound(edited, lines.end(), line_of(f));
      if (edited == lines.end() || *edited != line_of(f)) list.push_back(f);
    }
    list.insert(list.end(), std::make_move_iterator(next), std::make_move_iterator(added.end()));
    file_list(out, label, std::move(list));
  }
}

}  // namespace qdl::validate
