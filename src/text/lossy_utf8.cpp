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
#include "text/parser.hpp"
#include "unicode/unicode.hpp"

namespace qdl::text::detail {
namespace {

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr unsigned kReplacementBytes = 3;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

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

// Eight bytes as a word, the first in the lowest bits.
std::uint64_t word_at(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

constexpr std::uint64_t kLowBits = ~kHighBits;
constexpr std::uint64_t each_byte(std::uint64_t b) { return b * 0x0101010101010101ull; }

// The high bit of each byte of `word` that is 0xC2..0xF4, a byte that may
// start a sequence: its low seven bits are 0x42..0x74.
std::uint64_t leads_of(std::uint64_t word) {
  const std::uint64_t low = word & kLowBits;
  return word & (low + each_byte(0x80 - 0x42)) & ~(low + each_byte(0x80 - 0x75)) & kHighBits;
}

// The high bit of each byte of `word` that is 0x80..0xBF, a continuation byte.
std::uint64_t continuations_of(std::uint64_t word) {
  return word & ~((word & kLowBits) + each_byte(0x80 - 0x40)) & kHighBits;
}

// Where the ASCII from `p` ends, or `stop` (or a little past it). Runs are
// short where many bytes do not decode: inline, sixteen bytes at a time.
const unsigned char* past_ascii(const unsigned char* p, const unsigned char* stop) {
#if defined(__SSE2__)
  for (; p + 16 <= stop; p += 16) {
    const auto high = unsigned(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    if (high != 0) return p + std::countr_zero(high);
  }
#endif
  for (; p + 8 <= stop; p += 8) {
    const std::uint64_t high = word_at(p) & kHighBits;
    if (high != 0) return p + std::countr_zero(high) / 8;
  }
  return p;
}

// Whether the eight bytes at `p` (and one after) hold a byte of 128 or above
// and each such byte is a subpart alone.
bool all_alone(const unsigned char* p) {
  const std::uint64_t word = word_at(p);
  return (word & kHighBits) != 0 && (leads_of(word) & continuations_of(word_at(p + 1))) == 0;
}

// Walks [p, end) from the start of a character or subpart, one at a time, up
// to the first that starts at `stop` or past it, and returns where that is:
// `on.lone(at, n)` for n bytes from `at`, each ASCII or a subpart of its
// own; `on.replace(at, len)` for each other ill-formed subpart; `on.kept(at)`
// for each U+FFFD the source holds. Eight bytes go at a time while no byte
// among them starts a sequence that the next byte goes on with: then each
// byte of 128 or above is a subpart alone (a Windows-1252 letter, a stray
// continuation byte).
template <class On>
const unsigned char* walk(const unsigned char* p, const unsigned char* stop, const unsigned char* end, On& on) {
  while (p < stop) {
    if (end - p > 8) {
      const std::uint64_t word = word_at(p);
      if ((word & kHighBits) == 0) {
        p = past_ascii(p + 8, stop);
        continue;
      }
      const std::uint64_t going_on = leads_of(word) & continuations_of(word_at(p + 1));
      if (going_on == 0) {
        // The words after it that are the same: a stretch of such bytes at once.
        const unsigned char* const from = p;
        do p += 8;
        while (p < stop && end - p > 8 && all_alone(p));
        on.lone(from, std::size_t(p - from));
        continue;
      }
      const auto alone = std::size_t(std::countr_zero(going_on) / 8);
      if (alone != 0) on.lone(p, alone);
      p += alone;
    } else if (*p < 0x80) {
      ++p;
      continue;
    }
    const Unit u = unit_at(p, end);
    if (!u.valid) on.replace(p, u.len);
    else if (u.len == kReplacementBytes && is_replacement(p)) on.kept(p);
    p += u.len;
  }
  return p;
}

// Where a step of the decode starts: its source and decoded offsets, the
// subparts replaced before it, and its first subpart in the list of them.
struct Step {
  std::size_t source, decoded, replaced, first_spot;
};

// A subpart the first pass found, while they are few: its offset in its
// step's source and its length, in one word.
using Spot = std::uint32_t;
constexpr unsigned kSpotLengthBits = 2;
constexpr Spot kSpotLengthMask = (1u << kSpotLengthBits) - 1;
// The spots noted at most, per byte of the source read (and a few more at
// the start). While the runs of bytes between them are long, moving each run
// is cheaper than finding the subparts again; where they are short, the
// second pass's word at a time is.
constexpr std::size_t kSourceBytesPerSpot = 32, kFirstSpots = 1024;

// The first pass: where each step starts (about kStepBytes of source each),
// each subpart while they are few, and in `growth`, where the text grows
// other than by two bytes.
class Counting {
 public:
  Counting(const unsigned char* source, std::size_t from, Growth& growth, bool noting = true)
      : source_(source), growth_(growth), from_(source + from), noting_(noting) {}
  void replace(const unsigned char* at, unsigned len) {
    const unsigned added = kReplacementBytes - len;
    if (added != 2) growth_.add(std::size_t(at - source_) + grown_, added);
    grown_ += added;
    ++replaced_;
    if (noting_) note(at, len);
  }
  void lone(const unsigned char* at, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t high = word_at(at + i) & kHighBits;
      if (n - i < 8) high &= (std::uint64_t(1) << 8 * (n - i)) - 1;
      const std::uint64_t count = ((high >> 7) * each_byte(1)) >> 56;  // the bytes whose high bit is set
      grown_ += 2 * count;
      replaced_ += count;
      for (; noting_ && high != 0; high &= high - 1) note(at + i + std::countr_zero(high) / 8, 1);
    }
  }
  void kept(const unsigned char* at) { growth_.add(std::size_t(at - source_) + grown_, 0); }
  // A step starts at `at` (the source's end: where the last one ends).
  Step step_at(const unsigned char* at) {
    step_ = at;
    ++steps_;
    const auto source = std::size_t(at - source_);
    return {source, source + grown_, replaced_, spots_.size()};
  }
  std::size_t grown() const { return grown_; }
  std::vector<Spot> take_spots() { return std::move(spots_); }
  // How many steps from the first have their spots all noted.
  std::size_t steps_noted() const { return steps_noted_; }

 private:
  void note(const unsigned char* at, unsigned len) {
    if (spots_.size() > std::size_t(at - from_) / kSourceBytesPerSpot + kFirstSpots) {
      // Too many: the second pass finds those of this step and the next again.
      noting_ = false;
      steps_noted_ = steps_ - 1;
      return;
    }
    spots_.push_back(Spot(at - step_) << kSpotLengthBits | len);
  }

  const unsigned char* source_;
  Growth& growth_;
  std::size_t grown_ = 0, replaced_ = 0;
  const unsigned char* step_ = nullptr;  // where the current step starts
  std::vector<Spot> spots_;
  const unsigned char* from_;  // where the first pass starts
  std::size_t steps_ = 0, steps_noted_ = SIZE_MAX;
  bool noting_;
};

// What the first pass found: the steps, the source's end as the last of
// them, and the spots of the first `steps_noted`.
struct FirstPass {
  std::vector<Step> steps;
  std::vector<Spot> spots;
  std::size_t steps_noted;
};

// Without branches: four bytes are written, U+FFFD or the byte, of which
// the next write overwrites what is past the one written.
char* put_alone(char* out, unsigned char b) {
  const bool high = b >= 0x80;
  const std::uint32_t replacement = 0xEF | 0xBF << 8 | 0xBD << 16;
  std::uint32_t put = high ? replacement : b;
  if constexpr (std::endian::native == std::endian::big) put = __builtin_bswap32(put);
  std::memcpy(out, &put, 4);
  return out + (high ? kReplacementBytes : 1);
}

#if defined(__x86_64__) && defined(__SSE2__)
// How eight bytes, each ASCII or a subpart alone, are written: for each set
// of those of 128 or above, the bytes of a vector holding the eight and then
// U+FFFD that make them, and how many.
struct Expansion {
  alignas(16) unsigned char take[32];
  unsigned char bytes;
};
constexpr std::array<Expansion, 256> make_expansions() {
  std::array<Expansion, 256> table{};
  for (unsigned high = 0; high < 256; ++high) {
    Expansion& e = table[high];
    for (unsigned i = 0; i < 8; ++i) {
      if (high >> i & 1) {
        for (unsigned char lane : {8, 9, 10}) e.take[e.bytes++] = lane;
      } else {
        e.take[e.bytes++] = static_cast<unsigned char>(i);
      }
    }
  }
  return table;
}
constexpr std::array<Expansion, 256> kExpansions = make_expansions();

// Eight bytes at a time by two shuffles, where the CPU has them; returns
// where the output ends, and in `done` how many bytes it took.
[[gnu::target("ssse3")]] char* expand_by_shuffles(const unsigned char* p, std::size_t n, char* out, std::size_t& done) {
  const __m128i replacement = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, char(0xEF), char(0xBF), char(0xBD), 0, 0, 0, 0, 0);
  done = n & ~std::size_t(7);
  for (std::size_t i = 0; i < done; i += 8) {
    const __m128i bytes = _mm_or_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)), replacement);
    const Expansion& e = kExpansions[unsigned(_mm_movemask_epi8(bytes)) & 0xFF];
    const auto* take = reinterpret_cast<const __m128i*>(e.take);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bytes, _mm_load_si128(take)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(bytes, _mm_load_si128(take + 1)));
    out += e.bytes;
  }
  return out;
}

