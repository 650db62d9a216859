// Lines written into a document builder: the line writer the emit engine
// (src/emit) writes through, `write_document` and the DATA line writer. Each
// line is registered with the ParsedFileBuilder as it is written, so the
// emitted bytes are also a ParsedFile that the emit's judge validates without
// parsing them again.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/bytes.hpp"
#include "text/builder.hpp"
#include "write/write.hpp"

namespace qdl::write {
namespace {

// Field spans are 32-bit like every offset of the model; the builder refuses a
// line ending past 4 GiB before it reads them.
std::uint32_t offset32(std::size_t offset) { return static_cast<std::uint32_t>(offset); }

Expected<Ok, EmitError> write_and_register(text::ParsedFileBuilder& builder, text::BuiltRowKind kind,
                                           std::span<const std::string_view> cells,
                                           std::vector<text::FieldSpan>& spans) {
  QDL_TRY(line, write_quoted_line(builder.text, cells, spans));
  const std::span<const text::FieldSpan> after_tag =
      spans.empty() ? std::span<const text::FieldSpan>{} : std::span<const text::FieldSpan>(spans).subspan(1);
  auto pushed = text::push_built_line(builder, static_cast<std::uint8_t>(kind), line.first, line.second, after_tag);
  if (!pushed) return unexpected(verdict_record_error(pushed.error()));
  return Ok{};
}

}  // namespace

EmitError verdict_record_error(const text::ParseError& error) {
  return EmitError::write("verdict record: " + text::parse_error_debug(error));
}

Expected<std::pair<std::size_t, std::size_t>, EmitError> write_quoted_line(std::string& text,
                                                                           std::span<const std::string_view> cells,
                                                                           std::vector<text::FieldSpan>& spans) {
  if (auto refused = find_newline_cell(cells)) return unexpected(std::move(*refused));
  spans.clear();
  const std::size_t line_start = text.size();
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) text.push_back(',');
    first = false;
    const std::string_view value = cell;
    const std::size_t before = text.size();
    append_quoted_field(text, value);
    // Inside the quotes; doubled quotes made the content longer than the value.
    const std::size_t content_start = before + 1;
    const std::size_t content_end = text.size() - 1;
    spans.push_back({offset32(content_start), offset32(content_end), content_end - content_start != value.size()});
  }
  const std::size_t line_end = text.size();
  text.append("\r\n", 2);
  return std::pair{line_start, line_end};
}

Expected<Ok, EmitError> write_group_head(text::ParsedFileBuilder& builder, const GroupMatrix& group) {
  std::vector<text::FieldSpan> spans;
  if (builder.group_written) {
    const std::size_t at = builder.text.size();
    builder.text.append("\r\n", 2);
    auto pushed = text::push_built_line(builder, static_cast<std::uint8_t>(text::BuiltRowKind::Blank), at, at, {});
    if (!pushed) return unexpected(verdict_record_error(pushed.error()));
  }
  const std::size_t width = group.headings.size();
  std::vector<std::string_view> line;
  line.reserve(width + 1);

  line.assign({std::string_view("GROUP"), std::string_view(group.code)});
  QDL_TRY_OK(write_and_register(builder, text::BuiltRowKind::Group, line, spans));

  line.assign(1, "HEADING");
  for (const std::string& h : group.headings) line.emplace_back(h);
  QDL_TRY_OK(write_and_register(builder, text::BuiltRowKind::Heading, line, spans));

  QDL_TRY_OK(write_and_register(builder, text::BuiltRowKind::Unit, tagged_row("UNIT", group.units, width, ""), spans));
  // A TYPE the group holds is written as it stands, blank included (a blank
  // the caller gave is its own); only a TYPE the list lacks is "X".
  line.assign(1, "TYPE");
  for (std::size_t i = 0; i < width; ++i)
    line.emplace_back(i < group.types.size() ? std::string_view(group.types[i]) : std::string_view("X"));
  return write_and_register(builder, text::BuiltRowKind::Type, line, spans);
}

