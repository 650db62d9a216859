// Stage 2 of the parser: decodes each record and files its row into the
// ParsedFile. One pass. Input that decodes to itself (valid UTF-8, or ASCII in
// an ASCII-compatible encoding) is kept as the text, so records and cells are
// spans of the input; other input is decoded into a text reserved once.
#include "text/parser.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "common/fault.hpp"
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

// True when every byte of `input` decodes to itself, so the parsed text can be
// the input bytes themselves. Checked once over the whole input.
bool decodes_to_itself(const Encoding& encoding, std::string_view input, const InputFacts* known) {
  switch (encoding.id) {
    case EncodingId::Utf8: return known ? known->utf8 : unicode::is_valid_utf8(input);
    case EncodingId::Utf16Be:
    case EncodingId::Utf16Le:
    case EncodingId::Iso2022Jp:
    case EncodingId::Replacement: return input.empty();
    default: return known ? known->ascii : unicode::is_ascii(input);  // ASCII-compatible: ASCII is itself
  }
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

// The capacity to grow a per-document vector to when it is full: the count
// so far scaled to the rest of the input at the density seen since `since`
// (where the owning group began), with a margin, so one or two moves replace
// a chain of doublings. Over-reserved capacity is never written, so it costs
// address space only.
std::size_t grown_capacity(std::size_t have, std::size_t since, std::size_t consumed, std::size_t total) {
  // Small groups start small: a document of many one-row groups must not
  // reserve rows and cells by the dozen for each.
  if (have < 1024 || consumed <= since) return have < 4 ? 4 : have * 2;
  const double density = double(have) / double(consumed - since);
  const auto estimate = std::size_t(double(have) + density * double(total - consumed) * 1.3) + 64;
  const std::size_t least = have + have / 8 + 64;
  return estimate > least ? estimate : least;
}

template <class T>
void reserve_advised(std::vector<T>& v, std::size_t capacity) {
  v.reserve(capacity);
  detail::advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

void reserve_advised(CellTable& cells, std::size_t capacity) {
  cells.reserve(capacity);
  cells.for_each_buffer([](void* data, std::size_t, std::size_t reserved) { detail::advise_huge_pages(data, reserved); });
}

// Returns the whole pages of [data + used, data + capacity) to the system;
// they read as zeros if the buffer ever grows into them. Advice only.
void release_spare(void* data, std::size_t used, std::size_t capacity) noexcept {
#if defined(MADV_DONTNEED)
  constexpr std::uintptr_t kPage = 4096;
  const auto p = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (p + used + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (p + capacity) & ~(kPage - 1);
  if (end > begin && end - begin >= (std::uintptr_t(64) << 10))
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  (void)data;
  (void)used;
  (void)capacity;
#endif
}

// Cell tables up to this many reserved bytes are cut to their size after the parse.
constexpr std::size_t kShrinkBelow = std::size_t(64) << 10;

template <class T>
void release_spare(std::vector<T>& v) noexcept {
  release_spare(v.data(), v.size() * sizeof(T), v.capacity() * sizeof(T));
}

template <class T>
inline void push_estimated(std::vector<T>& v, const T& item, std::size_t since, std::size_t consumed,
                           std::size_t total) {
  if (v.size() == v.capacity()) [[unlikely]]
    reserve_advised(v, grown_capacity(v.size(), since, consumed, total));
  v.push_back(item);
}

}  // namespace

void detail::grow_cells(CellTable& cells, std::size_t extra, std::size_t since, std::size_t consumed,
                        std::size_t total) {
  reserve_advised(cells, grown_capacity(cells.size() + extra, since, consumed, total));
}

namespace {

[[gnu::noinline]] Unexpected<ParseError> fail(ParseErrc code, std::string text = {}) {
  return unexpected(ParseError{code, std::move(text)});
}

[[gnu::noinline]] Unexpected<ParseError> before_any_group(RowKind kind) {
  return fail(ParseErrc::Structure, std::string(kind_name(kind)) + " row before any GROUP");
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

// The one pass. With `borrow`, the text is the input itself (the caller has
// checked that it decodes to itself): records and cells are spans of the input
// and only unescaped copies of cells with doubled quotes are added, after the
// input's end. Otherwise each record is decoded and appended to a new text.
// `owned`, when given, is the input's own buffer, taken for the text;
// `shared`, when given, holds that buffer, and the text is left in it.
Expected<ParsedFile, ParseError> parse_pass(std::string_view input, std::string* owned, const ParseOptions& options,
                                            std::uint64_t limit, bool identity, bool borrow,
                                            const std::shared_ptr<std::string>* shared = nullptr) {
  const bool groups_only = options.groups_only;
  const bool keep_offsets = options.keep_source_offsets && !groups_only;
  const bool keep_records = options.keep_records && !groups_only;
  const std::size_t total = input.size();

  ParsedFile file;
  file.input_len = input.size();
  file.had_bom = starts_with_bom(input);
  std::string text;    // the decoded text (copy mode)
  std::string extra;   // unescaped copies (borrow mode), placed after the input
  if (!groups_only && !borrow && !input.empty()) text.reserve(input.size() < limit ? input.size() : limit);

  Decoder decoder(*options.encoding);
  RecordScanner scanner(input);
  std::vector<FieldSpan> raw_fields;
  std::vector<FieldSpan> decoded_fields;
  ParsedGroup* current = nullptr;
  bool ags3_marker = false;
  std::uint32_t record_count = 0;

  RecordScanner::CellTarget target;
  constexpr std::size_t kBatch = 64;
  RecordScanner::DataRecord batch[kBatch];
  for (;;) {
    // Fast path: with the text borrowed from the input, a run of DATA rows
    // of the current group is cut by the scanner straight into its cells.
    if (borrow && current != nullptr) {
      std::size_t first_cell = current->cells.size();
      target.cells = &current->cells;
      target.group_start = current->group_offset;
      const std::size_t got = scanner.next_data_rows(target, batch, kBatch);
      for (std::size_t i = 0; i < got; ++i) {
        const RawRecord& r = batch[i].raw;
        const std::size_t cells_end = batch[i].cells_end;
        if (first_cell > kMaxTextBytes) return fail(ParseErrc::TooLarge);
        // Cells with doubled quotes read from unescaped copies after the input.
        if (batch[i].escaped && !unescape_cells(current->cells, first_cell, cells_end, input, extra, limit))
          return fail(ParseErrc::TooLarge);
        if (record_count != 0xFFFFFFFFu) ++record_count;
        push_estimated(current->rows,
                       DataRow{r.line, std::uint32_t(first_cell), std::uint32_t(cells_end - first_cell)},
                       current->group_offset, r.next, total);
        if (keep_offsets) current->row_offsets.push_back(r.start);
        if (keep_records) {
          push_estimated(file.records,
                         RecordSpan{r.line, std::uint32_t(r.start), std::uint32_t(r.end), r.line_end == LineEnd::CrLf},
                         0, r.next, total);
          if (keep_offsets) file.record_offsets.push_back(r.start);
        }
        first_cell = cells_end;
      }
      if (got != 0) continue;
    }
    // Any other record: its fields, then decoding and filing below.
    const std::optional<RawRecord> rec = scanner.next(&raw_fields);
    if (!rec) break;
    std::string_view raw = input.substr(rec->start, rec->end - rec->start);
    const bool first = record_count == 0;
    bool bom_skipped = false;
    if (first && starts_with_bom(raw)) {
      raw.remove_prefix(3);
      bom_skipped = true;
    }
    if (record_count != 0xFFFFFFFFu) ++record_count;

    std::string_view decoded = raw;
    bool borrowed = true;
    if (!identity) {
      Decoded d = decoder.decode(raw);
      if (d.malformed && !options.lossy) return fail(ParseErrc::NotUtf8);
      decoded = d.text;
      borrowed = d.borrowed;
      if (!borrowed) file.text_is_source = false;
    }

    std::uint32_t text_start = 0;
    if (borrow) {
      text_start = std::uint32_t(raw.data() - input.data());
    } else if (!groups_only) {
      if (std::uint64_t(text.size()) + decoded.size() > limit) return fail(ParseErrc::TooLarge);
      text_start = std::uint32_t(text.size());
      text.append(decoded);
    }

    // Fast path: the usual data row starts with the quoted DATA tag.
    RowKind kind = RowKind::Data;
    bool blank = false;
    if (decoded.size() < 7 || std::memcmp(decoded.data(), "\"DATA\",", 7) != 0) {
      blank = is_blank(decoded);
      if (!blank) kind = row_kind(row_tag(decoded));
    }

    if (!blank) {
      const bool files_fields = kind == RowKind::Group || (kind != RowKind::Other && !groups_only);
      const std::vector<FieldSpan>* fields = &raw_fields;
      if (files_fields && (!borrowed || bom_skipped)) {
        scan_field_spans(decoded, decoded_fields);
        fields = &decoded_fields;
      }
      switch (kind) {
        case RowKind::Group: {
          std::string code = fields->size() >= 2 ? unquote_field(decoded, (*fields)[1]) : std::string();
          if (code.empty() && options.strict_structure)
            return fail(ParseErrc::Structure, "GROUP row missing group code");
          file.group_records.push_back({code, rec->start, rec->line});
          // The group before is complete: a small one's cells go into a block
          // of their size at once, so the next group reuses what the row
          // cutter reserved (it reserves whole blocks of cells).
          if (current && current->cells.reserved_bytes() <= kShrinkBelow) current->cells.shrink_to_fit();
          auto it = file.groups.find(code);
          if (it == file.groups.end()) {
            file.group_order.push_back(code);
            it = file.groups.emplace(code, ParsedGroup{}).first;
            it->second.code = std::move(code);
            it->second.group_line = rec->line;
            it->second.group_offset = rec->start;
          } else if (!groups_only) {
            begin_repeated_block(it->second, rec->line);
          }
          current = &it->second;
          break;
        }
        case RowKind::Heading:
        case RowKind::Unit:
        case RowKind::Type: {
          if (!current) {
            if (options.strict_structure) return before_any_group(kind);
            break;
          }
          if (groups_only) break;
          const HeaderRow which = kind == RowKind::Heading ? HeaderRow::Heading
                                  : kind == RowKind::Unit  ? HeaderRow::Unit
                                                           : HeaderRow::Type;
          file_header_row(*current, which, record_fields_after_tag(decoded, *fields), rec->line);
          break;
        }
        case RowKind::Data: {
          if (!current) {
            if (options.strict_structure) return before_any_group(kind);
            break;
          }
          if (groups_only) break;
          CellTable& cells = current->cells;
          if (cells.size() > kMaxTextBytes) return fail(ParseErrc::TooLarge);
          const auto first_cell = std::uint32_t(cells.size());
          const std::size_t count = fields->empty() ? 0 : fields->size() - 1;
          if (cells.capacity() - cells.size() < count) [[unlikely]]
            reserve_advised(cells, grown_capacity(cells.size() + count, current->group_offset, rec->next, total));
          for (std::size_t i = 1; i < fields->size(); ++i) {
            const FieldSpan f = (*fields)[i];
            if (!f.escaped) {
              cells.push_back({text_start + f.start, text_start + f.end});
              continue;
            }
            // A doubled quote cannot be a plain span: the unescaped copy goes
            // after the record (copy mode) or after the input (borrow mode).
            const std::string_view raw_cell = decoded.substr(f.start, f.end - f.start);
            std::string& sink = borrow ? extra : text;
            const std::uint64_t base = borrow ? total : 0;
            const std::uint64_t at = base + sink.size();
            append_unescaped(sink, raw_cell);
            if (base + sink.size() > limit) return fail(ParseErrc::TooLarge);
            cells.push_back({std::uint32_t(at), std::uint32_t(base + sink.size())});
          }
          push_estimated(current->rows, DataRow{rec->line, first_cell, std::uint32_t(count)}, current->group_offset,
                         rec->next, total);
          if (keep_offsets) current->row_offsets.push_back(rec->start);
          break;
        }
        case RowKind::Other:
          if (is_ags3_marker(row_tag(decoded))) ags3_marker = true;
          break;
      }
    }

    if (keep_records) {
      push_estimated(file.records,
                     RecordSpan{rec->line, text_start, std::uint32_t(text_start + decoded.size()),
                                rec->line_end == LineEnd::CrLf},
                     0, rec->next, total);
      if (keep_offsets) file.record_offsets.push_back(rec->start);
    }
  }

  if (file.group_order.empty()) {
    if (ags3_marker) return fail(ParseErrc::UnsupportedEdition, "3.x (AGS3 format)");
    return fail(ParseErrc::NotAgs4, "no GROUP rows found");
  }
  if (borrow) {
    if (owned) {
      text = std::move(*owned);
    } else {
      text.reserve(input.size() + extra.size());
      detail::advise_huge_pages(text.data(), text.capacity());
      text.append(input);
    }
    text.append(extra);
  }
  // The vectors were reserved by estimate: hand back the pages past their
  // ends that were touched (a huge page is faulted in whole).
  release_spare(text.data(), text.size(), text.capacity());
  release_spare(file.records);
  if (borrow && owned && shared) {
    *owned = std::move(text);
    file.text = *shared;
  } else {
    file.text = std::make_shared<const std::string>(std::move(text));
  }
  for (auto& [code, group] : file.groups) {
    group.text = file.text;
    if (group.cells.reserved_bytes() <= kShrinkBelow) group.cells.shrink_to_fit();  // the last group, and repeats
    group.cells.for_each_buffer(
        [](void* data, std::size_t used, std::size_t reserved) { release_spare(data, used, reserved); });
    release_spare(group.rows);
  }
  file.record_count = record_count;
  return file;
}

Expected<ParsedFile, ParseError> parse_scanned(std::string_view input, std::string* owned, const ParseOptions& options,
                                               std::uint64_t limit, const InputFacts* known,
                                               const std::shared_ptr<std::string>* shared = nullptr) {
  const bool identity = decodes_to_itself(*options.encoding, input, known);
  const bool borrow = identity && !options.groups_only && input.size() <= limit;
  auto parsed = parse_pass(input, owned, options, limit, identity, borrow, shared);
  // The input with its line ends and copies may not fit the offsets where the
  // records alone do: the decoded copy holds only the records.
  if (borrow && !parsed && parsed.error().code == ParseErrc::TooLarge)
    return parse_pass(input, nullptr, options, limit, identity, false);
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
  auto parsed = parse_scanned(view, &decoded.text, as_utf8, limit, nullptr);
  if (parsed) {
    parsed->had_bom = parsed->had_bom || reading.bom != 0;
    parsed->text_is_source = false;
    parsed->input_len = input.size();
  }
  return parsed;
}

Expected<ParsedFile, ParseError> parse_any(std::string_view input, std::string* owned, const ParseOptions& options,
                                           std::uint64_t limit, const InputFacts* known = nullptr,
                                           const std::shared_ptr<std::string>* shared = nullptr) {
  QDL_ASSERT(options.encoding != nullptr);
  QDL_ASSERT(limit <= kMaxTextBytes);
  const InputReading reading = reading_for(*options.encoding, input);
  if (reading.whole) return parse_decoded_first(input, reading, options, limit);
  if (reading.encoding == options.encoding) return parse_scanned(input, owned, options, limit, known, shared);
  ParseOptions chosen = options;
  chosen.encoding = reading.encoding;
  return parse_scanned(input, owned, chosen, limit, known, shared);
}

}  // namespace

void detail::advise_huge_pages(void* buffer, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  if (bytes < 4 * kHuge) return;
  const auto p = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t begin = (p + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (p + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
#else
  (void)buffer;
  (void)bytes;
#endif
}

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