const bool kHaveShuffles = [] {
  __builtin_cpu_init();  // this runs among the static constructors
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

// `n` bytes at `p`, each ASCII or a subpart alone, written to `out` (with
// 32 bytes of room past what they take); returns where they end.
char* expand_alone(const unsigned char* p, std::size_t n, char* out) {
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__SSE2__)
  if (kHaveShuffles) out = expand_by_shuffles(p, n, out, i);
#endif
  for (; i < n; ++i) out = put_alone(out, p[i]);
  return out;
}

// The second pass: a step decoded into `out`, which ends where it returns.
// Given `growth`, it notes there what the first pass would (`out` being
// decoded offset `decoded`): a decode into another buffer takes one pass.
class Writing {
 public:
  Writing(const unsigned char* from, char* out, Growth* growth = nullptr, std::uint64_t decoded = 0)
      : run_(from), out_(out), start_(out), growth_(growth), decoded_(decoded) {}
  void replace(const unsigned char* at, unsigned len) {
    copy_run(at);
    if (growth_ && len != 1) growth_->add(decoded_at(out_), kReplacementBytes - len);
    std::memcpy(out_, kReplacement, kReplacementBytes);
    out_ += kReplacementBytes;
    run_ = at + len;
  }
  void lone(const unsigned char* at, std::size_t n) {
    copy_run(at);
    out_ = expand_alone(at, n, out_);
    run_ = at + n;
  }
  void kept(const unsigned char* at) {
    if (growth_) growth_->add(decoded_at(out_) + std::uint64_t(at - run_), 0);
  }
  char* finish(const unsigned char* end) {
    copy_run(end);
    return out_;
  }

