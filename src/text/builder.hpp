// Builds a ParsedFile from the lines a writer emits, without parsing its
// output again: the writer appends each line to `text` and registers it with
// its kind and field spans. Rows are filed by the parser's rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "text/model.hpp"
#include "text/parser.hpp"

namespace qdl::text {

// The kind of a pushed line; any other value (the writer uses Blank for the
// empty line between groups) is only indexed as a record.
enum class BuiltRowKind : std::uint8_t { Group = 0, Heading = 1, Unit = 2, Type = 3, Data = 4, Blank = 5 };

// DATA lines written apart from a builder's own pushes, filed in one step
// (file_data_lines, append_data_lines): per line its range and where its
// cells end in `cells`, offsets counted from where the batch's lines start
// (`text`, or the builder's text when they were written there); with `cells`
// (for a builder that indexes DATA lines) each line's cells as push_line
// files them, except that a cell written with doubled quotes is empty there
// and listed in `escaped`, its unescaped copy made when the file is finished.
struct DataLineBatch {
  struct Line {
    std::uint32_t start;
    std::uint32_t end;        // before the CR LF
    std::uint32_t cells_end;  // the line's cells end here in `cells`
  };
  struct Escaped {
    std::uint32_t cell;
    FieldSpan raw;
  };
  std::string text;
  std::vector<Line> lines;
  CellTable cells;
  std::vector<Escaped> escaped;

  // Bytes reserved by the batch's arrays.
  std::size_t reserved_bytes() const noexcept {
    return text.capacity() + lines.capacity() * sizeof(Line) + cells.reserved_bytes() +
           escaped.capacity() * sizeof(Escaped);
  }

  // Empties the batch, keeping its memory.
  void clear() noexcept {
    text.clear();
    lines.clear();
    cells.clear();
    escaped.clear();
  }
};

class ParsedFileBuilder {
 public:
  std::string text;            // the document as emitted so far; the writer appends to it directly
  bool group_written = false;  // the writer's own flag, untouched by the builder
  // False for a writer that wants the text alone: DATA lines are then only
  // bounds-checked, not filed (the finished file's groups have no rows).
  bool index_data = true;
  // Where the finished file's text goes once its last holder lets it go:
  // freed when none is set; a writer that keeps its buffers from one
  // document to the next takes it back (its memory, the text no longer
  // wanted).
  void (*text_return)(std::string&& text) noexcept = nullptr;

  // Registers the line at [start, end) of `text` (terminator excluded).
  // `fields` are the fields after the row tag, offsets from the start of
  // `text`. Fails with TooLarge (end at or beyond 2^32, or too many cells) or
  // NotUtf8 (a GROUP/HEADING/UNIT/TYPE field that is not UTF-8). A range
  // outside `text` is a caller's bug (Fault). `may_break` false: the writer
  // knows the line holds no CR or LF, and it is not searched for one.
  [[nodiscard]] Expected<Ok, ParseError> push_line(std::uint8_t kind, std::uint64_t start, std::uint64_t end,
                                                   std::span<const FieldSpan> fields, bool may_break = true);
  // Room for `rows` more DATA lines of `cells` cells in all in the group
  // whose GROUP line came last (nothing before one, or without index_data).
  void reserve_data(std::size_t rows, std::size_t cells);
  // Files the batch's lines, already in `text` with the batch's offsets
  // counted from `offset`, as push_line files DATA lines known to hold no
  // line break, one after the other; their cells only with index_data (the
  // batch then holds them). Fails with TooLarge as push_line does.
  [[nodiscard]] Expected<Ok, ParseError> file_data_lines(const DataLineBatch& batch, std::uint64_t offset);
  // Appends the batch's `text` to `text` and files its lines from there.
  [[nodiscard]] Expected<Ok, ParseError> append_data_lines(const DataLineBatch& batch);

 private:
  friend struct BuilderAccess;
  struct CellFixup {
    std::string code;
    std::uint32_t cell;
    FieldSpan raw;
  };
  std::vector<RecordSpan> records_;
  std::vector<std::string> group_order_;
  std::vector<GroupOccurrence> group_records_;
  std::map<std::string, ParsedGroup, std::less<>> groups_;
  std::vector<CellFixup> fixups_;
  ParsedGroup* current_ = nullptr;
  std::uint32_t line_counter_ = 0;
  std::uint32_t record_counter_ = 0;
};

struct BuiltFile {
  ParsedFile file;
  std::uint64_t emitted_len = 0;  // length of `text` before any unescaped copy was appended
  std::uint64_t ascii_len = 0;    // length of the emitted text's prefix without a byte of 128 or above
};

[[nodiscard]] inline Expected<Ok, ParseError> push_built_line(ParsedFileBuilder& builder, std::uint8_t kind,
                                                              std::uint64_t start, std::uint64_t end,
                                                              std::span<const FieldSpan> fields) {
  return builder.push_line(kind, start, end, fields);
}

// Consumes the builder: NotAgs4("no GROUP rows found") without a GROUP line,
// NotUtf8 when the text is not UTF-8, TooLarge when the unescaped copies of
// quoted cells would push the text past 4 GiB.
[[nodiscard]] Expected<BuiltFile, ParseError> finish_built_file(ParsedFileBuilder&& builder);

}  // namespace qdl::text
