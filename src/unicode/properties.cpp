// Property lookups and case mapping over the generated range tables, and the
// quoted literal. Every lookup is a binary search; ASCII takes a direct path.
#include <algorithm>
#include <iterator>
#include <span>

#include "unicode/unicode.hpp"

namespace qdl::unicode {
namespace detail {

// Answers questions about code points by searching sorted tables, and builds trimming, case
// mapping and quoting on those answers. Strings are walked with decode_at, each step moving on by
// the decoded length, so ill-formed bytes take part as U+FFFD. Case mapping tries the full table
// before the simple one, and lower-casing also looks at the text around a sigma. No mutable state
// is shared; the searches rely on tables ordered by their first code point.
struct CategoryRange {
  std::uint32_t first, last;
  std::uint8_t category;
};
struct CodeRange {
  std::uint32_t first, last;
};
struct CaseMapping {
  std::uint32_t from, to;
};
// Only the first `len` entries of `to` are read.
struct FullCaseMapping {
  std::uint32_t from;
  std::uint32_t to[3];
  std::uint8_t len;
};

#include "unicode_tables.inc"

}  // namespace detail

namespace {

using detail::CaseMapping;
using detail::CodeRange;
using detail::FullCaseMapping;

// Finds the first range that starts after `cp`, so the range before it is the one candidate. With
// ranges 10-20 and 30-40, 25 lands on the second, steps back to the first and fails because 25 >
// 20. Ranges must be sorted and must not overlap.
bool in_ranges(std::span<const CodeRange> table, char32_t cp) {
  auto it = std::upper_bound(table.begin(), table.end(), std::uint32_t(cp),
                             [](std::uint32_t v, const CodeRange& r) { return v < r.first; });
  // The begin test covers an empty table and a `cp` below the first range, where std::prev would
  // step out of the table.
  return it != table.begin() && cp <= std::prev(it)->last;
}

char32_t map_simple(std::span<const CaseMapping> table, char32_t cp) {
  auto it = std::lower_bound(table.begin(), table.end(), std::uint32_t(cp),
                             [](const CaseMapping& m, std::uint32_t v) { return m.from < v; });
  return (it != table.end() && it->from == cp) ? char32_t(it->to) : cp;
}

const FullCaseMapping* find_full(std::span<const FullCaseMapping> table, char32_t cp) {
  auto it = std::lower_bound(table.begin(), table.end(), std::uint32_t(cp),
                             [](const FullCaseMapping& m, std::uint32_t v) { return m.from < v; });
  return (it != table.end() && it->from == cp) ? &*it : nullptr;
}

// Start of the code point that ends just before `pos` (steps over at most three
// continuation bytes; an ill-formed tail decodes as U+FFFD, which is not cased).
std::size_t previous_start(std::string_view s, std::size_t pos) {
  // `pos` must be at least 1, or the subtraction wraps round.
  std::size_t i = pos - 1;
  int steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  Decoded d = decode_at(s, i);
  // The decoded length must land exactly on `pos`. For E2 80 83 with `pos` 3 the walk reaches 0
  // and the length 3 fits; for 41 80 with `pos` 2 it also reaches 0, but the length is 1, so the
  // stray byte at 1 is taken alone.
  return (i + d.len == pos) ? i : pos - 1;
}

// Final_Sigma: preceded by a cased letter (case-ignorables between) and not
// followed by one (case-ignorables between).
bool final_sigma_context(std::string_view s, std::size_t start, std::size_t end) {
  bool before = false;
  std::size_t i = start;
  while (i > 0) {
    std::size_t p = previous_start(s, i);
    char32_t cp = decode_at(s, p).cp;
    // Tested before is_cased because a character can have both properties, and such a one must be
    // skipped here.
    if (is_case_ignorable(cp)) {
      i = p;
      continue;
    }
    before = is_cased(cp);
    break;
  }
  if (!before) return false;
  std::size_t j = end;
  while (j < s.size()) {
    Decoded d = decode_at(s, j);
    if (is_case_ignorable(d.cp)) {
      j += d.len;
      continue;
    }
    return !is_cased(d.cp);
  }
  return true;
}

template <bool Upper>
std::string map_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (is_ascii(s)) {  // Fast path: ASCII maps byte for byte.
    for (char c : s) {
      if constexpr (Upper) out.push_back((c >= 'a' && c <= 'z') ? char(c - 32) : c);
      else out.push_back((c >= 'A' && c <= 'Z') ? char(c + 32) : c);
    }
    return out;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    const char32_t cp = d.cp;
    if constexpr (!Upper) {
      // Handled ahead of the tables because the result depends on the neighbours, which are read
      // from the source `s` and not from `out`.
      if (cp == 0x03A3) {
        append_utf8(out, final_sigma_context(s, i, i + d.len) ? char32_t(0x03C2) : char32_t(0x03C3));
        i += d.len;
        continue;
      }
    }
    const FullCaseMapping* full =
        Upper ? find_full(detail::kFullUpper, cp) : find_full(detail::kFullLower, cp);
    // One code point may become several, so `out` can outgrow the size reserved from the input.
    if (full) {
      for (int k = 0; k < full->len; ++k) append_utf8(out, full->to[k]);
    } else {
      append_utf8(out, Upper ? simple_upper(cp) : simple_lower(cp));
    }
    i += d.len;
  }
  return out;
}

void append_hex_escape(std::string& out, char32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  // Digits come out lowest first and are then written backwards: U+200B is stored as b, 0, 0, 2
  // and shown as 200b. Testing at the end gives zero one digit, and eight places hold any 32-bit
  // value.
  do {
    buf[n++] = kDigits[cp & 0xF];
    cp >>= 4;
  } while (cp);
  out += "\\u{";
  while (n) out.push_back(buf[--n]);
  out.push_back('}');
}

bool needs_escape(char32_t cp) {
  switch (general_category(cp)) {
    case GeneralCategory::Cc:
    case GeneralCategory::Cf:
    case GeneralCategory::Cs:
    case GeneralCategory::Co:
    case GeneralCategory::Cn:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp:
      return true;
    case GeneralCategory::Zs:
      return cp != U' ';
    default:
      // A combining mark left raw would attach to the character before it, even the opening quote.
      return is_grapheme_extend(cp);
  }
}

}  // namespace

