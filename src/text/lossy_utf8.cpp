// UTF-8 read with replacement: the count of the lines that do not decode, the
// whole-input decode (where the text lies, or into a buffer of its own), and
// the way back from decoded offsets to the source's.
#include "text/lossy_utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/huge_pages.hpp"
#include "text/model.hpp"
#include "unicode/unicode.hpp"

namespace qdl::text::detail {
namespace {

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr unsigned kReplacementBytes = 3;

// The bytes at `p` (a byte of 128 or above, before `end`) that make one
// character, or one maximal subpart of an ill-formed sequence: the longest
// start of a well-formed sequence there, or the one byte when none starts there.
struct Unit {
  unsigned len;
  bool valid;
};
inline Unit unit_at(const unsigned char* p, const unsigned char* end) {
  const unsigned lead = p[0];
  if (lead < 0xC2 || lead > 0xF4) return {1, false};
  const unsigned tail = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  // The second byte's range narrows after four leads: no overlong form, surrogate or code point past U+10FFFF.
  unsigned lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  unsigned n = 1;
  for (; n <= tail && p + n < end; ++n) {
    if (p[n] < lo || p[n] > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return {n, n == tail + 1};
}

bool is_replacement(const unsigned char* p) { return p[0] == 0xEF && p[1] == 0xBF && p[2] == 0xBD; }

// The character or subpart at `p` (a byte of 128 or above) given to `on`:
// `on.replace(at, len)` where it is ill-formed, else `on.copy(at, n)` for
// its bytes, after `on.kept(at)` where it is a U+FFFD of the source.
// Returns where the next starts.
template <class On>
inline const unsigned char* take_unit(const unsigned char* p, const unsigned char* end, On& on) {
  const Unit u = unit_at(p, end);
  if (!u.valid) {
    on.replace(p, u.len);
  } else {
    if (u.len == kReplacementBytes && is_replacement(p)) on.kept(p);
    on.copy(p, u.len);
  }
  return p + u.len;
}

// Walks [p, end) from the start of a character or subpart, one at a time, up
// to the first that starts at `stop` or past it, and returns where that is:
// `on.copy(at, 1)` for an ASCII byte, take_unit for the others.
template <class On>
const unsigned char* walk_units(const unsigned char* p, const unsigned char* stop, const unsigned char* end, On& on) {
  while (p < stop) {
    if (*p < 0x80) {
      on.copy(p++, 1);
      continue;
    }
    p = take_unit(p, end, on);
  }
  return p;
}

#if defined(__x86_64__) && defined(__SSE2__)
// How eight bytes, each ASCII or a subpart alone, are written: for each set
// of those of 128 or above, the bytes of a vector holding the eight and then
// U+FFFD that make them.
struct Expansion {
  alignas(16) unsigned char take[32];
};
constexpr std::array<Expansion, 256> make_expansions() {
  std::array<Expansion, 256> table{};
  for (unsigned high = 0; high < 256; ++high) {
    unsigned bytes = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (high >> i & 1) {
        for (unsigned char lane : {8, 9, 10}) table[high].take[bytes++] = lane;
      } else {
        table[high].take[bytes++] = static_cast<unsigned char>(i);
      }
    }
  }
  return table;
}
constexpr std::array<Expansion, 256> kExpansions = make_expansions();

// The CPU has what the walk sixteen bytes at a time takes: shuffles and a
// count of bits.
const bool kHaveBlocks = [] {
  __builtin_cpu_init();  // this runs among the static constructors
  return __builtin_cpu_supports("ssse3") != 0 && __builtin_cpu_supports("popcnt") != 0;
}();

// A bit per byte of `v`: whether it is 0xC2..0xF4, which may start a
// sequence (as signed bytes, -62..-12), or 0x80..0xBF, which goes on with one
// (-128..-65).
[[gnu::target("ssse3,popcnt")]] unsigned leads_in(__m128i v) {
  const __m128i above = _mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), below = _mm_cmplt_epi8(v, _mm_set1_epi8(-11));
  return unsigned(_mm_movemask_epi8(_mm_and_si128(above, below)));
}
[[gnu::target("ssse3,popcnt")]] unsigned continuations_in(__m128i v) {
  return unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))));
}

