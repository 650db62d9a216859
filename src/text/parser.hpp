// The AGS4 parser. Stage 1 (RecordScanner / next_record) cuts raw bytes into
// records and fields at CR, LF, comma and double quote, outside quotes; stage 2
// (parse_document) decodes each record and files the rows into a ParsedFile.
// The validator's line rules, the fixes and the certificate index reuse stage 1
// and the single-line field functions declared here. Never throws for input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "text/block_masks.hpp"
#include "text/encoding.hpp"
#include "text/model.hpp"

namespace qdl::text {

enum class ParseErrc : std::uint8_t { NotAgs4, UnsupportedEdition, NotUtf8, Structure, TooLarge };

// `text` is the message of NotAgs4 / Structure and the edition found for
// UnsupportedEdition ("3.x (AGS3 format)"); empty for NotUtf8 and TooLarge.
struct ParseError {
  ParseErrc code;
  std::string text;
};

// Debug form: NotAgs4("…"), UnsupportedEdition { found: "…" }, NotUtf8,
// Structure("…"), TooLarge (texts as quoted literals).
[[nodiscard]] std::string parse_error_debug(const ParseError& error);

// Told of the DATA rows as a parse files them, on the thread that parses:
// for a caller that works on them on another thread while the parse goes on.
// The rows are the group's, valid for the call only.
class FiledRows {
 public:
  virtual void filed(const ParsedGroup& group, const DataRow* rows, std::size_t count) = 0;
  // The parse starts again from the first record: the rows told so far are void.
  virtual void restart() = 0;

 protected:
  ~FiledRows() = default;
};

struct ParseOptions {
  const Encoding* encoding = &utf8_encoding();
  bool lossy = false;                // undecodable input becomes U+FFFD instead of NotUtf8
  bool strict_structure = false;     // rows before any GROUP, and a GROUP without code, fail
  bool groups_only = false;          // file GROUP rows only: no text, records, rows or lists
  bool keep_source_offsets = false;  // fill record_offsets and row_offsets
  // Clear for callers that read only the groups (the Python parse paths): the
  // file's `records` and `record_offsets` stay empty, which saves a 16-byte
  // entry per record; `record_count` still counts them.
  bool keep_records = true;
  FiledRows* filed_rows = nullptr;  // told of each DATA row filed
};

// Parses one document in one pass. A leading UTF-8 byte-order mark is skipped
// whatever the encoding (under a UTF-16 label it makes the input UTF-8); a
// UTF-16 one makes the input UTF-16 of its byte order whatever the label.
// UTF-16 and ISO-2022-JP input, whose bytes cannot be cut into records as
// they stand, is decoded whole first: its lines, spans and source offsets are
// then those of the decoded text. Other input is kept as the text where its
// offsets fit: the records are spans of it, except that a record holding
// bytes that do not decode to themselves (a byte that is not UTF-8, or any
// byte of 128 or above in another encoding) is decoded apart, its text after
// the input's. UTF-8 read lossily whose lines holding bytes that are not
// UTF-8 pass a sixty-fourth of the input (and 64 KiB) is decoded whole first,
// each ill-formed sequence replaced, and parsed as that text, its GROUP rows
// placed by source offset (not with keep_source_offsets or groups_only). Other
// input whose records decoded apart would take more than a sixteenth of it
// has every record decoded into a text of its own. Either way the records'
// and cells' texts and lines are the same. Fails with the first ParseError
// met, in record order.
[[nodiscard]] Expected<ParsedFile, ParseError> parse_document(std::string_view input,
                                                              const ParseOptions& options);

// What a reader already knows of a whole input, so the parse need not look
// at every byte again to learn it.
struct InputFacts {
  bool ascii = false;  // every byte is below 0x80
  bool utf8 = false;   // the bytes are well-formed UTF-8
  // Where bytes that are not well-formed UTF-8 may lie, when `utf8` is
  // false: not before `utf8_prefix`, and not from `utf8_suffix` on (an ASCII
  // byte after the last of them). The defaults claim nothing.
  std::size_t utf8_prefix = 0;
  std::size_t utf8_suffix = SIZE_MAX;
};

// parse_document with what a reader already knows of the input; `known`
// must be true of it.
[[nodiscard]] Expected<ParsedFile, ParseError> parse_document(std::string_view input, const ParseOptions& options,
                                                              const InputFacts& known);

// parse_document of a buffer the parse may keep: when the input is kept as
// the text (see parse_document), the parsed text is this buffer (spare
// capacity avoids a move when the unescaped copies of cells with doubled
// quotes and the records decoded apart are added after it), so the document
// is never copied. `input` is left unspecified. `known`, when given, must be
// true of the input.
[[nodiscard]] Expected<ParsedFile, ParseError> parse_owned_document(std::string&& input, const ParseOptions& options,
                                                                    const InputFacts* known = nullptr);

// parse_owned_document of a buffer the caller shares and may take back: when
// the input is kept as the text, the text is left in `*buffer` (the input,
// then the unescaped copies and the records decoded apart) and the
// file's text is `buffer`; once the ParsedFile, its groups and every copy of
// their text are gone, the buffer is the caller's alone again. Otherwise,
// and on failure, `*buffer` is left as it was. The caller changes nothing in
// the buffer while the parse holds it.
[[nodiscard]] Expected<ParsedFile, ParseError> parse_shared_document(std::shared_ptr<std::string> buffer,
                                                                     const ParseOptions& options,
                                                                     const InputFacts* known = nullptr);

// ---- Stage 1: records --------------------------------------------------------

enum class LineEnd : std::uint8_t { CrLf, Lf, Cr, EndOfInput };

struct RawRecord {
  std::uint32_t line = 0;  // line on which the record starts
  std::size_t start = 0;   // content [start, end) in the input, terminator excluded
  std::size_t end = 0;
  std::size_t next = 0;    // just past the terminator
  LineEnd line_end = LineEnd::EndOfInput;
};

// Field of one line: [start, end) inside the quotes for a quoted field;
// `escaped` when the content holds a doubled quote.
struct FieldSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool escaped = false;
};

