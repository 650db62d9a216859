// Stage 2 of the parser: decodes each record and files its row into the
// ParsedFile. One pass. The input is kept as the text, so records and cells
// are spans of it, where its bytes decode to themselves (valid UTF-8, or
// ASCII in an ASCII-compatible encoding); a record whose bytes do not is
// decoded apart, after the input. UTF-8 with many records that do not decode
// is decoded whole first, where it lies. Where none of that can be, every
// record is decoded into a text reserved once.
#include "text/parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "common/fault.hpp"
#include "common/huge_pages.hpp"
#include "text/lossy_utf8.hpp"
#include "unicode/unicode.hpp"

namespace qdl::text {
namespace {

enum class RowKind : std::uint8_t { Group, Heading, Unit, Type, Data, Other };

RowKind row_kind(std::string_view tag) {
  switch (tag.size()) {
    case 4:
      if (tag == "DATA") return RowKind::Data;
      if (tag == "UNIT") return RowKind::Unit;
      if (tag == "TYPE") return RowKind::Type;
      return RowKind::Other;
    case 5: return tag == "GROUP" ? RowKind::Group : RowKind::Other;
    case 7: return tag == "HEADING" ? RowKind::Heading : RowKind::Other;
    default: return RowKind::Other;
  }
}

std::string_view kind_name(RowKind kind) {
  switch (kind) {
    case RowKind::Heading: return "HEADING";
    case RowKind::Unit: return "UNIT";
    case RowKind::Type: return "TYPE";
    default: return "DATA";
  }
}

bool is_ags3_marker(std::string_view tag) {
  return (tag.size() >= 2 && tag[0] == '*' && tag[1] == '*') || tag == "<CONT>" || tag == "<UNITS>";
}

bool starts_with_bom(std::string_view s) { return s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF"; }

bool is_blank(std::string_view text) {
  if (text.empty()) return true;
  if (text[0] == '"') return false;  // the usual row starts with a quoted tag
  return unicode::trim(text).empty();
}

// Whether some field of a line is not empty.
bool holds_text(std::string_view line) {
  std::vector<FieldSpan> fields;
  scan_field_spans(line, fields);
  return std::any_of(fields.begin(), fields.end(), [](const FieldSpan& f) { return f.end != f.start; });
}

constexpr std::size_t kNone = SIZE_MAX;

// Where an input's bytes stop decoding to themselves: well-formed UTF-8 does
// in UTF-8, ASCII in the other encodings whose records are cut as bytes. A
// parse that keeps the input as its text asks, record after record, for the
// next such byte: only the records that hold one are decoded.
class ForeignBytes {
 public:
  ForeignBytes(const Encoding& encoding, std::string_view input, const InputFacts* known) : input_(input) {
    switch (encoding.id) {
      case EncodingId::Utf8:
        utf8_ = true;
        if (known && known->utf8) return;
        if (known) {
          from_ = known->utf8_prefix < input.size() ? known->utf8_prefix : input.size();
          clean_from_ = known->utf8_suffix < input.size() ? known->utf8_suffix : input.size();
        } else {
          clean_from_ = input.size();
        }
        return;
      case EncodingId::Utf16Be:
      case EncodingId::Utf16Le:
      case EncodingId::Iso2022Jp:
      case EncodingId::Replacement:
        // Decoded whole, or into one character a record: never apart.
        apart_ = false;
        first_ = input.empty() ? kNone : 0;
        return;
      default:  // ASCII-compatible: ASCII is itself
        if (known && known->ascii) return;
        clean_from_ = input.size();
    }
  }

  // The first byte that does not decode to itself; kNone when every one does.
  std::size_t first() const { return apart_ ? next(from_) : first_; }
  // The first such byte at or after `from`, the start of a record.
  std::size_t next(std::size_t from) const {
    if (from >= clean_from_) return kNone;
    const std::string_view part = input_.substr(from, clean_from_ - from);
    const std::size_t good = utf8_ ? unicode::valid_prefix_length(part) : unicode::ascii_prefix_length(part);
    return good == part.size() ? kNone : from + good;
  }
  // Whether a record holding such bytes can be decoded on its own, into a
  // text placed apart, while the others stay where they are.
  bool apart() const { return apart_; }

 private:
  std::string_view input_;
  bool utf8_ = false, apart_ = true;
  std::size_t from_ = 0;        // no such byte before this one
  std::size_t clean_from_ = 0;  // nor from this one on
  std::size_t first_ = kNone;   // for the encodings that are never apart
};

// True when every byte of `input` decodes to itself, so the parsed text can be
// the input bytes themselves.
bool decodes_to_itself(const Encoding& encoding, std::string_view input, const InputFacts* known) {
  return ForeignBytes(encoding, input, known).first() == kNone;
}

// Where `text` holds a line break (CR LF, CR or LF) at `at`: its length; 0 elsewhere.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  if (text[at] == '\n') return 1;
  if (text[at] != '\r') return 0;
  return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
}

std::uint32_t next_line(std::uint32_t line) {
  return line == std::numeric_limits<std::uint32_t>::max() ? line : line + 1;
}

// The line holding the first bytes of `record` (its bytes, starting on
// `line`) that do not decode in `encoding`: its lines decoded one by one, as
// no character of an encoding whose records are cut as bytes spans a line
// break. Called once a parse, for the first record that did not decode.
[[gnu::noinline]] std::uint32_t first_undecodable_line(const Encoding& encoding, std::string_view record,
                                                        std::uint32_t first) {
  std::uint32_t line = first;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= record.size(); ++at) {
    const std::size_t width = at == record.size() ? 1 : line_break_at(record, at);
    if (width == 0) continue;
    if (decode(encoding, record.substr(start, at - start)).malformed) return line;
    line = next_line(line);
    at += width - 1;
    start = at + 1;
  }
  return first;  // no line of it fails alone
}

// The line of a text decoded whole that holds its first U+FFFD: where the
// decode first replaced bytes, unless the input wrote that character itself
// before them.
[[gnu::noinline]] std::uint32_t first_replacement_line(std::string_view text) {
  const std::size_t replaced = text.find("\xEF\xBF\xBD");
  std::uint32_t line = 1;
  for (std::size_t at = 0; at < replaced && at < text.size(); ++at) {
    const std::size_t width = line_break_at(text, at);
    if (width == 0) continue;
    line = next_line(line);
    at += width - 1;
  }
  return line;
}

// The cells [from, to) of a row the scanner filed as spans of the input,
// some of them holding doubled quotes: each such cell is replaced by an
// unescaped copy appended to `extra` (placed after the input). A quote inside
// a cell the block path cut is always one of a doubled pair. False when the
// copies would pass `limit`.
[[gnu::noinline]] bool unescape_cells(CellTable& cells, std::size_t from, std::size_t to,
                                      std::string_view input, std::string& extra, std::uint64_t limit) {
  for (std::size_t i = from; i < to; ++i) {
    const Span s = cells[i];
    const std::string_view raw = input.substr(s.start, s.end - s.start);
    if (raw.find('"') == std::string_view::npos) continue;
    const std::uint64_t at = input.size() + extra.size();
    append_unescaped(extra, raw);
    if (input.size() + extra.size() > limit) return false;
    cells.set(i, Span{std::uint32_t(at), std::uint32_t(input.size() + extra.size())});
  }
  return true;
}

// The capacity to grow the file's records to when they are full: the count
// so far scaled to the rest of the input at the density seen so far, with a
// margin, so one or two moves replace a chain of doublings. Records run to
// the end of the input; a group's rows and cells do not (see doubled).
std::size_t grown_capacity(std::size_t have, std::size_t consumed, std::size_t total) {
  // Small documents start small.
  if (have < 1024 || consumed == 0) return have < 4 ? 4 : have * 2;
  const double density = double(have) / double(consumed);
  const auto estimate = std::size_t(double(have) + density * double(total - consumed) * 1.3) + 64;
  const std::size_t least = have + have / 8 + 64;
  return estimate > least ? estimate : least;
}

// The capacity to grow a group's rows or cells to when `need` no longer fit:
// twice what they hold. Where a group ends cannot be told from where it has
// got to, and a group in the middle of a delivery is a small part of the rest
// of the input: reserving for that would hold many times the document over
// its groups. Large cell tables grow without a copy (PodArray).
std::size_t doubled(std::size_t have, std::size_t need) {
  const std::size_t twice = have < 4 ? 4 : 2 * have;
  return twice > need ? twice : need;
}

template <class T>
void reserve_advised(std::vector<T>& v, std::size_t capacity) {
  v.reserve(capacity);
  advise_huge_pages_if_large(v.data(), v.capacity() * sizeof(T));
}

// Cell tables up to this many reserved bytes, blocks of the allocator, are
// cut to their size after the parse; a larger one is a mapping, whose room
// past its end is pages never touched.
constexpr std::size_t kShrinkBelow = detail::kMappedBytes;

template <class T>
inline void push_estimated(std::vector<T>& v, const T& item, std::size_t consumed, std::size_t total) {
  if (v.size() == v.capacity()) [[unlikely]]
    reserve_advised(v, grown_capacity(v.size(), consumed, total));
  v.push_back(item);
}

template <class T>
inline void push_doubling(std::vector<T>& v, const T& item) {
  if (v.size() == v.capacity()) [[unlikely]]
    reserve_advised(v, doubled(v.size(), v.size() + 1));
  v.push_back(item);
}

}  // namespace