// The first `n` bytes of `v` (up to sixteen), each ASCII or, where `alone`
// has its bit, a subpart alone, written to `out` by two shuffles a half
// (with 56 bytes of room past what they take); returns where they end.
[[gnu::target("ssse3,popcnt")]] char* expand(__m128i v, unsigned n, unsigned alone, char* out) {
  const __m128i replacement = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, char(0xEF), char(0xBF), char(0xBD), 0, 0, 0, 0, 0);
  char* const end = out + n + 2 * std::popcount(alone);
  for (unsigned half = 0; half < 2; ++half) {
    const __m128i bytes = _mm_or_si128(half == 0 ? _mm_move_epi64(v) : _mm_srli_si128(v, 8), replacement);
    const auto* take = reinterpret_cast<const __m128i*>(kExpansions[alone >> 8 * half & 0xFF].take);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bytes, _mm_load_si128(take)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(bytes, _mm_load_si128(take + 1)));
    if (n <= 8) break;
    out += 8 + 2 * std::popcount(alone & 0xFF);
  }
  return end;
}

// How far ahead of the walk the text is fetched: without, its loads wait on memory.
constexpr std::ptrdiff_t kFetchAhead = 1024;

// A step of walk_units over the sixteen bytes `v` at `p`: up to the first
// byte that starts a sequence the next byte goes on with, each byte is ASCII
// or a subpart alone (a Windows-1252 letter, a stray continuation byte):
// `on.alone(v, n, alone)` for the first n bytes, `alone` marking those alone
// among them; then the sequence, by take_unit. Returns where the walk goes on.
template <class On>
[[gnu::target("ssse3,popcnt")]] inline const unsigned char* walk_block(const unsigned char* p, __m128i v,
                                                                       const unsigned char* end, On& on) {
  _mm_prefetch(reinterpret_cast<const char*>(p) + kFetchAhead, _MM_HINT_T0);
  const auto high = unsigned(_mm_movemask_epi8(v));
  const unsigned going = leads_in(v) & continuations_in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)));
  if (going == 0) {
    on.alone(v, 16, high);
    return p + 16;
  }
  const auto n = unsigned(std::countr_zero(going));
  on.alone(v, n, high & ((1u << n) - 1));
  p += n;
  return take_unit(p, end, on);
}

// The walk of walk_units sixteen bytes at a time while twenty remain (a
// block, and a sequence of four from its last byte). A block of ASCII and
// bytes alone takes no branch but the loop's: runs of them are short where
// many bytes do not decode, and a branch taken at random costs more than
// the block.
template <class On>
[[gnu::target("ssse3,popcnt")]] const unsigned char* walk_blocks(const unsigned char* p, const unsigned char* stop,
                                                                 const unsigned char* end, On& walker) {
  constexpr std::ptrdiff_t kReach = 20;
  On on = walker;  // a local, kept in registers: a write through `out` may not change it
  while (p < stop && end - p >= kReach) p = walk_block(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), end, on);
  walker = on;
  return p;
}
#endif

// walk_units, sixteen bytes at a time where the CPU can.
template <class On>
const unsigned char* walk(const unsigned char* p, const unsigned char* stop, const unsigned char* end, On& on) {
#if defined(__x86_64__) && defined(__SSE2__)
  if (kHaveBlocks) p = walk_blocks(p, stop, end, on);
#endif
  return walk_units(p, stop, end, on);
}

// Where a step of the decode starts: its source and decoded offsets, and
// the subparts replaced before it.
struct Step {
  std::size_t source, decoded, replaced;
};

// The first pass, and the look at part of a text: what the text grows by,
// and where a step starts; in `growth` (when given), where the text grows
// other than by two bytes.
class Counting {
 public:
  Counting(const unsigned char* source, Growth* growth) : source_(source), growth_(growth) {}
#if defined(__x86_64__) && defined(__SSE2__)
  [[gnu::target("popcnt")]] void alone(__m128i, unsigned, unsigned alone) {
    const auto count = unsigned(std::popcount(alone));
    grown_ += 2 * count;
    replaced_ += count;
  }
#endif
  void copy(const unsigned char*, unsigned) {}
  void replace(const unsigned char* at, unsigned len) {
    const unsigned added = kReplacementBytes - len;
    if (growth_ && added != 2) growth_->add(std::size_t(at - source_) + grown_, added);
    grown_ += added;
    ++replaced_;
  }
  void kept(const unsigned char* at) {
    if (growth_) growth_->add(std::size_t(at - source_) + grown_, 0);
  }
  // A step starts at `at` (the source's end: where the last one ends).
  Step step_at(const unsigned char* at) const {
    const auto source = std::size_t(at - source_);
    return {source, source + grown_, replaced_};
  }
  std::size_t grown() const { return grown_; }

