// The document builder: files emitted lines with the parser's rules.
#include "text/builder.hpp"

#include <algorithm>
#include <cstring>

#include "common/fault.hpp"
#include "unicode/unicode.hpp"

namespace qdl::text {

// Turns lines a writer has already emitted into a ParsedFile holding spans into the text. Each
// pushed line advances the line and record counters and is filed under the group whose GROUP line
// came last, so GROUP must precede the rows it owns. Header values are copied at once, while DATA
// cells stay offsets, and those with doubled quotes wait in a fixup list. Finishing checks the
// UTF-8, appends the unescaped copies behind the emitted text, points the waiting cells at them
// and moves everything out of the builder.
struct BuilderAccess {
  static Expected<BuiltFile, ParseError> finish(ParsedFileBuilder& b);
};

namespace {

// Header fields and group codes are copied into strings as they are pushed, so their UTF-8 is
// checked here; DATA cells are covered by the check of the whole text in finish.
Expected<std::string, ParseError> built_field_text(const std::string& text, FieldSpan f) {
  std::string_view raw = std::string_view(text).substr(f.start, f.end - f.start);
  if (!unicode::is_valid_utf8(raw)) return unexpected(ParseError{ParseErrc::NotUtf8, {}});
  return f.escaped ? unescape_doubled_quotes(raw) : std::string(raw);
}

Expected<std::vector<std::string>, ParseError> built_field_texts(const std::string& text,
                                                                  std::span<const FieldSpan> fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const FieldSpan& f : fields) {
    QDL_TRY(t, built_field_text(text, f));
    out.push_back(std::move(t));
  }
  return out;
}

// A CR LF pair counts once, at its LF, and a lone CR or LF counts once too: "a\r\nb\rc" gives 2.
std::uint32_t count_line_breaks(std::string_view s) {
  // Fast path: a writer's line holds no line break at all.
  if (std::memchr(s.data(), '\n', s.size()) == nullptr && std::memchr(s.data(), '\r', s.size()) == nullptr) return 0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') ++count;
    else if (s[i] == '\r' && !(i + 1 < s.size() && s[i + 1] == '\n')) ++count;
  }
  return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(count);
}

// Unsigned overflow wraps to a sum below either operand, which is how it is detected; a counter at
// its maximum then stays there instead of restarting at 0.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = a + b;
  return r < a ? 0xFFFFFFFFu : r;
}

}  // namespace