void detail::grow_cells(CellTable& cells, std::size_t extra) {
  if (cells.capacity() - cells.size() < extra) cells.reserve(doubled(cells.capacity(), cells.size() + extra));
}

namespace {

[[gnu::noinline]] Unexpected<ParseError> fail(ParseErrc code, std::string text = {}) {
  return unexpected(ParseError{code, std::move(text)});
}

}  // namespace

std::string parse_error_debug(const ParseError& e) {
  switch (e.code) {
    case ParseErrc::NotAgs4: return "NotAgs4(" + unicode::quoted_literal(e.text) + ")";
    case ParseErrc::UnsupportedEdition:
      return "UnsupportedEdition { found: " + unicode::quoted_literal(e.text) + " }";
    case ParseErrc::NotUtf8: return "NotUtf8";
    case ParseErrc::Structure: return "Structure(" + unicode::quoted_literal(e.text) + ")";
    case ParseErrc::TooLarge: return "TooLarge";
  }
  return "ParseError";
}

namespace {

// The one pass over an input's records, each row filed into the ParsedFile:
// a run of DATA rows cut straight into cells where it can be, any other
// record decoded and filed by its kind, then `finish` places the text.
//
// With `borrow`, the text is the input itself: records and cells are spans of
// the input, and only unescaped copies of cells with doubled quotes are added
// after the input's end, with the decoded text of each record that holds
// bytes that do not decode to themselves (a record decoded apart: `foreign`
// finds them). Otherwise each record is decoded and appended to a new text.
// Every step returns false when the parse fails, the error in `error_`.
class ParsePass {
 public:
  ParsePass(std::string_view input, const ParseOptions& options, std::uint64_t limit, const ForeignBytes& foreign,
            std::size_t first_foreign, bool borrow)
      : input_(input),
        options_(options),
        limit_(limit),
        foreign_(foreign),
        identity_(first_foreign == kNone),
        borrow_(borrow),
        groups_only_(options.groups_only),
        keep_offsets_(options.keep_source_offsets && !options.groups_only),
        keep_records_(options.keep_records && !options.groups_only),
        decoder_(*options.encoding),
        scanner_(input),
        next_foreign_(first_foreign),
        apart_budget_(input.size() / 16 + kLeastApartBudget) {
    file_.input_len = input.size();
    file_.had_bom = starts_with_bom(input);
    if (!groups_only_ && !borrow_ && !input.empty()) text_.reserve(input.size() < limit ? input.size() : limit);
  }