Expected<Ok, EmitError> write_document(text::ParsedFileBuilder& builder, const GroupMatrix& group) {
  QDL_TRY_OK(write_group_head(builder, group));
  const DataRows& rows = group.rows;
  // Each DATA line: the tag, quotes and commas around every cell, CR LF.
  builder.text.reserve(builder.text.size() + rows.all_text().size() + 3 * rows.cell_count() + 10 * rows.size());
  builder.reserve_data(rows.size(), rows.cell_count());
  DataLineWriter line(builder);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    line.begin_row();
    for (std::size_t k = 0, n = rows.width(row); k < n; ++k)
      QDL_TRY_OK(line.text_cell(rows.cell(row, k)));
    QDL_TRY_OK(line.end_row());
  }
  QDL_TRY_OK(line.finish());
  builder.group_written = true;
  return Ok{};
}

// ---------------------------------------------------------------------------
// DataLineWriter

DataLineWriter::DataLineWriter(text::ParsedFileBuilder& builder)
    : builder_(&builder), run_(nullptr), indexed_(builder.index_data) {
  grow(256);
  std::memcpy(line_.get(), "\"DATA\",\"", kLead);
}

DataLineWriter::DataLineWriter(DataLineRun& run) : builder_(nullptr), run_(&run), indexed_(run.indexed) {
  grow(256);
  std::memcpy(line_.get(), "\"DATA\",\"", kLead);
}

DataLineWriter::~DataLineWriter() = default;

void DataLineWriter::grow(std::size_t n) {
  const std::size_t need = size_ + n + kSlack;
  const std::size_t cap = std::max(need, 2 * cap_);
  auto fresh = std::make_unique_for_overwrite<char[]>(cap);
  if (line_) std::memcpy(fresh.get(), line_.get(), size_);
  line_ = std::move(fresh);
  cap_ = cap;
}

namespace {

// Whether a word holds a quote, CR or LF: a byte equal to one of them makes
// a zero byte in the XOR, which the borrow trick finds exactly.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline bool zero_byte(std::uint64_t x) { return ((x - kOnes) & ~x & (kOnes << 7)) != 0; }
inline bool special_byte(std::uint64_t w) {
  return zero_byte(w ^ (kOnes * '"')) || zero_byte(w ^ (kOnes * '\r')) || zero_byte(w ^ (kOnes * '\n'));
}
template <class Word>
inline std::uint64_t load_word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

bool DataLineWriter::needs_care(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  // Short texts in two overlapping loads that stay within them, as copy_bytes copies them.
  if (n < 4) {
    for (std::size_t k = 0; k < n; ++k)
      if (p[k] == '"' || p[k] == '\r' || p[k] == '\n') return true;
    return false;
  }
  if (n < 8) return special_byte(load_word<std::uint32_t>(p) | load_word<std::uint32_t>(p + n - 4) << 32);
  if (n <= 16) return special_byte(load_word<std::uint64_t>(p)) || special_byte(load_word<std::uint64_t>(p + n - 8));
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  const auto hit = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_movemask_epi8(
               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, lf))) != 0;
  };
  for (std::size_t k = 0; k + 16 < n; k += 16)
    if (hit(p + k)) return true;
  return hit(p + n - 16);
#else
  for (std::size_t k = 0; k + 8 < n; k += 8)
    if (special_byte(load_word<std::uint64_t>(p + k))) return true;
  return special_byte(load_word<std::uint64_t>(p + n - 8));
#endif
}

Expected<Ok, EmitError> DataLineWriter::careful_cell(std::string_view text) {
  if (detail::has_line_break(text)) return unexpected(EmitError::embedded_newline("DATA", cells_ + 1));
  // Every quote doubled.
  const auto quotes = std::size_t(std::count(text.begin(), text.end(), '"'));
  char* out = room(text.size() + quotes);
  for (const char c : text) {
    *out++ = c;
    if (c == '"') *out++ = '"';
  }
  commit(out);
  if (indexed_ && quotes != 0) escaped_.push_back(std::uint32_t(cells_));
  close_cell();
  return Ok{};
}

void DataLineWriter::grow_ends() {
  const std::size_t more = 2 * ends_capacity_ + 16;
  auto fresh = std::make_unique_for_overwrite<std::uint32_t[]>(more);
  if (cells_ != 0) std::memcpy(fresh.get(), ends_.get(), cells_ * sizeof(std::uint32_t));
  ends_ = std::move(fresh);
  ends_capacity_ = more;
}