Expected<Ok, ParseError> ParsedFileBuilder::push_line(std::uint8_t kind, std::uint64_t start, std::uint64_t end,
                                                      std::span<const FieldSpan> fields, bool may_break) {
  // This comes before the assertion and the narrowing casts below, so every offset filed from here
  // on fits in 32 bits.
  if (end > kMaxTextBytes) return unexpected(ParseError{ParseErrc::TooLarge, {}});
  QDL_ASSERT(start <= end && end <= text.size());
  // A skipped DATA line moves neither counter and leaves no record.
  if (!index_data && kind == std::uint8_t(BuiltRowKind::Data)) return Ok{};
  const std::string_view line = std::string_view(text).substr(start, end - start);
  const std::uint32_t line_no = saturating_add(line_counter_, 1);
  // Breaks inside quoted fields take up lines of their own. With the counter at 4, a line holding
  // one break is numbered 5 and leaves the counter at 6, so the next line is 7.
  line_counter_ = may_break ? saturating_add(line_no, count_line_breaks(line)) : line_no;
  record_counter_ = saturating_add(record_counter_, 1);
  records_.push_back({line_no, std::uint32_t(start), std::uint32_t(end), true});

  switch (static_cast<BuiltRowKind>(kind)) {
    case BuiltRowKind::Group: {
      std::string code;
      // A GROUP line without fields is filed under an empty code.
      if (!fields.empty()) {
        QDL_TRY(t, built_field_text(text, fields[0]));
        code = std::move(t);
      }
      // Every GROUP line gets an occurrence record, whereas group_order_ takes a code only the
      // first time it is seen.
      group_records_.push_back({code, start, line_no});
      auto it = groups_.find(code);
      if (it == groups_.end()) {
        group_order_.push_back(code);
        it = groups_.emplace(code, ParsedGroup{}).first;
        it->second.code = std::move(code);
        it->second.group_offset = start;
        it->second.group_line = line_no;
      } else {
        begin_repeated_block(it->second, line_no);
      }
      // A std::map keeps its elements in place when others are inserted, so this pointer stays
      // good while later groups are added.
      current_ = &it->second;
      return Ok{};
    }
    case BuiltRowKind::Heading:
    case BuiltRowKind::Unit:
    case BuiltRowKind::Type: {
      // The values are decoded before the group test, so a header row that is not UTF-8 fails even
      // when no GROUP line came before it.
      QDL_TRY(values, built_field_texts(text, fields));
      if (!current_) return Ok{};
      const HeaderRow which = kind == std::uint8_t(BuiltRowKind::Heading) ? HeaderRow::Heading
                              : kind == std::uint8_t(BuiltRowKind::Unit)  ? HeaderRow::Unit
                                                                          : HeaderRow::Type;
      file_header_row(*current_, which, std::move(values), line_no);
      return Ok{};
    }
    case BuiltRowKind::Data: {
      if (!current_) return Ok{};
      // Checked before the cell count is narrowed to the 32-bit index that rows and fixups store.
      if (current_->cells.size() > kMaxTextBytes) return unexpected(ParseError{ParseErrc::TooLarge, {}});
      CellTable& cells = current_->cells;
      const auto first_cell = std::uint32_t(cells.size());
      // The row's cells filed in one run; an escaped cell gets its unescaped
      // copy when the file is finished.
      if (cells.spare() < fields.size()) cells.reserve(std::max(cells.size() + fields.size(), 2 * cells.size()));
      const CellTable::Room room = cells.room();
      for (std::size_t k = 0; k < fields.size(); ++k) {
        const FieldSpan& f = fields[k];
        const std::size_t index = first_cell + k;
        if (f.escaped) {
          // The fixup names its group by code and its cell by index, neither of which changes as
          // the cell table grows. The empty cell written below keeps the row's cell positions
          // intact until then.
          fixups_.push_back({current_->code, std::uint32_t(index), f});
          room.starts[k] = 0;
          room.sizes[k] = CellTable::size_byte(0);
          continue;
        }
        const std::uint32_t size = f.end - f.start;
        room.starts[k] = f.start;
        room.sizes[k] = CellTable::size_byte(size);
        if (size >= CellTable::kLongCell) [[unlikely]]
          cells.note_long(index, f.end);
      }
      // The cells were written straight into spare room and join the table only here, after
      // first_cell was taken as the row's start.
      cells.commit(fields.size());
      current_->rows.push_back({line_no, first_cell, std::uint32_t(fields.size())});
      return Ok{};
    }
    default:
      return Ok{};
  }
}

Expected<Ok, ParseError> ParsedFileBuilder::file_data_lines(const DataLineBatch& batch, std::uint64_t offset) {
  if (batch.lines.empty()) return Ok{};
  // The sum is made in 64 bits, so a large offset cannot wrap past the limit check.
  if (offset + batch.lines.back().end > kMaxTextBytes) return unexpected(ParseError{ParseErrc::TooLarge, {}});
  QDL_ASSERT(offset + batch.lines.back().end <= text.size());
  if (!index_data) return Ok{};
  if (current_ && current_->cells.size() > kMaxTextBytes) return unexpected(ParseError{ParseErrc::TooLarge, {}});
  const auto moved = std::uint32_t(offset);
  const auto first_cell = current_ ? std::uint32_t(current_->cells.size()) : 0u;
  std::uint32_t line_start_cell = 0;
  for (const DataLineBatch::Line& line : batch.lines) {
    line_counter_ = saturating_add(line_counter_, 1);
    record_counter_ = saturating_add(record_counter_, 1);
    records_.push_back({line_counter_, moved + line.start, moved + line.end, true});
    if (!current_) continue;
    // cells_end is a running total within the batch. With first_cell 10 and lines ending at 3 and
    // 5, the rows are 3 cells from 10 and 2 cells from 13.
    current_->rows.push_back({line_counter_, first_cell + line_start_cell, line.cells_end - line_start_cell});
    line_start_cell = line.cells_end;
  }
  if (!current_) return Ok{};
  current_->cells.append_moved(batch.cells, moved);
  // Both parts of a fixup are rebased: the cell index by the group's cell count before the append,
  // the raw span by the batch's place in the text.
  for (const DataLineBatch::Escaped& e : batch.escaped)
    fixups_.push_back({current_->code, first_cell + e.cell, FieldSpan{moved + e.raw.start, moved + e.raw.end, true}});
  return Ok{};
}