  // Every record in turn.
  bool scan() {
    for (;;) {
      std::size_t got = 0;
      if (borrow_ && current_ && !take_data_run(got)) return false;
      if (got != 0) continue;
      const std::optional<RawRecord> rec = scanner_.next(&raw_fields_);
      if (!rec) return true;
      if (!take_record(*rec)) return false;
    }
  }

  // The parsed file. `owned`, when given, is the input's own buffer, taken
  // for the text; `shared`, when given, holds that buffer, and the text is
  // left in it.
  Expected<ParsedFile, ParseError> finish(std::string* owned, const std::shared_ptr<std::string>* shared);

  ParseError& error() { return *error_; }

 private:
  // A record as filed: its decoded text, the fields of that text, and where
  // the text starts in the parsed text.
  struct Record {
    const RawRecord& raw;
    std::string_view decoded;
    const std::vector<FieldSpan>& fields;
    std::uint32_t text_start;
  };

  bool failed(ParseErrc code, std::string text = {}) {
    error_.emplace(ParseError{code, std::move(text)});
    return false;
  }
  bool before_any_group(RowKind kind, std::uint32_t line) {
    if (!options_.strict_structure) {
      if (!groups_only_)
        note_unfiled(LostText{.kind = LostText::Kind::BeforeGroup, .line = line, .tag = kind_name(kind)});
      return true;
    }
    return failed(ParseErrc::Structure, std::string(kind_name(kind)) + " row before any GROUP");
  }
  // A line the groups do not hold whole: kept when it is the first such line
  // of the current group, or of the lines before any GROUP row.
  [[gnu::noinline]] void note_unfiled(LostText lost) {
    std::optional<LostText>& first = current_ ? current_->unfiled : file_.unfiled;
    if (first) return;
    if (current_) lost.group = current_->code;
    first = std::move(lost);
  }
  // A line whose quoting lost text: its record in quote_loss_records, and
  // ParsedFile::quote_loss when it is the first, in the group of the GROUP
  // row above it (its own, for a GROUP row).
  [[gnu::noinline]] void note_quote_loss(RowKind kind, const RawRecord& rec, std::uint32_t text_start,
                                         std::uint32_t text_end, RecordScanner::QuoteLoss loss) {
    file_.quote_loss_records.push_back(record_span(rec, text_start, text_end));
    const std::uint32_t line = rec.line;
    if (file_.quote_loss) return;
    const bool after = loss.kind == RecordScanner::QuoteLoss::Kind::AfterQuote;
    file_.quote_loss = LostText{.kind = after ? LostText::Kind::AfterQuote : LostText::Kind::OpenQuote,
                                .line = line,
                                .group = current_ ? std::optional<std::string>(current_->code) : std::nullopt,
                                .tag = kind == RowKind::Group ? "GROUP" : kind == RowKind::Other ? "" : kind_name(kind),
                                .field = loss.field};
  }
  void count_record() {
    if (record_count_ != 0xFFFFFFFFu) ++record_count_;
  }
  RecordSpan record_span(const RawRecord& r, std::uint32_t start, std::uint32_t end) const {
    return RecordSpan{r.line, start, end, r.line_end == LineEnd::CrLf, borrow_ && start >= input_.size()};
  }
  void keep_record(const RawRecord& r, std::uint32_t start, std::uint32_t end) {
    const RecordSpan span = record_span(r, start, end);
    push_estimated(file_.records, span, r.next, input_.size());
    if (keep_offsets_) file_.record_offsets.push_back(r.start);
  }