bool is_white_space(char32_t cp) noexcept {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return in_ranges(detail::kWhiteSpace, cp);
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!is_white_space(b)) break;
      ++i;
      continue;
    }
    Decoded d = decode_at(s, i);
    // An ill-formed sequence ends the trimming, so damaged bytes stay in the result.
    if (!d.valid || !is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_white_space(b)) break;
      --end;
      continue;
    }
    // The loop condition keeps `end` above zero, as previous_start requires.
    std::size_t p = previous_start(s, end);
    Decoded d = decode_at(s, p);
    if (!d.valid || !is_white_space(d.cp)) break;
    end = p;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

char32_t simple_lower(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return map_simple(detail::kSimpleLower, cp);
}

char32_t simple_upper(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return map_simple(detail::kSimpleUpper, cp);
}

std::string to_lower(std::string_view utf8) { return map_case<false>(utf8); }
std::string to_upper(std::string_view utf8) { return map_case<true>(utf8); }

bool is_cased(char32_t cp) noexcept { return in_ranges(detail::kCased, cp); }
bool is_case_ignorable(char32_t cp) noexcept { return in_ranges(detail::kCaseIgnorable, cp); }

GeneralCategory general_category(char32_t cp) noexcept {
  // `last` is not checked below, so without this a larger value would take the category of the
  // final range.
  if (cp > 0x10FFFF) return GeneralCategory::Cn;
  const std::span<const detail::CategoryRange> table = detail::kCategoryRanges;
  auto it = std::upper_bound(table.begin(), table.end(), std::uint32_t(cp),
                             [](std::uint32_t v, const detail::CategoryRange& r) { return v < r.first; });
  // Stepping back is valid only if the first range starts at 0, and the answer is right only if
  // the ranges leave no gaps.
  return static_cast<GeneralCategory>(std::prev(it)->category);
}

bool is_grapheme_extend(char32_t cp) noexcept {
  if (cp < 0x300) return false;  // no Grapheme_Extend character below U+0300
  return in_ranges(detail::kGraphemeExtend, cp);
}

std::string quoted_literal(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < utf8.size()) {
    // Printable ASCII stands as it is, but for the two escaped below: most
    // codes and values a label quotes are nothing else.
    if (const auto c = static_cast<unsigned char>(utf8[i]); c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(char(c));
      ++i;
      continue;
    }
    Decoded d = decode_at(utf8, i);
    switch (d.cp) {
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (!d.valid || needs_escape(d.cp)) append_hex_escape(out, d.cp);
        else out.append(utf8.data() + i, d.len);
    }
    i += d.len;
  }
  out.push_back('"');
  return out;
}

}  // namespace qdl::unicode
