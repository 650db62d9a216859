// Stage 1 of the parser: records and fields of raw bytes, and the single-line
// field functions. Reads no files and allocates only the caller's vectors.
#include <cstring>

#include "text/parser.hpp"
#include "unicode/unicode.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qdl::text {
namespace {

inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = a + b;
  return r < a ? 0xFFFFFFFFu : r;
}

constexpr std::string_view kQuotedTags[] = {"\"GROUP\"", "\"HEADING\"", "\"UNIT\"", "\"TYPE\"", "\"DATA\""};

}  // namespace

// ---- RecordScanner -------------------------------------------------------------

void RecordScanner::load_block(std::size_t block) {
  block_ = block;
  const std::size_t base = block * 64;
  const char* p = input_.data() + base;
  const std::size_t avail = input_.size() - base;
  BlockMasks m;
#if defined(__SSE2__)
  if (avail >= 64) {
    // Fast path: four 16-byte compares per delimiter.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (int i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const int shift = 16 * i;
      m.quote |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)))) << shift;
      m.comma |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, comma)))) << shift;
      m.line_break |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(
                          _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)))))
                      << shift;
    }
    masks_ = m;
    return;
  }
#endif
  const std::size_t count = avail < 64 ? avail : 64;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t bit = std::uint64_t(1) << i;
    if (p[i] == '"') m.quote |= bit;
    else if (p[i] == ',') m.comma |= bit;
    else if (p[i] == '\r' || p[i] == '\n') m.line_break |= bit;
  }
  masks_ = m;
}

[[gnu::always_inline]] inline std::size_t RecordScanner::next_in_quotes(std::size_t pos) {
  const std::size_t n = input_.size();
  while (pos < n) {
    const std::size_t block = pos >> 6;
    if (block != block_) load_block(block);
    const std::uint64_t m = (masks_.quote | masks_.line_break) & (~std::uint64_t(0) << (pos & 63));
    if (m) return (block << 6) + std::size_t(__builtin_ctzll(m));
    pos = (block + 1) << 6;
  }
  return n;
}

[[gnu::always_inline]] inline std::size_t RecordScanner::next_delimiter(std::size_t pos) {
  const std::size_t n = input_.size();
  while (pos < n) {
    const std::size_t block = pos >> 6;
    if (block != block_) load_block(block);
    const std::uint64_t m = (masks_.comma | masks_.line_break) & (~std::uint64_t(0) << (pos & 63));
    if (m) return (block << 6) + std::size_t(__builtin_ctzll(m));
    pos = (block + 1) << 6;
  }
  return n;
}

bool RecordScanner::tag_follows(std::size_t pos) const {
  if (pos >= input_.size() || input_[pos] != '"') return false;
  const std::string_view rest = input_.substr(pos);
  for (std::string_view tag : kQuotedTags)
    if (rest.starts_with(tag)) return true;
  return false;
}

std::optional<RawRecord> RecordScanner::next(std::vector<FieldSpan>* fields) {
  if (fields) fields->clear();
  const std::size_t n = input_.size();
  if (offset_ >= n) return std::nullopt;
  const char* s = input_.data();
  const std::size_t rstart = offset_;
  std::uint32_t extra_lines = 0;
  auto emit = [&](std::size_t a, std::size_t b, bool escaped) {
    if (fields) fields->push_back({std::uint32_t(a - rstart), std::uint32_t(b - rstart), escaped});
  };

  std::size_t end = n;  // n: the record runs to the end of the input
  std::size_t p = rstart;
  while (p < n) {
    // At a field start.
    const char c = s[p];
    if (c == '\r' || c == '\n') {
      end = p;
      break;
    }
    std::size_t field_end;  // where the field's unquoted tail is scanned from
    if (c == '"') {
      std::size_t q = p + 1;
      bool escaped = false;
      std::size_t k;
      for (;;) {
        k = next_in_quotes(q);
        if (k >= n) break;  // an open quote runs to the end of the input
        if (s[k] == '"') {
          if (k + 1 < n && s[k + 1] == '"') {
            escaped = true;
            q = k + 2;
            continue;
          }
          break;  // the closing quote
        }
        // A line break inside quotes: a quoted row tag on the next line means the
        // quote was never closed, so the record ends here.
        const std::size_t after = (s[k] == '\r' && k + 1 < n && s[k + 1] == '\n') ? k + 2 : k + 1;
        if (tag_follows(after)) break;
        extra_lines = saturating_add(extra_lines, 1);
        q = after;
      }
      if (k >= n) {
        emit(p + 1, n, escaped);
        break;
      }
      if (s[k] != '"') {  // ended at the line break before a row tag
        emit(p + 1, k, escaped);
        end = k;
        break;
      }
      emit(p + 1, k, escaped);
      // Fast path: the closing quote is followed by the comma or the line end.
      if (k + 1 < n && s[k + 1] == ',') {
        p = k + 2;
        continue;
      }
      field_end = k + 1;
    } else {
      field_end = p;
    }
    // Up to the next comma or line end; a quote here is ordinary data.
    const std::size_t t = next_delimiter(field_end);
    if (c != '"') emit(p, t, false);
    if (t >= n) break;
    if (s[t] != ',') {
      end = t;
      break;
    }
    p = t + 1;
  }

  RawRecord rec;
  rec.line = line_;
  rec.start = rstart;
  rec.end = end;
  if (end >= n) {
    rec.end = n;
    rec.next = n;
    rec.line_end = LineEnd::EndOfInput;
  } else if (s[end] == '\n') {
    rec.next = end + 1;
    rec.line_end = LineEnd::Lf;
  } else if (end + 1 < n && s[end + 1] == '\n') {
    rec.next = end + 2;
    rec.line_end = LineEnd::CrLf;
  } else {
    rec.next = end + 1;
    rec.line_end = LineEnd::Cr;
  }
  offset_ = rec.next;
  line_ = saturating_add(line_, saturating_add(1, extra_lines));
  return rec;
}