Expected<Ok, ParseError> ParsedFileBuilder::append_data_lines(const DataLineBatch& batch) {
  if (batch.lines.empty()) return Ok{};
  // Taken before the append, since the batch's offsets count from where its own text begins.
  const std::uint64_t base = text.size();
  // The last line ends before its CR LF, the batch's last two bytes (its
  // offsets may have lost their high bits in a text past 4 GiB).
  if (base + batch.text.size() > kMaxTextBytes + 2) return unexpected(ParseError{ParseErrc::TooLarge, {}});
  text.append(batch.text);
  return file_data_lines(batch, base);
}

void ParsedFileBuilder::reserve_data(std::size_t rows, std::size_t cells) {
  if (!index_data || current_ == nullptr) return;
  // Geometric growth still: a document of many groups is not copied per group.
  const auto room_for = [](auto& list, std::size_t more) {
    if (list.capacity() - list.size() < more) list.reserve(std::max(list.size() + more, 2 * list.capacity()));
  };
  room_for(records_, rows);
  room_for(current_->rows, rows);
  if (current_->cells.spare() < cells)
    current_->cells.reserve(std::max(current_->cells.size() + cells, 2 * current_->cells.capacity()));
}

Expected<BuiltFile, ParseError> BuilderAccess::finish(ParsedFileBuilder& b) {
  if (b.group_order_.empty()) return unexpected(ParseError{ParseErrc::NotAgs4, "no GROUP rows found"});
  // One reading of the text: its ASCII prefix, then UTF-8 from there.
  const std::size_t ascii = unicode::ascii_prefix_length(b.text);
  if (!unicode::is_valid_utf8(std::string_view(b.text).substr(ascii)))
    return unexpected(ParseError{ParseErrc::NotUtf8, {}});
  const std::uint64_t emitted = b.text.size();
  // The unescaped copies go after the emitted text. With room for all of
  // them made at once, each is unescaped from the text straight onto its end
  // (the text never moves meanwhile), and none can pass the limit.
  std::uint64_t raw_bytes = 0;
  // Unescaping only shortens a field, so the raw lengths bound the space the copies need.
  for (const auto& fix : b.fixups_) raw_bytes += fix.raw.end - fix.raw.start;
  const bool room = emitted + raw_bytes <= kMaxTextBytes;
  if (room) b.text.reserve(emitted + raw_bytes);
  ParsedGroup* group = nullptr;  // of the fixup before, which is mostly this one's
  const std::string* code = nullptr;
  for (const auto& fix : b.fixups_) {
    if (code == nullptr || fix.code != *code) {
      auto it = b.groups_.find(fix.code);
      if (it == b.groups_.end()) fault("a fixup names the group that recorded it");
      group = &it->second;
      code = &fix.code;
    }
    if (fix.cell >= group->cells.size()) fault("a fixup names a cell of its group");
    const std::string_view raw = std::string_view(b.text).substr(fix.raw.start, fix.raw.end - fix.raw.start);
    const std::uint64_t at = b.text.size();
    if (room) {
      append_unescaped(b.text, raw);
    } else {
      // The copy is made apart because raw views b.text, and appending may move that buffer. When
      // the raw total is over the limit the actual copies may still fit, so each is measured.
      std::string copy = unescape_doubled_quotes(raw);
      if (at + copy.size() > kMaxTextBytes) return unexpected(ParseError{ParseErrc::TooLarge, {}});
      b.text += copy;
    }
    group->cells.set(fix.cell, Span{std::uint32_t(at), std::uint32_t(b.text.size())});
  }
  BuiltFile out;
  ParsedFile& f = out.file;
  f.text = std::make_shared<const std::string>(std::move(b.text));
  // Each group shares ownership of the text its cell spans point into.
  for (auto& [code, group] : b.groups_) group.text = f.text;
  f.groups = std::move(b.groups_);
  f.group_order = std::move(b.group_order_);
  f.group_records = std::move(b.group_records_);
  f.records = std::move(b.records_);
  // The emitted length leaves out the unescaped copies that now follow it in the text.
  f.input_len = emitted;
  f.record_count = b.record_counter_;
  f.had_bom = false;
  f.text_is_source = true;
  out.emitted_len = emitted;
  out.ascii_len = ascii;
  return out;
}

// The builder's containers are moved from, so it must not be used for another document afterwards.
Expected<BuiltFile, ParseError> finish_built_file(ParsedFileBuilder&& builder) {
  return BuilderAccess::finish(builder);
}

}  // namespace qdl::text