  bool take_data_run(std::size_t& got);
  // Inlined into scan: the per-record path costs a tenth more as calls.
  [[gnu::always_inline]] inline bool take_record(const RawRecord& rec);
  bool decode_record(const RawRecord& rec, std::string_view raw, Decoded& out);
  bool place_apart(std::string_view decoded, std::uint32_t& text_start);
  bool take_row_apart(CellTable& cells, std::size_t first_cell, std::size_t cells_end, const RawRecord& r,
                      std::uint32_t& text_start, std::uint32_t& text_end);
  bool copy_unescaped(std::string_view raw_cell, Span& cell);
  bool on_group(const Record& r);
  bool on_header_row(RowKind kind, const Record& r);
  [[gnu::always_inline]] inline bool on_data_row(const Record& r);

  const std::string_view input_;
  const ParseOptions& options_;
  const std::uint64_t limit_;
  const ForeignBytes& foreign_;
  const bool identity_, borrow_, groups_only_, keep_offsets_, keep_records_;

  ParsedFile file_;
  std::string text_;   // the decoded text (copy mode)
  std::string extra_;  // unescaped copies (borrow mode), placed after the input
  Decoder decoder_;
  RecordScanner scanner_;
  std::vector<FieldSpan> raw_fields_;
  std::vector<FieldSpan> decoded_fields_;
  ParsedGroup* current_ = nullptr;
  bool ags3_marker_ = false;
  std::uint32_t record_count_ = 0;
  std::optional<ParseError> error_;
  // Borrow mode: the next byte that does not decode to itself (kNone: none),
  // never before the next record; and the decoded records placed apart, in
  // bytes, against what they may take before the parse is made again
  // decoding every record (where most records are decoded, a text of their
  // own is the smaller).
  std::size_t next_foreign_;
  std::size_t apart_bytes_ = 0;
  const std::size_t apart_budget_;
  static constexpr std::size_t kLeastApartBudget = std::size_t(64) << 10;