// The record scanner over raw bytes. Delimiters are found through 64-byte
// block bitmaps of '"', ',', CR and LF (computed 16 blocks at a time at the
// widest vector width the CPU has), so every byte is compared once; the
// results are those of the byte-by-byte rules.
// Fast path: where every quote of a block opens a field or closes one (or is
// doubled inside it) and no line break is quoted, the in-quotes regions come
// from a prefix XOR of the quote bits and records are cut at the remaining
// delimiters without a per-byte state machine.
class RecordScanner {
 public:
  explicit RecordScanner(std::string_view input) : input_(input) {}

  // The next record, or none at the end of the input. With `fields`, also the
  // record's field spans (offsets relative to the record's start), exactly as
  // scan_field_spans would find them on the record's bytes.
  std::optional<RawRecord> next(std::vector<FieldSpan>* fields = nullptr);

  // Where next_cells files the cells of a DATA row.
  struct CellTarget {
    CellTable* cells = nullptr;          // the row's cells are appended here
    bool filed = false;                  // out: the row's cells were appended
    bool escaped = false;                // out: some appended cell holds a doubled quote (raw span)
  };

  // next(&fields), except that a record the block path cuts whose first field
  // is exactly the quoted DATA tag (it starts with "DATA",) is not put in
  // `fields`: its fields after the tag are appended to `*target.cells` as
  // spans of the input, and `target.filed` is set. Such a cell with a doubled
  // quote is appended raw and `target.escaped` is set.
  std::optional<RawRecord> next_cells(std::vector<FieldSpan>& fields, CellTarget& target);

  // One DATA record cut by next_data_rows.
  struct DataRecord {
    RawRecord raw;
    std::size_t cells_end = 0;  // its cells end here in `*target.cells` (they start where the previous ended)
    bool escaped = false;       // some of its cells hold a doubled quote (raw spans)
  };