 private:
  const unsigned char* source_;
  Growth* growth_;
  std::size_t grown_ = 0, replaced_ = 0;
};

// The second pass: a step decoded into `out`, which ends where it returns.
// Given `growth`, it notes there what the first pass would (`out` being
// decoded offset `decoded`): a decode into another buffer takes one pass.
class Writing {
 public:
  explicit Writing(char* out, Growth* growth = nullptr, std::uint64_t decoded = 0)
      : out_(out), start_(out), growth_(growth), decoded_(decoded) {}
#if defined(__x86_64__) && defined(__SSE2__)
  [[gnu::target("ssse3,popcnt")]] void alone(__m128i v, unsigned n, unsigned alone) {
    if (alone == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out_), v);
      out_ += n;
    } else {
      out_ = expand(v, n, alone, out_);
    }
  }
#endif
  void copy(const unsigned char* at, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out_[i] = char(at[i]);
    out_ += n;
  }
  void replace(const unsigned char*, unsigned len) {
    if (growth_ && len != 1) growth_->add(decoded_ + std::uint64_t(out_ - start_), kReplacementBytes - len);
    std::memcpy(out_, kReplacement, kReplacementBytes);
    out_ += kReplacementBytes;
  }
  void kept(const unsigned char*) {
    if (growth_) growth_->add(decoded_ + std::uint64_t(out_ - start_), 0);
  }
  char* end() const { return out_; }

 private:
  char* out_;
  char* start_;
  Growth* growth_;
  std::uint64_t decoded_;  // the decoded offset of start_
};

// How far past the text it writes a Writing may write (a block's bytes
// alone, expanded whole).
constexpr std::size_t kWritesPast = 64;

constexpr std::size_t kStepBytes = std::size_t(64) << 10;
// A step ends at the first start of a character or subpart from kStepBytes
// on: sixteen bytes and a sequence later at most, each byte of which decodes
// to at most three.
constexpr std::size_t kMostStepOutput = kReplacementBytes * (kStepBytes + 20) + kWritesPast;

// A step from `p`: to the first start of a character or subpart from
// kStepBytes on, or the end.
template <class On>
const unsigned char* walk_step(const unsigned char* p, const unsigned char* end, On& on) {
  return walk(p, std::size_t(end - p) > kStepBytes ? p + kStepBytes : end, end, on);
}

// [from, to) of the source decoded into `out` (kMostStepOutput bytes), with
// the bytes it decodes to.
std::size_t decode_step(const unsigned char* from, const unsigned char* to, char* out) {
  Writing writing(out);
  walk(from, to, to, writing);
  return std::size_t(writing.end() - out);
}

// A buffer read front to back, whose huge pages are given back once read,
// and all of them at the end. The first page is kept: freeing a block writes
// into its start, which would fault in a whole huge page again.
class ReadAndGivenBack {
 public:
  explicit ReadAndGivenBack(std::string& buffer) : buffer_(buffer) {}
  ~ReadAndGivenBack() { release_pages(buffer_.data() + 1, buffer_.capacity() - 1); }
  void read_to(std::size_t offset) {
    const std::size_t upto = offset & ~(kHugePageBytes - 1);
    if (upto > released_) release_pages(buffer_.data() + released_, upto - released_);
    released_ = std::max(released_, upto);
  }

 private:
  std::string& buffer_;
  std::size_t released_ = 1;
};

// An empty buffer of `capacity` bytes, advised for huge pages: a text's
// freed lately when one fits (its pages are in place already).
std::string buffer_of(std::size_t capacity) {
  std::string buffer = take_kept_text(capacity);
  buffer.reserve(capacity);
  advise_huge_pages_if_large(buffer.data(), buffer.capacity());
  return buffer;
}