  static constexpr std::size_t kBatch = 64;
  RecordScanner::CellTarget target_;
  RecordScanner::DataRecord batch_[kBatch];
};

// Fast path: with the text borrowed from the input, a run of DATA rows of the
// current group is cut by the scanner straight into its cells.
bool ParsePass::take_data_run(std::size_t& got) {
  // Locals, not members, in the loop: the stores into the vectors would make
  // the compiler read every member again.
  ParsedGroup& group = *current_;
  const std::string_view input = input_;
  const bool keep_offsets = keep_offsets_, keep_records = keep_records_;
  std::size_t first_cell = group.cells.size();
  const std::size_t first_row = group.rows.size();
  target_.cells = &group.cells;
  got = scanner_.next_data_rows(target_, batch_, kBatch);
  for (std::size_t i = 0; i < got; ++i) {
    const RawRecord& r = batch_[i].raw;
    const std::size_t cells_end = batch_[i].cells_end;
    if (first_cell > kMaxTextBytes) return failed(ParseErrc::TooLarge);
    auto text_start = std::uint32_t(r.start), text_end = std::uint32_t(r.end);
    if (r.end > next_foreign_) [[unlikely]] {
      if (!take_row_apart(group.cells, first_cell, cells_end, r, text_start, text_end)) return false;
    } else if (batch_[i].escaped && !unescape_cells(group.cells, first_cell, cells_end, input, extra_, limit_)) {
      // Cells with doubled quotes read from unescaped copies after the input.
      return failed(ParseErrc::TooLarge);
    }
    count_record();
    push_doubling(group.rows, DataRow{r.line, std::uint32_t(first_cell), std::uint32_t(cells_end - first_cell)});
    if (keep_offsets) group.row_offsets.push_back(r.start);
    if (keep_records) keep_record(r, text_start, text_end);
    first_cell = cells_end;
  }
  if (options_.filed_rows && got != 0) options_.filed_rows->filed(group, group.rows.data() + first_row, got);
  return true;
}

// Decodes a record (its bytes `raw`); false when it does not decode and the
// parse is not lossy. In borrow mode, finds the next byte that does not
// decode to itself after the record.
bool ParsePass::decode_record(const RawRecord& rec, std::string_view raw, Decoded& out) {
  out = decoder_.decode(raw);
  if (out.malformed) [[unlikely]] {
    if (!options_.lossy) return failed(ParseErrc::NotUtf8);
    if (!file_.replaced) {
      const Encoding& encoding = *options_.encoding;
      file_.replaced = ReplacedBytes{first_undecodable_line(encoding, raw, rec.line), encoding.name};
    }
  }
  if (!out.borrowed) file_.text_is_source = false;
  if (borrow_) next_foreign_ = foreign_.next(rec.next);
  return true;
}

// Borrow mode: the decoded text of a record goes after the input, among the
// unescaped copies. False when it would pass the limit or the budget of such
// records: the parse is then made again, every record decoded (TooLarge).
bool ParsePass::place_apart(std::string_view decoded, std::uint32_t& text_start) {
  apart_bytes_ += decoded.size();
  const std::uint64_t at = input_.size() + extra_.size();
  if (apart_bytes_ > apart_budget_ || at + decoded.size() > limit_) return failed(ParseErrc::TooLarge);
  extra_.append(decoded);
  text_start = std::uint32_t(at);
  return true;
}

// A DATA row the scanner cut into cells of the input that holds bytes that
// do not decode to themselves: decoded apart, and each of its cells is the
// field of the decoded text that stands between the same delimiters (every
// delimiter is ASCII, which decodes to itself), as a parse of that text finds
// it. `text_start` and `text_end` are where the decoded text lies.
[[gnu::noinline]] bool ParsePass::take_row_apart(CellTable& cells, std::size_t first_cell, std::size_t cells_end,
                                                 const RawRecord& r, std::uint32_t& text_start,
                                                 std::uint32_t& text_end) {
  Decoded d;
  if (!decode_record(r, input_.substr(r.start, r.end - r.start), d)) return false;
  if (d.borrowed) return true;
  if (!place_apart(d.text, text_start)) return false;
  text_end = std::uint32_t(text_start + d.text.size());
  scan_field_spans(d.text, decoded_fields_);
  QDL_ASSERT(decoded_fields_.size() == 1 + (cells_end - first_cell));
  for (std::size_t i = first_cell; i < cells_end; ++i) {
    const FieldSpan f = decoded_fields_[1 + i - first_cell];
    Span cell{text_start + f.start, text_start + f.end};
    if (f.escaped && !copy_unescaped(d.text.substr(f.start, f.end - f.start), cell)) return false;
    cells.set(i, cell);
  }
  return true;
}

// A cell holding doubled quotes cannot be a plain span: its unescaped copy
// goes after the record (copy mode) or after the input (borrow mode).
bool ParsePass::copy_unescaped(std::string_view raw_cell, Span& cell) {
  std::string& sink = borrow_ ? extra_ : text_;
  const std::uint64_t base = borrow_ ? input_.size() : 0;
  const std::uint64_t at = base + sink.size();
  append_unescaped(sink, raw_cell);
  if (base + sink.size() > limit_) return failed(ParseErrc::TooLarge);
  cell = Span{std::uint32_t(at), std::uint32_t(base + sink.size())};
  return true;
}

// Any other record: decoded, appended to the text, and filed by its kind.
bool ParsePass::take_record(const RawRecord& rec) {
  std::string_view raw = input_.substr(rec.start, rec.end - rec.start);
  bool bom_skipped = false;
  if (record_count_ == 0 && starts_with_bom(raw)) {
    raw.remove_prefix(3);
    bom_skipped = true;
  }
  count_record();

  std::string_view decoded = raw;
  bool borrowed = true;
  if (borrow_ ? rec.end > next_foreign_ : !identity_) {
    Decoded d;
    if (!decode_record(rec, raw, d)) return false;
    decoded = d.text;
    borrowed = d.borrowed;
  }

  std::uint32_t text_start = 0;
  if (borrow_ && borrowed) {
    text_start = std::uint32_t(raw.data() - input_.data());
  } else if (borrow_) {
    if (!place_apart(decoded, text_start)) return false;
  } else if (!groups_only_) {
    if (std::uint64_t(text_.size()) + decoded.size() > limit_) return failed(ParseErrc::TooLarge);
    text_start = std::uint32_t(text_.size());
    text_.append(decoded);
  }

  // Fast path: the usual data row starts with the quoted DATA tag.
  RowKind kind = RowKind::Data;
  bool blank = false;
  if (decoded.size() < 7 || std::memcmp(decoded.data(), "\"DATA\",", 7) != 0) {
    blank = is_blank(decoded);
    if (!blank) kind = row_kind(row_tag(decoded));
  }

  if (!blank) {
    const bool files_fields = kind == RowKind::Group || (kind != RowKind::Other && !groups_only_);
    const bool rescan = files_fields && (!borrowed || bom_skipped);
    if (rescan) scan_field_spans(decoded, decoded_fields_);
    const Record r{rec, decoded, rescan ? decoded_fields_ : raw_fields_, text_start};
    bool ok = true;
    switch (kind) {
      case RowKind::Group: ok = on_group(r); break;
      case RowKind::Heading:
      case RowKind::Unit:
      case RowKind::Type: ok = on_header_row(kind, r); break;
      case RowKind::Data: ok = on_data_row(r); break;
      case RowKind::Other:
        if (is_ags3_marker(row_tag(decoded))) ags3_marker_ = true;
        // A line of empty fields holds nothing to lose.
        if (!groups_only_ && holds_text(decoded))
          note_unfiled(LostText{.kind = LostText::Kind::UnknownTag, .line = rec.line});
        break;
    }
    if (!ok) return false;
    if (const RecordScanner::QuoteLoss loss = scanner_.quote_loss(rec.start);
        loss.kind != RecordScanner::QuoteLoss::Kind::None && !groups_only_) [[unlikely]]
      note_quote_loss(kind, rec, text_start, std::uint32_t(text_start + decoded.size()), loss);
  }

  if (keep_records_) keep_record(rec, text_start, std::uint32_t(text_start + decoded.size()));
  return true;
}

bool ParsePass::on_group(const Record& r) {
  std::string code = r.fields.size() >= 2 ? unquote_field(r.decoded, r.fields[1]) : std::string();
  if (code.empty() && options_.strict_structure) return failed(ParseErrc::Structure, "GROUP row missing group code");
  file_.group_records.push_back({code, r.raw.start, r.raw.line});
  // The group before is complete: a small one's cells go into a block of
  // their size at once, so the next group reuses what the row cutter
  // reserved (it reserves whole blocks of cells).
  if (current_ && current_->cells.reserved_bytes() <= kShrinkBelow) current_->cells.shrink_to_fit();
  auto it = file_.groups.find(code);
  if (it == file_.groups.end()) {
    file_.group_order.push_back(code);
    it = file_.groups.emplace(code, ParsedGroup{}).first;
    it->second.code = std::move(code);
    it->second.group_line = r.raw.line;
    it->second.group_offset = r.raw.start;
  } else if (!groups_only_) {
    begin_repeated_block(it->second, r.raw.line);
  }
  current_ = &it->second;
  if (r.fields.size() > 2 && !groups_only_) {
    const bool extra_text = std::any_of(r.fields.begin() + 2, r.fields.end(),
                                        [](const FieldSpan& f) { return f.end != f.start; });
    if (extra_text)
      note_unfiled(
          LostText{.kind = LostText::Kind::GroupFields, .line = r.raw.line, .tag = "GROUP", .fields = r.fields.size() - 1});
  }
  return true;
}

bool ParsePass::on_header_row(RowKind kind, const Record& r) {
  if (!current_) return before_any_group(kind, r.raw.line);
  if (groups_only_) return true;
  const HeaderRow which = kind == RowKind::Heading ? HeaderRow::Heading
                          : kind == RowKind::Unit  ? HeaderRow::Unit
                                                   : HeaderRow::Type;
  const auto replaced = file_header_row(*current_, which, record_fields_after_tag(r.decoded, r.fields), r.raw.line);
  if (replaced) {
    note_unfiled(LostText{
        .kind = LostText::Kind::RepeatedRow, .line = r.raw.line, .tag = kind_name(kind), .replaced_line = *replaced});
  }
  return true;
}

bool ParsePass::on_data_row(const Record& r) {
  if (!current_) return before_any_group(RowKind::Data, r.raw.line);
  if (groups_only_) return true;
  // Locals, not members, in the loop (see take_data_run).
  ParsedGroup& group = *current_;
  CellTable& cells = group.cells;
  const std::vector<FieldSpan>& fields = r.fields;
  const std::uint32_t text_start = r.text_start;
  if (cells.size() > kMaxTextBytes) return failed(ParseErrc::TooLarge);
  const auto first_cell = std::uint32_t(cells.size());
  const std::size_t count = fields.empty() ? 0 : fields.size() - 1;
  if (cells.capacity() - cells.size() < count) [[unlikely]]
    detail::grow_cells(cells, count);
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const FieldSpan f = fields[i];
    Span cell{text_start + f.start, text_start + f.end};
    if (f.escaped && !copy_unescaped(r.decoded.substr(f.start, f.end - f.start), cell)) return false;
    cells.push_back(cell);
  }
  push_doubling(group.rows, DataRow{r.raw.line, first_cell, std::uint32_t(count)});
  if (keep_offsets_) group.row_offsets.push_back(r.raw.start);
  if (options_.filed_rows) options_.filed_rows->filed(group, &group.rows.back(), 1);
  return true;
}