  // Up to `max` consecutive records that next_cells would file (block path,
  // quoted DATA tag first), their cells appended to `*target.cells`, into
  // out[0 ..). Stops before any other record; 0 when the next one is not
  // such a record (next_cells then reads it). One call per run of rows
  // instead of one per row.
  std::size_t next_data_rows(CellTarget& target, DataRecord* out, std::size_t max);

  std::size_t offset() const { return offset_; }
  std::uint32_t line() const { return line_; }

  // How a quoted field of the record starting at `start`, the last one read,
  // lost text, the first such field in the line: text after its closing
  // quote (cut off up to the next comma or the line's end) or a quote left
  // open to the line's end. Only the byte-by-byte path reads such records.
  struct QuoteLoss {
    enum class Kind : std::uint8_t { None, AfterQuote, OpenQuote };
    Kind kind = Kind::None;
    std::uint32_t field = 0;  // its place in the line, the tag being 0
  };
  QuoteLoss quote_loss(std::size_t start) const { return start == quote_loss_at_ ? quote_loss_ : QuoteLoss{}; }

 private:
  // One block of the fast path: commas and line breaks outside quotes, and
  // the first quote of each doubled pair; `doubled_before` is one past the
  // last such quote of the blocks before (0: none).
  struct FastBlock {
    std::size_t block = SIZE_MAX;
    std::uint64_t delimiter = 0, breaks = 0, doubled = 0;  // breaks: the line breaks among the delimiters
    std::size_t doubled_before = 0;
    bool in_quotes = false;        // at the block's end
    bool closes_at_end = false;    // its last byte is a closing quote
    bool delimiter_at_end = false;  // its last byte is a delimiter
  };
  enum class Mode : std::uint8_t { Unknown, Fast, Slow };

  // The masks of `block`, from a run of blocks computed together.
  const BlockMasks& block_masks(std::size_t block) {
    if (block - run_first_ >= run_count_) [[unlikely]]
      fill_run(block);
    return run_[block - run_first_];
  }
  void fill_run(std::size_t block);
  void load_block(std::size_t block);
  template <class Select>
  std::size_t next_marked(std::size_t pos, Select select);
  std::size_t next_in_quotes(std::size_t pos);   // next '"', CR or LF at or after pos
  std::size_t next_delimiter(std::size_t pos);   // next ',', CR or LF at or after pos
  bool tag_follows(std::size_t pos) const;
  std::optional<RawRecord> next_slow(std::vector<FieldSpan>* fields);
  // Where the quoted field whose content starts at `q` ends: its closing
  // quote, the line break before a row tag where its quote is never closed,
  // or the input's end. Sets `escaped` at a doubled quote inside, and counts
  // the line breaks inside into `extra_lines`.
  std::size_t quoted_field_end(std::size_t q, bool& escaped, std::uint32_t& extra_lines);
  template <class Sink>
  std::optional<RawRecord> next_fast(Sink& sink);
  // Whether the record at offset_ is read by the block path.
  bool enter_fast() { return mode_ == Mode::Fast || try_fast(); }
  bool try_fast();
  std::optional<RawRecord> next_fast_data(std::vector<FieldSpan>& fields, CellTarget& target);

  // A run of DATA rows being cut (next_data_rows), block by block.
  static constexpr std::size_t kBlockCells = 65;  // cells a block can end, and one the input's end adds
  struct CellWriter;  // where the run's cells go
  // Where the run's rows go: out[0 .. count) of out[0 .. max), their cells
  // ending at `complete` in the table.
  struct RowsOut {
    DataRecord* out;
    std::size_t max, count, complete;
  };
  // Whether the record at offset_ is a DATA row the block path cuts.
  bool data_row_follows();
  bool load_blocks_through(std::size_t block);
  bool cut_rows_in_block(CellWriter& cells, RowsOut& rows);
  template <bool kPairs>
  void cut_cells(CellWriter& cells, std::uint64_t commas);
  bool file_row(CellWriter& cells, RowsOut& rows, std::size_t end);
  void end_run_at_input_end(CellWriter& cells, RowsOut& rows);
  void record_row(CellWriter& cells, RowsOut& rows, std::size_t end);
  bool load_fast_block(std::size_t block, std::size_t entry);  // false: the block needs the slow path
  template <bool kWhole>
  bool check_fast_block(std::size_t block, std::size_t entry);  // load_fast_block's body
  bool load_next_fast_block();  // load_fast_block of the block after the loaded one
  std::optional<RawRecord> finish_record(std::size_t rstart, std::size_t end, std::uint32_t extra_lines);
  // Fills `rec` for the record [rstart, end) and moves past its terminator.
  void finish_into(RawRecord& rec, std::size_t rstart, std::size_t end, std::uint32_t extra_lines);

