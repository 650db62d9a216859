// Raw group reading: every group of a strictly read document as trimmed
// headings and cells, nothing typed or validated. The codec behind
// read_groups_raw, the spreadsheet export and the certificate code, which
// share its CoreError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/expected.hpp"
#include "text/model.hpp"
#include "text/parser.hpp"

namespace qdl::text {

enum class ExcessFields : std::uint8_t { Refuse, Truncate };

struct ReadOptions {
  bool recover_duplicate_headings = false;  // rename repeats NAME__2, NAME__3, ...
  ExcessFields excess_fields = ExcessFields::Refuse;
};

// Variants in this order: NotFound, Schema, DuplicateHeading, RaggedRow,
// UnreadableBlocks (a group written in blocks that cannot be read as one
// table: text::unreadable_block_text), Unwritable (text of the input that a
// writer of the groups would lose: lost_text_refusal).
struct CoreError {
  enum class Kind : std::uint8_t { NotFound, Schema, DuplicateHeading, RaggedRow, UnreadableBlocks, Unwritable, Count };
  Kind kind;
  // NotFound: the path; Schema, UnreadableBlocks, Unwritable: the message; DuplicateHeading: the heading
  std::string text;
  std::string group;    // DuplicateHeading, RaggedRow
  std::uint32_t line = 0;       // RaggedRow
  std::uint64_t fields = 0;     // RaggedRow
  std::uint64_t headings = 0;   // RaggedRow

  static CoreError not_found(std::string path) { return {Kind::NotFound, std::move(path), {}}; }
  static CoreError schema(std::string message) { return {Kind::Schema, std::move(message), {}}; }
};

// "file not found: {}", "schema error: {}", the two reading texts, and the
// unreadable blocks' and the unwritable text's own texts.
[[nodiscard]] std::string core_error_message(const CoreError& error);

// The text of a RaggedRow error, `outcome` saying what the row cannot be:
// "row at line 9 in group LOCA has 4 field(s) but LOCA declares 3 heading(s)
// (AGS4 Rules 4/5) — the extra value(s) belong to no heading, so this row
// cannot be {outcome}; the usual cause is a value containing a comma that
// lost its quotes."
[[nodiscard]] std::string ragged_row_text(const CoreError& error, std::string_view outcome);

// The first DATA row of `group` with more fields than the HEADING row of its
// block has headings, as RaggedRow naming the group as `code`; none when
// every row fits.
[[nodiscard]] std::optional<CoreError> first_ragged_row(const ParsedGroup& group, const std::string& code);

// What of `group` a writer of its parsed rows would not write, the first by
// line: the line the parse filed nowhere or in part (ParsedGroup::unfiled), a
// UNIT or TYPE row of a block with text past its HEADING row (empty surplus
// fields hold nothing) and, `with_data_rows`, the first DATA row with more
// fields than the HEADING row of its block. Judged on the group as written
// in its blocks, or as read by name into one table (whose rows keep the cells
// past their block's headings). None when it writes whole.
[[nodiscard]] std::optional<LostText> first_lost_text(const ParsedGroup& group, bool with_data_rows);

// The same over a document: the lines before its first GROUP row, the line
// whose quoting lost text (ParsedFile::quote_loss), then every group; the
// first by line.
[[nodiscard]] std::optional<LostText> first_lost_text(const ParsedFile& file, bool with_data_rows);

// Why a writer of a parsed document refuses it: what of the input its groups
// do not hold (first_lost_text), naming the group and the line, with
// `outcome` saying what the text cannot be ("written back" for a re-emit and
// a merge, "converted" for a workbook). A long DATA row is ragged_row_text's
// ("... so this row cannot be written back whole; the usual cause is a value
// containing a comma that lost its quotes."); the other kinds are worded alike.
[[nodiscard]] std::string lost_text_refusal(const LostText& lost, std::string_view outcome);

// A parse failure as a Schema error ("input is not valid UTF-8", ...).
[[nodiscard]] CoreError read_error_from_parse(const ParseError& error);

struct RawGroup {
  std::string code;  // trimmed
  std::vector<std::string> headings;  // trimmed, repeats renamed in recovery mode
  std::vector<std::size_t> renamed;   // the positions of the headings renamed, ascending
  std::vector<std::string> units;     // trimmed; as many as headings when there is a UNIT row
  std::vector<std::string> types;     // trimmed; as many as headings (padded "X") when there is a TYPE row
  // The UNIT and TYPE cells as the file holds them (white space kept), sized
  // and padded as `units` and `types`: what a re-emit writes.
  std::vector<std::string> units_as_written;
  std::vector<std::string> types_as_written;
  ParsedGroup parsed;                 // rows and cells; its own heading lists are moved out
  // What of the group as written a writer of the lists above would lose,
  // long DATA rows aside (the options judge those): first_lost_text.
  std::optional<LostText> lost;
};

struct RawGroups {
  std::vector<std::string> order;
  std::unordered_map<std::string, RawGroup> groups;
  std::optional<LostText> lost_before_groups;  // the first line before the first GROUP row that holds text
};

// The trimmed cell; "" for a short row; none when `column` is not below the
// heading count or `row` not below the row count.
[[nodiscard]] std::optional<std::string_view> raw_cell(const RawGroup& group, std::size_t row, std::size_t column);

// The cell as the file holds it, white space kept; otherwise as raw_cell.
[[nodiscard]] std::optional<std::string_view> raw_cell_as_written(const RawGroup& group, std::size_t row,
                                                                  std::size_t column);

// Reads the document strictly (UTF-8, no replacement, structure enforced).
// No GROUP row at all gives an empty result, not an error. A group written in
// blocks is read as text::rows_by_heading_name reads it (each row ragged or
// not by the HEADING row of its own block), or refused.
[[nodiscard]] Expected<RawGroups, CoreError> read_groups_raw_from_bytes(std::string_view bytes, ReadOptions options);

// Reads the file whole, then as above; a read failure is Schema "open AGS4 file: {}".
[[nodiscard]] Expected<RawGroups, CoreError> read_groups_raw_from_path(std::string_view path, ReadOptions options);

// The file read_groups_raw_from_path reads, with the same refusals.
[[nodiscard]] Expected<std::string, CoreError> read_raw_source(std::string_view path);

}  // namespace qdl::text
