// Raw group reading and CoreError.
#include "text/raw_groups.hpp"

#include <algorithm>
#include <charconv>
#include <span>

#include "text/blocks.hpp"
#include "text/document.hpp"
#include "unicode/unicode.hpp"

namespace qdl::text {
namespace {

// Turns the bytes of a document into groups keyed by trimmed code, and words the errors and losses
// met on the way. The path reader loads a file with read_raw_source and passes its bytes on to
// read_groups_raw_from_bytes, where the work is done. There the parsed groups are taken one at a
// time in file order: what they lose and which rows are too long is judged on the group as
// written, and then its blocks are joined, its headings settled and its UNIT and TYPE lists
// padded. The judging functions report the earliest loss by line, and the text functions turn such
// a record into a sentence.
std::string decimal(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void trim_all(std::vector<std::string>& values) {
  for (std::string& v : values) {
    std::string_view t = unicode::trim(v);
    // Trimming can only shorten, so an equal size means nothing changed and the assignment is
    // skipped. The new string is built first because t is a view into v itself.
    if (t.size() != v.size()) v = std::string(t);
  }
}

// Trims the headings and renames or refuses repeats; the positions renamed
// go to `renamed`.
Expected<Ok, CoreError> settle_headings(std::vector<std::string>& headings, const std::string& code, bool recover,
                                        std::vector<std::size_t>& renamed) {
  // Trimming comes first so that headings differing only in surrounding white space count as
  // repeats.
  trim_all(headings);
  std::unordered_map<std::string, std::uint64_t> seen;
  seen.reserve(headings.size());
  for (std::size_t i = 0; i < headings.size(); ++i) {
    std::string& h = headings[i];
    // Counts by the name before any suffix, so A, A, A becomes A, A__2, A__3. The map holds its
    // own copy of the name, and the later change to h does not disturb the count.
    const std::uint64_t n = ++seen[h];
    if (n == 1) continue;
    if (!recover) return unexpected(CoreError{CoreError::Kind::DuplicateHeading, h, code});
    h += "__" + decimal(n);
    renamed.push_back(i);
  }
  // A suffix can produce a name the row already has: A, A, A__2 turns into A, A__2, A__2, and the
  // loop above does not notice because it counted the third heading once. Such a clash is refused
  // even in recovery. The views in the map stay valid since no heading changes from here on.
  if (recover) {
    std::unordered_map<std::string_view, bool> names;
    names.reserve(headings.size());
    for (const std::string& h : headings)
      if (!names.emplace(h, true).second) return unexpected(CoreError{CoreError::Kind::DuplicateHeading, h, code});
  }
  return Ok{};
}

}  // namespace

std::optional<CoreError> first_ragged_row(const ParsedGroup& group, const std::string& code) {
  for (std::uint32_t r = 0; r < group.rows.size(); ++r) {
    const DataRow& row = group.rows[r];
    // The limit comes from the block the row stands in, so one group can hold rows judged by
    // different heading counts. Short rows pass.
    const std::size_t count = row_block_headings(group, r).size();
    if (row.cell_count <= count) continue;
    // The text stays empty for this kind; ragged_row_text builds the message from the numbers and
    // the group.
    CoreError e{CoreError::Kind::RaggedRow, {}, code};
    e.line = row.line;
    e.fields = row.cell_count;
    e.headings = count;
    return e;
  }
  return std::nullopt;
}

namespace {

// The earlier of two lost texts by line.
void keep_earlier(std::optional<LostText>& first, std::optional<LostText>&& other) {
  // The comparison is strict, so on equal lines the loss found first stays and the order of the
  // calls decides.
  if (other && (!first || other->line < first->line)) first = std::move(other);
}

// The UNIT or TYPE row of a block, as LongRow, when it holds text past the
// block's headings.
std::optional<LostText> long_header_row(const ParsedGroup& group, std::span<const std::string> headings,
                                        const std::vector<std::string>& cells, std::optional<std::uint32_t> line,
                                        std::string_view tag) {
  if (!line || cells.size() <= headings.size()) return std::nullopt;
  // The size test above keeps the start of this range inside the cells. With 3 headings and 5
  // cells, the cells at positions 3 and 4 are looked at, and one with text is enough to report the
  // row.
  if (std::all_of(cells.begin() + std::ptrdiff_t(headings.size()), cells.end(),
                  [](const std::string& c) { return c.empty(); }))
    return std::nullopt;
  return LostText{.kind = LostText::Kind::LongRow,
                  .line = *line,
                  .group = group.code,
                  .tag = tag,
                  .fields = cells.size(),
                  .headings = headings.size()};
}

std::optional<LostText> long_header_rows(const ParsedGroup& group) {
  std::optional<LostText> first;
  // Generic because a group without blocks and a GroupBlock carry the same heading, unit and type
  // members.
  auto judge = [&](const auto& block) {
    keep_earlier(first, long_header_row(group, block.headings, block.units, block.unit_line, "UNIT"));
    keep_earlier(first, long_header_row(group, block.headings, block.types, block.type_line, "TYPE"));
  };
  // With no blocks the group's own lists are the ones to judge; otherwise the blocks are judged in
  // their place.
  if (group.blocks.empty()) judge(group);
  for (const GroupBlock& block : group.blocks) judge(block);
  return first;
}

}  // namespace

std::optional<LostText> first_lost_text(const ParsedGroup& group, bool with_data_rows) {
  std::optional<LostText> first = group.unfiled;
  keep_earlier(first, long_header_rows(group));
  // Leaves long DATA rows out for a caller that judges them by its own options, as
  // read_groups_raw_from_bytes does.
  if (!with_data_rows) return first;
  if (auto ragged = first_ragged_row(group, group.code))
    keep_earlier(first, LostText{.kind = LostText::Kind::LongRow,
                                 .line = ragged->line,
                                 .group = group.code,
                                 .tag = "DATA",
                                 .fields = ragged->fields,
                                 .headings = ragged->headings});
  return first;
}

std::optional<LostText> first_lost_text(const ParsedFile& file, bool with_data_rows) {
  std::optional<LostText> first = file.unfiled;
  keep_earlier(first, std::optional(file.quote_loss));
  // The groups may be visited in any order, since keep_earlier compares line numbers.
  for (const auto& [code, group] : file.groups) keep_earlier(first, first_lost_text(group, with_data_rows));
  return first;
}

// Ends with a full stop, so a caller can append a further sentence, as core_error_message does.
std::string ragged_row_text(const CoreError& e, std::string_view outcome) {
  return "row at line " + decimal(e.line) + " in group " + e.group + " has " + decimal(e.fields) +
         " field(s) but " + e.group + " declares " + decimal(e.headings) +
         " heading(s) (AGS4 Rules 4/5) \u2014 the extra value(s) belong to no heading, so this row cannot be " +
         std::string(outcome) + "; the usual cause is a value containing a comma that lost its quotes.";
}

namespace {

// "DATA row at line 11 in group LOCA", as the other refusals name a row;
// "line 11 …" for a line whose tag is none of the five.
std::string row_named(const LostText& lost) {
  const std::string line = "line " + std::to_string(lost.line);
  return (lost.tag.empty() ? line : std::string(lost.tag) + " row at " + line) +
         (lost.group ? " in group " + *lost.group : std::string(" (before the first GROUP row)"));
}

}  // namespace

std::string lost_text_refusal(const LostText& lost, std::string_view outcome) {
  using Kind = LostText::Kind;
  const std::string line = std::to_string(lost.line), o(outcome);
  // Empty when the loss has no group; the kinds that can occur before the first GROUP row test
  // lost.group or go through row_named instead of printing this.
  const std::string group = lost.group.value_or(std::string());
  const std::string row_at = std::string(lost.tag) + " row at line " + line;
  switch (lost.kind) {
    case Kind::LongRow:
      if (lost.tag == "DATA") {
        // A long DATA row is recast as a RaggedRow error so that reading and writing describe it
        // in the same words. An outcome of "written back" becomes "written back whole".
        CoreError e{CoreError::Kind::RaggedRow, {}, group};
        e.line = lost.line;
        e.fields = lost.fields;
        e.headings = lost.headings;
        return ragged_row_text(e, o + " whole");
      }
      return row_at + " in group " + group + " has " + std::to_string(lost.fields) + " field(s) but " + group +
             " declares " + std::to_string(lost.headings) +
             " heading(s) (AGS4 Rule 4) \u2014 the extra value(s) belong to no heading, so this row cannot be " + o +
             " whole; the usual cause is a heading left out of the HEADING row.";
    case Kind::RepeatedRow:
      // The row named as lost is the one on replaced_line, whose values gave way to those of the
      // row on line.
      return "group " + group + " has a second " + std::string(lost.tag) + " row in one block (lines " +
             std::to_string(lost.replaced_line) + " and " + line + ") \u2014 a group has one " +
             std::string(lost.tag) + " row, so the one on line " + std::to_string(lost.replaced_line) +
             " cannot be " + o + "; delete the row that is wrong.";
    case Kind::UnknownTag:
      return "line " + line + (lost.group ? " in group " + group : std::string(" (before the first GROUP row)")) +
             " is not a GROUP, HEADING, UNIT, TYPE or DATA row, so it cannot be " + o +
             "; correct its tag or delete the line.";
    case Kind::BeforeGroup:
      return row_at + " stands before the first GROUP row and belongs to no group, so it cannot be " + o +
             "; move it into its group or delete it.";
    case Kind::GroupFields:
      return row_at + " in group " + group + " has " + std::to_string(lost.fields) +
             " field(s) but a GROUP row holds the group code alone (AGS4 Rule 4) \u2014 the extra value(s) belong "
             "to nothing, so this row cannot be " + o + " whole; remove the field(s) after the group code.";
    case Kind::AfterQuote:
      return row_named(lost) + " has text after the closing quote of field " + std::to_string(lost.field) +
             " (AGS4 Rule 5) \u2014 the field ends at that quote and the text after it belongs to no field, so this "
             "row cannot be " + o + " whole; the usual cause is a quote inside a value that is not doubled (\"\").";
    case Kind::OpenQuote:
      return row_named(lost) + " leaves the quote of field " + std::to_string(lost.field) +
             " open to the line's end (AGS4 Rule 5), so this row cannot be " + o +
             " as the file holds it; close the quote, doubling any quote inside the value (\"\").";
  }
  return {};
}

std::string core_error_message(const CoreError& e) {
  switch (e.kind) {
    case CoreError::Kind::NotFound: return "file not found: " + e.text;
    case CoreError::Kind::Schema: return "schema error: " + e.text;
    case CoreError::Kind::DuplicateHeading:
      return "duplicate heading " + e.text + " in group " + e.group +
             " (AGS4 Rule 7) \u2014 reading it would silently merge two columns; re-read in recovery mode to "
             "keep both, suffixed __2, __3, \u2026";
    case CoreError::Kind::RaggedRow:
      return ragged_row_text(e, "read faithfully") +
             " Re-read with ExcessFields::Truncate to discard them deliberately.";
    // These two kinds carry a finished message, so no prefix is added.
    case CoreError::Kind::UnreadableBlocks:
    case CoreError::Kind::Unwritable: return e.text;
    // Count is no error of its own; it leaves the switch and gives an empty text.
    case CoreError::Kind::Count: break;
  }
  return {};
}

CoreError read_error_from_parse(const ParseError& e) {
  switch (e.code) {
    case ParseErrc::NotAgs4:
    case ParseErrc::Structure: return CoreError::schema(e.text);
    case ParseErrc::UnsupportedEdition: return CoreError::schema("unsupported AGS edition " + e.text);
    case ParseErrc::NotUtf8: return CoreError::schema("input is not valid UTF-8");
    case ParseErrc::TooLarge: return CoreError::schema("file too large: decoded text exceeds the 4 GiB span space");
  }
  return CoreError::schema(e.text);
}

std::optional<std::string_view> raw_cell_as_written(const RawGroup& group, std::size_t row, std::size_t column) {
  // Both bounds are tested before rows is indexed. The heading count comes from the RawGroup
  // because the lists inside parsed have been moved out.
  if (column >= group.headings.size() || row >= group.parsed.rows.size()) return std::nullopt;
  auto cell = group_cell(group.parsed, group.parsed.rows[row], column);
  // Inside the bounds a missing cell means a short row, which reads as empty text and stays
  // distinct from the nullopt of an impossible position.
  if (!cell) return std::string_view();
  return *cell;
}

std::optional<std::string_view> raw_cell(const RawGroup& group, std::size_t row, std::size_t column) {
  auto cell = raw_cell_as_written(group, row, column);
  if (!cell) return std::nullopt;
  return unicode::trim(*cell);
}

Expected<RawGroups, CoreError> read_groups_raw_from_bytes(std::string_view bytes, ReadOptions options) {
  ParseOptions parse_options;
  parse_options.strict_structure = true;
  parse_options.keep_source_offsets = true;
  auto parsed = parse_document(bytes, parse_options);
  RawGroups out;
  if (!parsed) {
    // Tested before read_error_from_parse, which would turn this case into a Schema error.
    if (parsed.error().code == ParseErrc::NotAgs4) return out;
    return unexpected(read_error_from_parse(parsed.error()));
  }
  ParsedFile& file = *parsed;
  out.lost_before_groups = std::move(file.unfiled);
  // A line whose quoting lost text, with the group it is in (or before them all).
  if (file.quote_loss && !file.quote_loss->group) keep_earlier(out.lost_before_groups, std::optional(file.quote_loss));
  out.order.reserve(file.group_order.size());
  out.groups.reserve(file.group_order.size());
  for (const std::string& parser_code : file.group_order) {
    std::string code(unicode::trim(parser_code));
    if (out.groups.count(code)) continue;  // two codes that differ only in surrounding white space
    // The parser's map is keyed by the untrimmed code. Taking the node out lets the group be moved
    // into the result instead of copied.
    auto node = file.groups.extract(parser_code);
    if (node.empty()) continue;
    // Refers into the node, so all judging through it has to come before the node's group is moved
    // into raw.parsed.
    const ParsedGroup& written = node.mapped();
    std::optional<LostText> lost = first_lost_text(written, false);
    if (file.quote_loss && file.quote_loss->group == parser_code) keep_earlier(lost, std::optional(file.quote_loss));
    auto by_name = rows_by_heading_name(written);
    if (!by_name)
      return unexpected(CoreError{CoreError::Kind::UnreadableBlocks, unreadable_block_text(by_name.error()), {}});
    // Judged before the rows are read by name: a row has too many fields for
    // the HEADING row of its own block.
    std::optional<CoreError> ragged;
    // Only noted here and returned after the headings are settled, so a group with both faults
    // reports its duplicate heading. Under Truncate nothing is noted, and raw_cell does not reach
    // the extra cells because it stops at the heading count.
    if (options.excess_fields == ExcessFields::Refuse) ragged = first_ragged_row(written, code);
    RawGroup raw;
    raw.code = code;
    raw.lost = std::move(lost);
    // An empty optional means there was no joined table to use, and the group is taken as written.
    raw.parsed = *by_name ? std::move(**by_name) : std::move(node.mapped());
    ParsedGroup& g = raw.parsed;
    raw.headings = std::move(g.headings);
    raw.units = std::move(g.units);
    raw.types = std::move(g.types);
    // A vector that was moved from has unspecified contents, so the lists are cleared to be surely
    // empty.
    g.headings.clear();
    g.units.clear();
    g.types.clear();
    QDL_TRY_OK(settle_headings(raw.headings, code, options.recover_duplicate_headings, raw.renamed));
    const std::size_t count = raw.headings.size();
    // Copied before trimming and resized in step below, so one index means the same column in both
    // versions.
    raw.units_as_written = raw.units;
    raw.types_as_written = raw.types;
    trim_all(raw.units);
    trim_all(raw.types);
    // Resizing pads a short row and cuts a long one: for 3 headings, 2 units gain an empty third
    // and 4 units lose the fourth. Text cut here was already recorded in raw.lost.
    if (g.unit_line) {
      raw.units.resize(count);
      raw.units_as_written.resize(count);
    }
    if (g.type_line) {
      // The fill reaches added positions only; a TYPE cell that is present but empty stays empty.
      raw.types.resize(count, "X");
      raw.types_as_written.resize(count, "X");
    }
    if (ragged) return unexpected(std::move(*ragged));
    // Has to precede the next statement, which moves code away. Adding to both together keeps
    // every code in order findable in groups.
    out.order.push_back(code);
    out.groups.emplace(std::move(code), std::move(raw));
  }
  return out;
}

Expected<std::string, CoreError> read_raw_source(std::string_view path) {
  auto read = read_document(path, utf8_encoding());
  if (!read) {
    const LoadError& e = read.error();
    // Parse failures get the same wording as those found when reading from bytes; other load
    // failures carry the system's error text.
    if (e.kind == LoadError::Kind::Parse) return unexpected(read_error_from_parse(e.parse));
    return unexpected(CoreError::schema("open AGS4 file: " + e.os.text()));
  }
  // The explicit move is needed because a member of a local is not moved on return by itself.
  return std::move(read->bytes);
}

Expected<RawGroups, CoreError> read_groups_raw_from_path(std::string_view path, ReadOptions options) {
  QDL_TRY(read, read_raw_source(path));
  return read_groups_raw_from_bytes(read, options);
}

}  // namespace qdl::text
