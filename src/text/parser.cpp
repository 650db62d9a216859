// Stage 2 of the parser: decodes each record and files its row into the
// ParsedFile. One pass; the text buffer is reserved once at the input length.
#include "text/parser.hpp"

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

Expected<ParsedFile, ParseError> parse_document(std::string_view input, const ParseOptions& options) {
  return detail::parse_document_limited(input, options, kMaxTextBytes);
}

Expected<ParsedFile, ParseError> detail::parse_document_limited(std::string_view input,
                                                                const ParseOptions& options,
                                                                std::uint64_t limit) {
  QDL_ASSERT(options.encoding != nullptr);
  QDL_ASSERT(limit <= kMaxTextBytes);
  const bool groups_only = options.groups_only;
  const bool keep_offsets = options.keep_source_offsets && !groups_only;

  ParsedFile file;
  file.input_len = input.size();
  file.had_bom = starts_with_bom(input);
  std::string text;
  if (!groups_only && !input.empty()) text.reserve(input.size() < limit ? input.size() : limit);

  Decoder decoder(*options.encoding);
  // Fast path: well-formed UTF-8 input decodes to itself, record by record
  // (records are cut at ASCII bytes, which never fall inside a character).
  const bool whole_input_is_utf8 =
      options.encoding->id == EncodingId::Utf8 && unicode::is_valid_utf8(input);

  RecordScanner scanner(input);
  std::vector<FieldSpan> raw_fields;
  std::vector<FieldSpan> decoded_fields;
  ParsedGroup* current = nullptr;
  bool ags3_marker = false;
  std::uint32_t record_count = 0;

  while (auto rec = scanner.next(&raw_fields)) {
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
    if (!whole_input_is_utf8) {
      Decoded d = decoder.decode(raw);
      if (d.malformed && !options.lossy) return fail(ParseErrc::NotUtf8);
      decoded = d.text;
      borrowed = d.borrowed;
      if (!borrowed) file.text_is_source = false;
    }

    std::uint32_t text_start = 0;
    if (!groups_only) {
      if (std::uint64_t(text.size()) + decoded.size() > limit) return fail(ParseErrc::TooLarge);
      text_start = std::uint32_t(text.size());
      text.append(decoded);
    }

    if (!is_blank(decoded)) {
      const RowKind kind = row_kind(row_tag(decoded));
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
          auto it = file.groups.find(code);
          if (it == file.groups.end()) {
            file.group_order.push_back(code);
            it = file.groups.emplace(code, ParsedGroup{}).first;
            it->second.code = std::move(code);
            it->second.group_line = rec->line;
            it->second.group_offset = rec->start;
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
          auto values = record_fields_after_tag(decoded, *fields);
          if (kind == RowKind::Heading) {
            current->headings = std::move(values);
            current->heading_line = rec->line;
          } else if (kind == RowKind::Unit) {
            current->units = std::move(values);
            current->unit_line = rec->line;
          } else {
            current->types = std::move(values);
            current->type_line = rec->line;
          }
          break;
        }
        case RowKind::Data: {
          if (!current) {
            if (options.strict_structure) return before_any_group(kind);
            break;
          }
          if (groups_only) break;
          if (current->cells.size() > kMaxTextBytes) return fail(ParseErrc::TooLarge);
          const auto first_cell = std::uint32_t(current->cells.size());
          const std::size_t count = fields->empty() ? 0 : fields->size() - 1;
          for (std::size_t i = 1; i < fields->size(); ++i) {
            const FieldSpan f = (*fields)[i];
            if (!f.escaped) {
              current->cells.push_back({text_start + f.start, text_start + f.end});
              continue;
            }
            // A doubled quote cannot be a plain span: the unescaped copy follows the record.
            std::string copy = unescape_doubled_quotes(decoded.substr(f.start, f.end - f.start));
            if (std::uint64_t(text.size()) + copy.size() > limit) return fail(ParseErrc::TooLarge);
            const auto at = std::uint32_t(text.size());
            text.append(copy);
            current->cells.push_back({at, std::uint32_t(at + copy.size())});
          }
          current->rows.push_back({rec->line, first_cell, std::uint32_t(count)});
          if (keep_offsets) current->row_offsets.push_back(rec->start);
          break;
        }
        case RowKind::Other:
          if (is_ags3_marker(row_tag(decoded))) ags3_marker = true;
          break;
      }
    }

    if (!groups_only) {
      file.records.push_back(
          {rec->line, text_start, std::uint32_t(text_start + decoded.size()), rec->line_end == LineEnd::CrLf});
      if (keep_offsets) file.record_offsets.push_back(rec->start);
    }
  }

  if (file.group_order.empty()) {
    if (ags3_marker) return fail(ParseErrc::UnsupportedEdition, "3.x (AGS3 format)");
    return fail(ParseErrc::NotAgs4, "no GROUP rows found");
  }
  file.text = std::make_shared<const std::string>(std::move(text));
  for (auto& [code, group] : file.groups) group.text = file.text;
  file.record_count = record_count;
  return file;
}

}  // namespace qdl::text