Expected<ParsedFile, ParseError> ParsePass::finish(std::string* owned, const std::shared_ptr<std::string>* shared) {
  if (file_.group_order.empty()) {
    if (ags3_marker_) return fail(ParseErrc::UnsupportedEdition, "3.x (AGS3 format)");
    return fail(ParseErrc::NotAgs4, "no GROUP rows found");
  }
  if (borrow_) {
    if (owned) {
      text_ = std::move(*owned);
      // A text decoded where it lies may have taken the room the reader left.
      if (text_.capacity() - text_.size() < extra_.size()) detail::move_with_room(text_, extra_.size());
    } else {
      text_.reserve(input_.size() + extra_.size());
      advise_huge_pages_if_large(text_.data(), text_.capacity());
      text_.append(input_);
    }
    text_.append(extra_);
  }
  // The room past each array's end is left as it is. Handing its pages back
  // lowered no peak (the parse reaches its peak before this point) and made
  // the next parse, which takes these buffers over, fault them in again.
  if (borrow_ && owned && shared) {
    *owned = std::move(text_);
    file_.text = *shared;
  } else {
    file_.text = share_text(std::move(text_));
  }
  for (auto& [code, group] : file_.groups) {
    group.text = file_.text;
    if (group.cells.reserved_bytes() <= kShrinkBelow) group.cells.shrink_to_fit();  // the last group, and repeats
  }
  file_.record_count = record_count_;
  return std::move(file_);
}

Expected<ParsedFile, ParseError> parse_scanned(std::string_view input, std::string* owned, const ParseOptions& options,
                                               std::uint64_t limit, const InputFacts* known,
                                               const std::shared_ptr<std::string>* shared = nullptr) {
  const ForeignBytes foreign(*options.encoding, input, known);
  const std::size_t first_foreign = foreign.first();
  const auto run = [&](bool borrow, std::string* owned_text,
                       const std::shared_ptr<std::string>* shared_text) -> Expected<ParsedFile, ParseError> {
    ParsePass pass(input, options, limit, foreign, first_foreign, borrow);
    if (!pass.scan()) return unexpected(std::move(pass.error()));
    return pass.finish(owned_text, shared_text);
  };
  const bool borrow =
      (first_foreign == kNone || foreign.apart()) && !options.groups_only && input.size() <= limit;
  auto parsed = run(borrow, owned, shared);
  // The input with its line ends and copies may not fit the offsets where the
  // records alone do, or too many records decoded apart: the decoded copy
  // holds only the records.
  if (borrow && !parsed && parsed.error().code == ParseErrc::TooLarge) {
    if (options.filed_rows) options.filed_rows->restart();
    return run(false, nullptr, nullptr);
  }
  return parsed;
}