// The room a reader leaves past a text of `size` bytes for what a parse adds.
std::size_t with_room(std::size_t size) { return size + size / 16 + 64; }

// The first pass over `text` from `from`: where each step starts (about
// kStepBytes of source each), the source's end as the last of them.
std::vector<Step> first_pass(const std::string& text, std::size_t from, Growth& growth) {
  const auto* const source = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  Counting counting(source, &growth);
  std::vector<Step> steps;
  for (const unsigned char* p = source + from; p < source + size;) {
    steps.push_back(counting.step_at(p));
    growth.mark(steps.back().decoded, steps.back().source);
    p = walk_step(p, source + size, counting);
  }
  steps.push_back(counting.step_at(source + size));
  return steps;
}

// decode_replacing_in_place where the decoded text fits the buffer with
// kWritesPast bytes to spare: the steps from the last to the first, each
// landing after its source and before the next step's text. A step is
// decoded where it lands once the text before it has grown by more than the
// step (the bytes past it that the writes reach kept aside meanwhile), else
// aside and copied there: it would overwrite its own source.
void decode_in_place(std::string& text, const std::vector<Step>& steps) {
  text.resize(steps.back().decoded);  // within the capacity: the source stays where it is
  char* const out = text.data();
  const auto* const source = reinterpret_cast<const unsigned char*>(out);
  std::unique_ptr<char[]> aside;
  for (std::size_t k = steps.size() - 1; k-- > 0;) {
    const Step &step = steps[k], &next = steps[k + 1];
    if (step.replaced == next.replaced) {
      std::memmove(out + step.decoded, out + step.source, next.source - step.source);
    } else if (step.decoded >= next.source) {
      std::array<char, kWritesPast> past;
      std::memcpy(past.data(), out + next.decoded, kWritesPast);
      decode_step(source + step.source, source + next.source, out + step.decoded);
      std::memcpy(out + next.decoded, past.data(), kWritesPast);
    } else {
      if (!aside) aside = std::make_unique_for_overwrite<char[]>(kMostStepOutput);
      const std::size_t n = decode_step(source + step.source, source + next.source, aside.get());
      std::memcpy(out + step.decoded, aside.get(), n);
    }
  }
}

// `source` appended to `into` a huge page at a time, `old` (when given: the
// source's own buffer) told what was read.
void append_read(std::string& into, std::string_view source, ReadAndGivenBack* old) {
  for (std::size_t at = 0; at < source.size(); at += kHugePageBytes) {
    const std::size_t end = std::min(source.size(), at + kHugePageBytes);
    into.append(source.substr(at, end - at));
    if (old) old->read_to(end);
  }
}

// `source` decoded into the end of `into`, each ill-formed subpart from
// `from` on replaced, in one pass: each step decoded aside, then appended,
// and `old` (when given: the source's own buffer) told what was read. Where
// the capacity falls short, the text moves on to a buffer as large as any
// decode of the rest could need.
void decode_forward(std::string_view source, std::size_t from, std::string& into, Growth& growth,
                    ReadAndGivenBack* old) {
  append_read(into, source.substr(0, from), old);
  const auto* const bytes = reinterpret_cast<const unsigned char*>(source.data());
  const unsigned char* const end = bytes + source.size();
  const auto aside = std::make_unique_for_overwrite<char[]>(kMostStepOutput);
  for (const unsigned char* p = bytes + from; p < end;) {
    growth.mark(into.size(), std::size_t(p - bytes));
    Writing writing(aside.get(), &growth, into.size());
    p = walk_step(p, end, writing);
    const auto n = std::size_t(writing.end() - aside.get());
    if (into.capacity() - into.size() < n) move_with_room(into, n + kReplacementBytes * std::size_t(end - p));
    into.append(aside.get(), n);
    if (old) old->read_to(std::size_t(p - bytes));
  }
}

// decode_replacing_in_place into a buffer of `capacity` bytes, the old one's
// pages given back once read, so the two are never held whole together.
// (Freed at once, the old one would stay with the allocator a while, beside
// the new one.)
void decode_into_larger(std::string& text, std::size_t from, Growth& growth, std::size_t capacity) {
  std::string larger = buffer_of(capacity);
  {
    ReadAndGivenBack old(text);
    decode_forward(text, from, larger, growth, &old);
  }
  text = std::move(larger);
}