void DataLineWriter::file_cells(text::DataLineBatch& batch, std::size_t start) {
  text::CellTable& cells = batch.cells;
  const std::size_t first = cells.size(), n = cells_;
  if (cells.spare() < n) cells.reserve(std::max(first + n, 2 * first));
  const text::CellTable::Room room = cells.room();
  std::uint32_t* __restrict const starts = room.starts;
  text::CellTable::SizeByte* __restrict const sizes = room.sizes;
  const std::uint32_t* __restrict const ends = ends_.get();
  const auto moved = std::uint32_t(start);
  bool long_cell = false;
  // Each cell starts 3 bytes after the one before ends.
  const auto file = [&](std::size_t k, std::uint32_t from) {
    const std::uint32_t size = ends[k] - from;
    starts[k] = moved + from;
    sizes[k] = text::CellTable::size_byte(size);
    long_cell |= size >= text::CellTable::kLongCell;
  };
  if (n != 0) file(0, kLead);
  for (std::size_t k = 1; k < n; ++k) file(k, ends[k - 1] + 3);
  cells.commit(n);
  if (long_cell || !escaped_.empty()) [[unlikely]]
    file_rare_cells(batch, first, moved);
}

void DataLineWriter::file_rare_cells(text::DataLineBatch& batch, std::size_t first, std::uint32_t moved) {
  text::CellTable& cells = batch.cells;
  auto escaped = escaped_.begin();
  std::uint32_t from = kLead;
  for (std::size_t k = 0; k < cells_; from = ends_[k] + 3, ++k) {
    const std::uint32_t end = ends_[k];
    if (escaped != escaped_.end() && *escaped == k) {
      // Empty until the document is finished, which files its unescaped copy.
      cells.set(first + k, text::Span{0, 0});
      batch.escaped.push_back({std::uint32_t(first + k), {moved + from, moved + end, true}});
      ++escaped;
    } else if (end - from >= text::CellTable::kLongCell) {
      cells.note_long(first + k, moved + end);
    }
  }
}

Expected<Ok, EmitError> DataLineWriter::end_row() {
  // The last cell's separator and opening quote give way to the line's end.
  const std::size_t length = size_ - 2;
  char* const line = line_.get();
  line[length] = '\r';
  line[length + 1] = '\n';
  std::string& text = run_ != nullptr ? run_->lines.text : builder_->text;
  const std::size_t start = text.size();
  // A run's offsets are checked when it is appended to the document.
  if (run_ == nullptr && start + length > text::kMaxTextBytes)
    return unexpected(verdict_record_error(text::ParseError{text::ParseErrc::TooLarge, {}}));
  text.append(line, length + 2);
  // A line without cells ended inside the tag's lead: it is the next line's too.
  if (length < kLead) std::memcpy(line + length, ",\"", 2);
  if (run_ == nullptr && !indexed_) return Ok{};
  text::DataLineBatch& batch = run_ != nullptr ? run_->lines : unfiled_;
  if (indexed_) file_cells(batch, start);
  batch.lines.push_back({offset32(start), offset32(start + length), std::uint32_t(batch.cells.size())});
  if (run_ == nullptr && batch.lines.size() >= kLinesPerFiling) return finish();
  return Ok{};
}

Expected<Ok, EmitError> DataLineWriter::finish() {
  if (run_ != nullptr || unfiled_.lines.empty()) return Ok{};
  auto filed = builder_->file_data_lines(unfiled_, 0);
  unfiled_.clear();
  if (!filed) return unexpected(verdict_record_error(filed.error()));
  return Ok{};
}

void DataLineRun::reset(bool indexed_cells, std::size_t rows, std::size_t bytes, std::size_t cells) {
  indexed = indexed_cells;
  lines.clear();
  lines.text.reserve(bytes);
  lines.lines.reserve(rows);
  if (indexed) lines.cells.reserve(cells);
}

Expected<Ok, EmitError> append_data_lines(text::ParsedFileBuilder& builder, const DataLineRun& run) {
  auto appended = builder.append_data_lines(run.lines);
  if (!appended) return unexpected(verdict_record_error(appended.error()));
  return Ok{};
}

}  // namespace qdl::write