  std::string_view input_;
  std::size_t offset_ = 0;
  std::uint32_t line_ = 1;
  std::size_t block_ = SIZE_MAX;
  BlockMasks masks_;
  static constexpr std::size_t kRunBlocks = 16;
  std::size_t run_first_ = 0, run_count_ = 0;
  BlockMasks run_[kRunBlocks];
  Mode mode_ = Mode::Unknown;
  std::size_t retry_fast_at_ = 0;  // where the slow path may hand back to the fast one
  FastBlock fast_;
  // The record of quote_loss_ by its start: set where text is lost and never
  // cleared, so that the paths that lose none pay nothing.
  std::size_t quote_loss_at_ = SIZE_MAX;
  QuoteLoss quote_loss_;
};

// Scanner state as a plain cursor: offset 0, line 1, not finished.
struct RecordCursor {
  explicit RecordCursor(std::string_view input) : scanner(input) {}
  RecordScanner scanner;
  bool finished = false;
};

// One step of the record scanner.
[[nodiscard]] std::optional<RawRecord> next_record(RecordCursor& cursor);

// ---- Single-line field functions ----------------------------------------------

// Clears `spans` and fills it with the fields of one line (no terminator).
void scan_field_spans(std::string_view line, std::vector<FieldSpan>& spans);

// Text after a quoted field's closing quote, up to the next comma or the
// line's end, which the field's parse drops (AGS4 Rule 5).
struct TextAfterQuote {
  std::uint32_t field = 0;  // the field's place in its line, the tag being 0
  std::string_view text;    // a view of the line
};

// Every such text of one line or record (no terminator), in field order, as
// scan_field_spans cuts its fields; none for a quote left open to the end.
[[nodiscard]] std::vector<TextAfterQuote> text_after_closing_quotes(std::string_view line);

// Every doubled quote made single.
[[nodiscard]] std::string unescape_doubled_quotes(std::string_view text);

// Appends `raw` to `out` with every doubled quote made single.
void append_unescaped(std::string& out, std::string_view raw);

// The span's text, doubled quotes made single when `escaped`.
[[nodiscard]] std::string unquote_field(std::string_view line, FieldSpan span);

// All fields of a line, the tag included, each unquoted.
[[nodiscard]] std::vector<std::string> split_line_fields(std::string_view line);

// Fields 1.. of a line, unquoted; empty when it has fewer than two fields.
[[nodiscard]] std::vector<std::string> record_fields_after_tag(std::string_view line,
                                                               std::span<const FieldSpan> spans);

// Character range (code points; a doubled quote counts as two) of the raw
// content of data field `n` (counted after the tag); none when there is none.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> field_char_span(std::string_view line,
                                                                                     std::size_t n);

// The row tag of a record: its first field, or the content of the field's last
// quoted section when it has one. Compared exactly with GROUP, HEADING, ...
[[nodiscard]] std::string_view row_tag(std::string_view record);

namespace detail {
// Grows a group's cell table that lacks room for `extra` more cells: to
// twice its capacity, or more when `extra` needs it.
void grow_cells(CellTable& cells, std::size_t extra);

// parse_document with a smaller text limit, so the size guard can be tested.
[[nodiscard]] Expected<ParsedFile, ParseError> parse_document_limited(std::string_view input,
                                                                      const ParseOptions& options,
                                                                      std::uint64_t max_text_bytes);
}  // namespace detail

}  // namespace qdl::text