// Steps judged to tell what a whole text's decode adds, from this long a span on.
constexpr std::size_t kSamples = 16, kSampledSpan = 2 * kSamples * kStepBytes;

// What decoding `source` from `from` on adds: judged from kSamples steps
// spread over it from kSampledSpan on, else counted.
std::size_t likely_growth(std::string_view source, std::size_t from) {
  const std::size_t span = source.size() - from;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(source.data());
  Counting counting(bytes, nullptr);
  if (span < kSampledSpan) {
    walk(bytes + from, bytes + source.size(), bytes + source.size(), counting);
    return counting.grown();
  }
  const unsigned char* const end = bytes + source.size();
  std::size_t sampled = 0;
  for (std::size_t k = 0; k < kSamples; ++k) {
    // From the first byte that starts a character or subpart: a sequence
    // goes on with three continuation bytes at most.
    const unsigned char* p = bytes + from + span / kSamples * k;
    for (int i = 0; i < 3 && p < end && (*p & 0xC0) == 0x80; ++i) ++p;
    sampled += std::size_t(walk_step(p, end, counting) - p);
  }
  if (sampled == 0) return 0;
  return counting.grown() / sampled * span + counting.grown() % sampled * span / sampled;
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
  std::uint64_t v = (at - last_) << 1 | added;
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
  added_ = v & 1;
  pending_ = true;
  return true;
}

std::uint64_t Growth::Reader::source_offset(std::uint64_t decoded) {
  if (marks_.empty() || decoded < marks_.front().decoded) return decoded;
  // From the last mark at or before `decoded`, unless the text is counted past it already.
  while (mark_ + 1 < marks_.size() && marks_[mark_ + 1].decoded <= decoded) ++mark_;
  if (marks_[mark_].decoded > counted_) {
    counted_ = marks_[mark_].decoded;
    grown_ = marks_[mark_].decoded - marks_[mark_].source;
  }
  // Each U+FFFD up to `decoded` added two bytes, unless an entry says otherwise.
  const char* const text = text_.data();
  for (const char* p = text + counted_;;) {
    p = static_cast<const char*>(std::memchr(p, '\xEF', std::size_t(text + decoded - p)));
    if (!p) break;
    const auto at = std::uint64_t(p - text);
    if (!is_replacement(reinterpret_cast<const unsigned char*>(p))) {
      ++p;
      continue;
    }
    while ((pending_ || next()) && at_ < at) pending_ = false;
    const bool noted = pending_ && at_ == at;
    grown_ += noted ? added_ : 2;
    pending_ = pending_ && !noted;
    p += kReplacementBytes;
  }
  counted_ = decoded;
  return decoded - grown_;
}

void decode_replacing_in_place(std::string& text, std::size_t from, Growth& growth) {
  // Where the text fits its buffer with half the room a reader leaves still
  // free (for the parse's copies), in two passes over the source from
  // `from`: the first finds what the text grows by, in steps that begin and
  // end where characters and subparts do; the second decodes each step.
  // Where a look at part of a long text finds that it likely does not fit,
  // in one pass into a buffer of the size it likely takes.
  const std::size_t size = text.size(), free = size / 32 + kWritesPast;
  if (size - from >= kSampledSpan) {
    if (const std::size_t likely = likely_growth(text, from); size + likely + free > text.capacity())
      return decode_into_larger(text, from, growth, with_room(size + likely + likely / 8));
  }
  const std::vector<Step> steps = first_pass(text, from, growth);
  const std::size_t decoded_size = steps.back().decoded;
  if (decoded_size + free <= text.capacity()) return decode_in_place(text, steps);
  growth = Growth();
  decode_into_larger(text, from, growth, with_room(decoded_size));
}

std::string decode_replacing(std::string_view input, std::size_t from, Growth& growth) {
  const std::size_t likely = likely_growth(input, from);
  std::string text = buffer_of(with_room(input.size() + likely + likely / 8));
  decode_forward(input, from, text, growth, nullptr);
  return text;
}

void move_with_room(std::string& text, std::size_t more) {
  std::string larger = buffer_of(with_room(text.size() + more));
  {
    ReadAndGivenBack old(text);
    append_read(larger, text, &old);
  }
  text = std::move(larger);
}

}  // namespace qdl::text::detail
