// UTF-8 read with replacement: the count of the lines that do not decode, the
// whole-input decode, and the way back from decoded offsets to the source's.
#include "text/lossy_utf8.hpp"

#include <algorithm>

#include "common/huge_pages.hpp"
#include "unicode/unicode.hpp"

namespace qdl::text::detail {
namespace {

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends `raw` to `out`, each ill-formed subpart replaced by U+FFFD; `out`
// begins at decoded offset `at`, where `growth` places what it notes. Each
// run of characters that decode is appended whole.
void append_replacing(std::string& out, std::string_view raw, std::uint64_t at, Growth& growth) {
  const std::uint64_t base = at - out.size();
  std::size_t run = 0, i = 0;  // the run of characters that decode starts at `run`
  while (i < raw.size()) {
    i += unicode::ascii_prefix_length(raw.substr(i));
    while (i < raw.size() && static_cast<unsigned char>(raw[i]) >= 0x80) {
      const unicode::Decoded d = unicode::decode_at(raw, i);
      if (!d.valid) {
        out.append(raw.substr(run, i - run));
        growth.add(base + out.size(), unsigned(kReplacement.size()) - d.len);
        out.append(kReplacement);
        run = i + d.len;
      }
      i += d.len;
    }
  }
  out.append(raw.substr(run));
}

// The bytes that decoding `raw` with replacement adds.
std::size_t replacement_growth(std::string_view raw) {
  std::size_t grown = 0;
  for (std::size_t i = 0; i < raw.size();) {
    i += unicode::valid_prefix_length(raw.substr(i));
    if (i == raw.size()) break;
    const unsigned len = unicode::decode_at(raw, i).len;
    grown += kReplacement.size() - len;
    i += len;
  }
  return grown;
}

// Where a step of `text` that starts at `from` ends: `step` bytes on, or
// more, up to the next byte that starts a character or an ill-formed subpart
// (any byte but 0x80..0xBF), or the end.
std::size_t step_end(std::string_view text, std::size_t from, std::size_t step) {
  std::size_t end = std::min(text.size(), from + step);
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end;
}

// Source bytes that a text decoded where it lies has covered before they
// were read, taken out first: oldest first, the bytes read dropped now and then.
class Carried {
 public:
  std::string_view bytes() const { return std::string_view(bytes_).substr(front_); }
  void push(std::string_view more) {
    if (front_ > bytes_.size() / 2) {
      bytes_.erase(0, front_);
      front_ = 0;
    }
    bytes_.append(more);
  }
  void pop(std::size_t n) { front_ += n; }
  void reserve(std::size_t n) { bytes_.reserve(n); }

 private:
  std::string bytes_;
  std::size_t front_ = 0;
};

// decode_replacing_in_place where the decoded text outgrows the buffer: the
// text decoded so far (`written` bytes, then `decoded`), then the source not
// read yet (`carried`, then `rest`, still in place at the buffer's end) go to
// a buffer of their exact size and the room the reader leaves, a huge page at
// a time, each page of the old buffer given back once it is read: the two are
// never held whole together. (Freed at once, the old one would stay with the
// allocator a while, beside the new one.)
[[gnu::noinline]] void move_to_larger_buffer(std::string& text, std::size_t written, std::string_view decoded,
                                             std::string_view carried, std::string_view rest, Growth& growth) {
  const std::size_t size = written + decoded.size() + carried.size() + replacement_growth(carried) + rest.size() +
                           replacement_growth(rest);
  std::string larger;
  larger.reserve(size + size / 16 + 64);
  const char* const old = text.data();
  std::size_t released = 1;  // the old buffer's bytes given back (see below)
  const auto give_back_to = [&](const char* read_to) {
    const std::size_t upto = std::size_t(read_to - old) & ~(kHugePageBytes - 1);
    if (upto > released) release_pages(const_cast<char*>(old) + released, upto - released);
    released = std::max(released, upto);
  };
  for (std::size_t at = 0; at < written; at += kHugePageBytes) {
    larger.append(old + at, std::min(kHugePageBytes, written - at));
    give_back_to(old + std::min(written, at + kHugePageBytes));
  }
  larger.append(decoded);
  append_replacing(larger, carried, larger.size(), growth);
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t end = step_end(rest, at, kHugePageBytes);
    append_replacing(larger, rest.substr(at, end - at), larger.size(), growth);
    give_back_to(rest.data() + end);
    at = end;
  }
  // The first page is kept: freeing a block writes into its start, which would
  // fault in a whole huge page again.
  release_pages(const_cast<char*>(old) + 1, text.capacity() - 1);
  text = std::move(larger);
}

}  // namespace