 private:
  void copy_run(const unsigned char* to) {
    if (to == run_) return;
    std::memcpy(out_, run_, std::size_t(to - run_));
    out_ += to - run_;
  }
  std::uint64_t decoded_at(const char* out) const { return decoded_ + std::uint64_t(out - start_); }

  const unsigned char* run_;  // the bytes from here on decode to themselves, up to the next subpart
  char* out_;
  char* const start_;
  Growth* const growth_;
  const std::uint64_t decoded_;  // the decoded offset of start_
};

constexpr std::size_t kStepBytes = std::size_t(64) << 10;
// A step ends at the first start of a character or subpart from kStepBytes
// on: eight bytes later at most, each byte of which decodes to at most
// three; 32 more for the last writes of bytes alone.
constexpr std::size_t kMostStepOutput = kReplacementBytes * (kStepBytes + 8) + 32;

// A step from `p`: to the first start of a character or subpart from
// kStepBytes on, or the end.
template <class On>
const unsigned char* walk_step(const unsigned char* p, const unsigned char* end, On& on) {
  return walk(p, std::size_t(end - p) > kStepBytes ? p + kStepBytes : end, end, on);
}

// [from, to) of the source decoded into `out` (kMostStepOutput bytes), with
// the bytes it decodes to.
std::size_t decode_step(const unsigned char* from, const unsigned char* to, char* out) {
  Writing writing(from, out);
  walk(from, to, to, writing);
  return std::size_t(writing.finish(to) - out);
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

// An empty buffer of `capacity` bytes, advised for huge pages.
std::string buffer_of(std::size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  advise_huge_pages(buffer.data(), buffer.capacity());
  return buffer;
}

// The room a reader leaves past a text of `size` bytes for what a parse adds.
std::size_t with_room(std::size_t size) { return size + size / 16 + 64; }

// The first pass over `text` from `from`.
FirstPass first_pass(const std::string& text, std::size_t from, Growth& growth) {
  const auto* const source = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  Counting counting(source, from, growth);
  std::vector<Step> steps;
  for (const unsigned char* p = source + from; p < source + size;) {
    steps.push_back(counting.step_at(p));
    growth.mark(steps.back().decoded, steps.back().source);
    p = walk_step(p, source + size, counting);
  }
  steps.push_back(counting.step_at(source + size));
  return {std::move(steps), counting.take_spots(), counting.steps_noted()};
}

// A step whose spots were noted, decoded where it lies: each run of bytes
// between them moved to its place, the last first, and its U+FFFD written.
// The step's text lands after its source and before the next step's text.
void expand_noted(char* text, const Step& step, const Step& next, const Spot* spot, const Spot* spots_end) {
  char* out = text + next.decoded;
  std::size_t run_end = next.source;
  for (const Spot* p = spots_end; p-- != spot;) {
    const std::size_t at = step.source + (*p >> kSpotLengthBits), after = at + (*p & kSpotLengthMask);
    out -= run_end - after;
    std::memmove(out, text + after, run_end - after);
    out -= kReplacementBytes;
    std::memcpy(out, kReplacement, kReplacementBytes);
    run_end = at;
  }
  std::memmove(text + step.decoded, text + step.source, run_end - step.source);
}

// decode_replacing_in_place where the decoded text fits the buffer: the
// steps from the last to the first, each landing after its source (which
// it overwrites once decoded aside, where its spots were not noted) and
// before the next step's text.
void decode_in_place(std::string& text, const FirstPass& pass) {
  text.resize(pass.steps.back().decoded);  // within the capacity: the source stays where it is
  char* const out = text.data();
  const auto* const source = reinterpret_cast<const unsigned char*>(out);
  const Spot* const spots = pass.spots.data();
  std::unique_ptr<char[]> aside;
  for (std::size_t k = pass.steps.size() - 1; k-- > 0;) {
    const Step &step = pass.steps[k], &next = pass.steps[k + 1];
    if (k < pass.steps_noted) {
      expand_noted(out, step, next, spots + step.first_spot, spots + next.first_spot);
    } else if (step.replaced == next.replaced) {
      std::memmove(out + step.decoded, out + step.source, next.source - step.source);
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
    Writing writing(p, aside.get(), &growth, into.size());
    p = walk_step(p, end, writing);
    const auto n = std::size_t(writing.finish(p) - aside.get());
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
  Growth notes;  // not kept
  Counting counting(bytes, from, notes, false);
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
  // Where the text fits its buffer with half the room the reader left still
  // free (for the parse's copies), in two passes over the source from
  // `from`: the first finds what the text grows by, in steps that begin and
  // end where characters and subparts do; the second decodes each step.
  // Where a look at part of a long text finds that it likely does not fit,
  // in one pass into a buffer of the size it likely takes.
  const std::size_t size = text.size(), room = text.capacity() - size;
  if (size - from >= kSampledSpan) {
    if (const std::size_t likely = likely_growth(text, from); likely > room / 2)
      return decode_into_larger(text, from, growth, with_room(size + likely + likely / 8));
  }
  const FirstPass pass = first_pass(text, from, growth);
  const std::size_t decoded_size = pass.steps.back().decoded;
  if (decoded_size - size <= room / 2) return decode_in_place(text, pass);
  growth = Growth();
  decode_into_larger(text, from, growth, with_room(decoded_size));
}

std::string decode_replacing(std::string_view input, std::size_t from, Growth& growth) {
  const std::size_t likely = likely_growth(input, from);
  const std::size_t capacity = with_room(input.size() + likely + likely / 8);
  std::string text = take_kept_text(capacity);
  text.reserve(capacity);
  advise_huge_pages(text.data(), text.capacity());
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