// How an input is read: in the encoding its byte-order mark selects
// (encoding_for_mark). The record scanner cuts raw bytes at CR, LF, quote
// and comma, which UTF-16 does not write as bytes of their own and whose byte
// values ISO-2022-JP uses inside other characters: such an input is decoded
// whole first, and the decoded text is scanned as UTF-8.
struct InputReading {
  const Encoding* encoding;
  std::size_t bom = 0;  // bytes of a UTF-16 byte-order mark, dropped before decoding
  bool whole = false;   // decoded whole before the records are cut
};

InputReading reading_for(const Encoding& label, std::string_view input) {
  const auto [encoding, mark] = encoding_for_mark(label, input);
  const EncodingId id = encoding->id;
  return {encoding, mark, id == EncodingId::Utf16Le || id == EncodingId::Utf16Be || id == EncodingId::Iso2022Jp};
}

// Record and source offsets of the result are offsets into the decoded text.
[[gnu::noinline]] Expected<ParsedFile, ParseError> parse_decoded_first(std::string_view input, InputReading reading,
                                                                       const ParseOptions& options,
                                                                       std::uint64_t limit) {
  DecodedText decoded = decode(*reading.encoding, input.substr(reading.bom));
  if (decoded.malformed && !options.lossy) return fail(ParseErrc::NotUtf8);
  ParseOptions as_utf8 = options;
  as_utf8.encoding = &utf8_encoding();
  const std::string_view view(decoded.text);
  // Found before the parse, which may take the text over.
  std::optional<ReplacedBytes> replaced;
  if (decoded.malformed) replaced = ReplacedBytes{first_replacement_line(view), reading.encoding->name};
  auto parsed = parse_scanned(view, &decoded.text, as_utf8, limit, nullptr);
  if (parsed) {
    parsed->had_bom = parsed->had_bom || reading.bom != 0;
    parsed->text_is_source = false;
    parsed->input_len = input.size();
    parsed->replaced = replaced;
  }
  return parsed;
}

// GROUP rows placed by source offset again after a parse of a decoded text:
// `source` gives the source offset of an offset into that text, asked in
// increasing order.
template <class Source>
void place_group_rows_in_source(ParsedFile& parsed, Source source) {
  for (GroupOccurrence& occurrence : parsed.group_records) {
    const std::uint64_t at = source(occurrence.offset);
    ParsedGroup& group = parsed.groups.at(occurrence.code);
    if (group.group_offset == occurrence.offset) group.group_offset = at;  // its first GROUP row
    occurrence.offset = at;
  }
}

// The parse of `text`, the parse's own, decoded into UTF-8 from a source of
// `source_size` bytes.
Expected<ParsedFile, ParseError> parse_decoded_text(std::string& text, std::size_t source_size,
                                                    const ParseOptions& options, std::uint64_t limit) {
  ParseOptions as_utf8 = options;
  as_utf8.encoding = &utf8_encoding();
  constexpr InputFacts kDecoded{false, true};
  auto parsed = parse_scanned(std::string_view(text), &text, as_utf8, limit, &kDecoded);
  if (parsed) {
    parsed->text_is_source = false;
    parsed->input_len = source_size;
  }
  return parsed;
}

// An input of ours (read into a buffer nobody else holds) in a single-byte
// encoding, decoded to UTF-8 where it lies and parsed as UTF-8: the parse
// then keeps one text instead of the input and a decoded copy of its records
// beside it, and gives what the parse of the input gives. None when the
// input cannot be: an undefined byte (the parse decides what it means), too
// little room, a UTF-8 byte-order mark (which the parse skips from the input
// before decoding), or a text so large that its copies might not fit beside
// it (the parse would then keep the records alone).
[[gnu::noinline]] std::optional<Expected<ParsedFile, ParseError>> parse_decoded_in_place(
    std::string& owned, const Encoding& encoding, const ParseOptions& options, std::uint64_t limit) {
  const std::size_t source_size = owned.size();
  // Decoded within the capacity, the text and its copies fit the limit.
  if (starts_with_bom(owned) || owned.capacity() > limit / 2 || !decode_single_byte_in_place(encoding, owned))
    return std::nullopt;
  const std::size_t decoded_size = owned.size();
  auto parsed = parse_decoded_text(owned, source_size, options, limit);
  if (!parsed) return parsed;
  // Each source byte decoded to one character: a row's source offset is the
  // count of characters before it.
  const std::string_view decoded = std::string_view(*parsed->text).substr(0, decoded_size);
  std::uint64_t read = 0, characters = 0;
  place_group_rows_in_source(*parsed, [&](std::uint64_t offset) {
    characters += unicode::count_chars(decoded.substr(read, offset - read));
    read = offset;
    return characters;
  });
  return parsed;
}