bool undecodable_lines_exceed(std::string_view input, std::size_t from, std::size_t to, std::size_t budget) {
  std::size_t counted = 0;
  std::size_t lowest = 0;  // where the next line to count may start
  std::size_t at = from;
  while (at < to) {
    std::size_t start = at, end = at;
    while (start > lowest && !is_line_break(input[start - 1])) --start;
    while (end < input.size() && !is_line_break(input[end])) ++end;
    counted += end - start;
    if (counted > budget) return true;
    // The rest of the line is counted already: on from its line break.
    lowest = end;
    if (end >= to) break;
    at = end + unicode::valid_prefix_length(input.substr(end, to - end));
  }
  return false;
}

std::uint32_t line_of(std::string_view text, std::size_t at) {
  // Without branches, which the compiler makes wide: each LF, and each CR
  // that no LF follows (`at` is below the text's size, so text[i + 1] is in it).
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::uint64_t breaks = 0;
  for (std::size_t i = 0; i < at; ++i)
    breaks += unsigned(p[i] == '\n') | (unsigned(p[i] == '\r') & unsigned(p[i + 1] != '\n'));
  return breaks >= UINT32_MAX ? UINT32_MAX : std::uint32_t(breaks + 1);
}

void Growth::add(std::uint64_t at, unsigned added) {
  if (added == 0) return;
  std::uint64_t v = (at - last_) << 1 | (added - 1);
  last_ = at;
  constexpr std::size_t kLongestEntry = 10;
  if (blocks_.empty() || blocks_.back().size() + kLongestEntry > kBlockBytes) {
    blocks_.emplace_back();
    blocks_.back().reserve(kBlockBytes);
  }
  std::string& block = blocks_.back();
  while (v >= 0x80) {
    block.push_back(char((v & 0x7F) | 0x80));
    v >>= 7;
  }
  block.push_back(char(v));
}

bool Growth::Reader::next() {
  while (block_ < blocks_.size() && read_ == blocks_[block_].size()) {
    ++block_;
    read_ = 0;
  }
  if (block_ == blocks_.size()) return false;
  const std::string& block = blocks_[block_];
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(block[read_++]);
    v |= std::uint64_t(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  at_ += v >> 1;
  added_ = (v & 1) + 1;
  pending_ = true;
  return true;
}

std::uint64_t Growth::Reader::source_offset(std::uint64_t decoded) {
  while ((pending_ || next()) && at_ < decoded) {
    grown_ += added_;
    pending_ = false;
  }
  return decoded - grown_;
}

void decode_replacing_in_place(std::string& text, std::size_t from, Growth& growth) {
  // Forward, a step of source bytes at a time, each decoded apart first. The
  // source bytes that the decoded text covers before they are read (as many
  // as the text has grown) are carried out of it first, and read from there.
  // Steps and carried bytes begin and end where characters do.
  constexpr std::size_t kStep = std::size_t(64) << 10;
  const std::size_t size = text.size();
  Carried carried;      // source bytes [read, kept)
  std::string decoded;  // a step's decoded text
  decoded.reserve(kReplacement.size() * (kStep + 4));
  carried.reserve(std::min(text.capacity() - size, size / 16) + kStep);  // what the text may grow by where it lies
  std::size_t read = from, written = from, kept = from;
  while (read < size) {
    const std::string_view source(text.data(), size);  // in place from `kept` on
    const bool from_carried = read < kept;
    const std::string_view step = from_carried ? carried.bytes().substr(0, step_end(carried.bytes(), 0, kStep))
                                               : source.substr(read, step_end(source, read, kStep) - read);
    decoded.clear();
    append_replacing(decoded, step, written, growth);
    const std::size_t covered = written + decoded.size();
    const std::size_t ahead = std::max(kept, read + step.size());
    if (covered > text.capacity()) {
      const std::string_view left = from_carried ? carried.bytes().substr(step.size()) : std::string_view();
      return move_to_larger_buffer(text, written, decoded, left, source.substr(ahead), growth);
    }
    if (from_carried) carried.pop(step.size());
    kept = ahead;
    if (covered > ahead) {
      kept = step_end(source, std::min(covered, size), 0);
      carried.push(source.substr(ahead, kept - ahead));
    }
    // Where the decoded text has passed the source's end, it is appended.
    const std::size_t here = std::min(decoded.size(), text.size() - written);
    decoded.copy(text.data() + written, here);
    text.append(decoded, here);
    read += step.size();
    written = covered;
  }
}

}  // namespace qdl::text::detail