std::optional<RawRecord> next_record(RecordCursor& cursor) {
  if (cursor.finished) return std::nullopt;
  auto rec = cursor.scanner.next();
  if (!rec) cursor.finished = true;
  return rec;
}

// ---- Single-line field functions ---------------------------------------------

void scan_field_spans(std::string_view line, std::vector<FieldSpan>& spans) {
  spans.clear();
  const char* s = line.data();
  const std::size_t n = line.size();
  std::size_t p = 0;
  while (p < n) {
    if (s[p] == '"') {
      std::size_t q = p + 1;
      bool escaped = false;
      std::size_t close = n;
      while (q < n) {
        const void* hit = std::memchr(s + q, '"', n - q);
        if (!hit) break;
        const std::size_t k = std::size_t(static_cast<const char*>(hit) - s);
        if (k + 1 < n && s[k + 1] == '"') {
          escaped = true;
          q = k + 2;
          continue;
        }
        close = k;
        break;
      }
      spans.push_back({std::uint32_t(p + 1), std::uint32_t(close), escaped});
      if (close >= n) return;
      const void* comma = std::memchr(s + close + 1, ',', n - close - 1);
      if (!comma) return;
      p = std::size_t(static_cast<const char*>(comma) - s) + 1;
    } else {
      const void* comma = std::memchr(s + p, ',', n - p);
      const std::size_t k = comma ? std::size_t(static_cast<const char*>(comma) - s) : n;
      spans.push_back({std::uint32_t(p), std::uint32_t(k), false});
      if (!comma) return;
      p = k + 1;
    }
  }
}

std::string unescape_doubled_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t k = text.find("\"\"", i);
    if (k == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, k + 1 - i));
    i = k + 2;
  }
  return out;
}

std::string unquote_field(std::string_view line, FieldSpan span) {
  std::string_view raw = line.substr(span.start, span.end - span.start);
  return span.escaped ? unescape_doubled_quotes(raw) : std::string(raw);
}

std::vector<std::string> split_line_fields(std::string_view line) {
  std::vector<FieldSpan> spans;
  scan_field_spans(line, spans);
  std::vector<std::string> out;
  out.reserve(spans.size());
  for (const FieldSpan& f : spans) out.push_back(unquote_field(line, f));
  return out;
}

std::vector<std::string> record_fields_after_tag(std::string_view line, std::span<const FieldSpan> spans) {
  std::vector<std::string> out;
  if (spans.size() < 2) return out;
  out.reserve(spans.size() - 1);
  for (std::size_t i = 1; i < spans.size(); ++i) out.push_back(unquote_field(line, spans[i]));
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> field_char_span(std::string_view line, std::size_t n) {
  std::vector<FieldSpan> spans;
  scan_field_spans(line, spans);
  if (n + 1 >= spans.size()) return std::nullopt;
  const FieldSpan f = spans[n + 1];
  const auto start = std::uint32_t(unicode::count_chars(line.substr(0, f.start)));
  const auto len = std::uint32_t(unicode::count_chars(line.substr(f.start, f.end - f.start)));
  return std::pair{start, start + len};
}

std::string_view row_tag(std::string_view record) {
  const std::size_t n = record.size();
  std::size_t i = 0;
  bool have_section = false;
  std::string_view section;
  while (i < n) {
    const char c = record[i];
    if (c == ',') break;
    if (c != '"') {
      ++i;
      continue;
    }
    const std::size_t start = i + 1;
    std::size_t j = start;
    for (;;) {
      const std::size_t k = record.find('"', j);
      if (k == std::string_view::npos) return record.substr(start);  // unterminated: to the end
      if (k + 1 < n && record[k + 1] == '"') {
        j = k + 2;
        continue;
      }
      section = record.substr(start, k - start);
      have_section = true;
      i = k + 1;
      break;
    }
  }
  return have_section ? section : record.substr(0, i);
}

}  // namespace qdl::text