// Where a UTF-8 input's records that do not decode would take more than this
// decoded apart, the input is decoded whole first (parse_replaced_first).
// Below it, they cost little time, and their texts little memory: each is
// held after the input, and twice more while the parse places them there.
std::size_t whole_decode_threshold(std::size_t input_size) { return input_size / 64 + (std::size_t(64) << 10); }

// A UTF-8 input read with replacement that holds many records that do not
// decode: decoded whole first, each ill-formed subpart from `first` on (the
// first) made U+FFFD as a record's decode makes it, and the decoded text
// parsed as it stands. An input of ours is decoded where it lies, another
// into a buffer of its own. What the parse gives is what the records decoded
// one by one give: the same records, lines and cells, the first line holding
// such bytes, and GROUP rows placed by source offset.
[[gnu::noinline]] Expected<ParsedFile, ParseError> parse_replaced_first(std::string_view input, std::string* owned,
                                                                        const ParseOptions& options,
                                                                        std::uint64_t limit, std::size_t first) {
  const std::size_t source_size = input.size();
  const ReplacedBytes replaced{detail::line_of(input, first), utf8_encoding().name};
  detail::Growth growth;
  std::string copy;
  if (owned) detail::decode_replacing_in_place(*owned, first, growth);
  else copy = detail::decode_replacing(input, first, growth);
  std::string& text = owned ? *owned : copy;
  auto parsed = parse_decoded_text(text, source_size, options, limit);
  if (!parsed) return parsed;
  parsed->replaced = replaced;
  detail::Growth::Reader source(growth, *parsed->text);
  place_group_rows_in_source(*parsed, [&](std::uint64_t offset) { return source.source_offset(offset); });
  return parsed;
}

// Where `input`, in UTF-8 and read with replacement, is decoded whole first
// (its first byte that does not decode), when it holds records that do not
// decode past whole_decode_threshold; kNone otherwise. Only for a parse that
// gives no offset of each record or row, and whose text is its own.
std::size_t whole_decode_from(std::string_view input, const ParseOptions& options, const Encoding& encoding,
                              const InputFacts* known, const std::shared_ptr<std::string>* shared) {
  if (encoding.id != EncodingId::Utf8 || !options.lossy || options.groups_only || options.keep_source_offsets ||
      shared)
    return kNone;
  const std::size_t first = ForeignBytes(encoding, input, known).first();
  if (first == kNone) return kNone;
  const std::size_t to = known && known->utf8_suffix < input.size() ? known->utf8_suffix : input.size();
  return detail::undecodable_lines_exceed(input, first, to, whole_decode_threshold(input.size())) ? first : kNone;
}

Expected<ParsedFile, ParseError> parse_any(std::string_view input, std::string* owned, const ParseOptions& options,
                                           std::uint64_t limit, const InputFacts* known = nullptr,
                                           const std::shared_ptr<std::string>* shared = nullptr) {
  QDL_ASSERT(options.encoding != nullptr);
  QDL_ASSERT(limit <= kMaxTextBytes);
  const InputReading reading = reading_for(*options.encoding, input);
  if (reading.whole) return parse_decoded_first(input, reading, options, limit);
  if (owned && !shared && !options.groups_only && !options.keep_source_offsets && is_single_byte(*reading.encoding) &&
      !decodes_to_itself(*reading.encoding, input, known))
    if (auto parsed = parse_decoded_in_place(*owned, *reading.encoding, options, limit)) return std::move(*parsed);
  if (const std::size_t first = whole_decode_from(input, options, *reading.encoding, known, shared); first != kNone)
    return parse_replaced_first(input, owned, options, limit, first);
  if (reading.encoding == options.encoding) return parse_scanned(input, owned, options, limit, known, shared);
  ParseOptions chosen = options;
  chosen.encoding = reading.encoding;
  return parse_scanned(input, owned, chosen, limit, known, shared);
}

}  // namespace

Expected<ParsedFile, ParseError> parse_document(std::string_view input, const ParseOptions& options) {
  return parse_any(input, nullptr, options, kMaxTextBytes);
}

Expected<ParsedFile, ParseError> parse_document(std::string_view input, const ParseOptions& options,
                                                const InputFacts& known) {
  return parse_any(input, nullptr, options, kMaxTextBytes, &known);
}

Expected<ParsedFile, ParseError> parse_owned_document(std::string&& input, const ParseOptions& options,
                                                      const InputFacts* known) {
  const std::string_view view(input);
  return parse_any(view, &input, options, kMaxTextBytes, known);
}

Expected<ParsedFile, ParseError> parse_shared_document(std::shared_ptr<std::string> buffer,
                                                       const ParseOptions& options, const InputFacts* known) {
  QDL_ASSERT(buffer != nullptr);
  const std::string_view view(*buffer);
  return parse_any(view, buffer.get(), options, kMaxTextBytes, known, &buffer);
}

Expected<ParsedFile, ParseError> detail::parse_document_limited(std::string_view input,
                                                                const ParseOptions& options,
                                                                std::uint64_t limit) {
  return parse_any(input, nullptr, options, limit);
}

}  // namespace qdl::text
