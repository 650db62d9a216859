// Name closeness suggestions.
#include "dict/closeness.hpp"

#include <algorithm>
#include <string>

#include "unicode/unicode.hpp"

namespace qdl::dict {
namespace {

// The byte count is an upper bound on the characters, so the reserve covers the whole result. The
// loop moves on by the decoded length and so needs a nonzero length from each decode.
std::u32string chars_of(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = unicode::decode_at(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

// Fills a table of m + 1 rows by n + 1 columns stored flat: the entry at i * w + j is the distance
// between the first i characters of a and the first j of b. Row 0 and column 0 are pure insertions
// or deletions, so an empty text is as far away as the other is long.
std::size_t osa_distance(const std::u32string& a, const std::u32string& b) {
  const std::size_t m = a.size(), n = b.size();
  const std::size_t w = n + 1;
  std::vector<std::size_t> d((m + 1) * w);
  for (std::size_t i = 0; i <= m; ++i) d[i * w] = i;
  for (std::size_t j = 0; j <= n; ++j) d[j] = j;
  for (std::size_t i = 1; i <= m; ++i) {
    for (std::size_t j = 1; j <= n; ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t best = std::min({d[(i - 1) * w + j - 1] + cost, d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1});
      // A swapped pair is charged once on top of the state before both characters: "ab" to "ba"
      // costs 1, not 2. The bounds on i and j keep the unsigned indexes from wrapping.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        best = std::min(best, d[(i - 2) * w + j - 2] + 1);
      d[i * w + j] = best;
    }
  }
  return d[m * w + n];
}

std::string without_separators(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '-' && c != '.' && c != '/' && c != '_') out.push_back(c);
  }
  return out;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) { return osa_distance(chars_of(a), chars_of(b)); }

bool names_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a == b || unicode::to_lower(a) == unicode::to_lower(b);
}

std::optional<Closeness> name_closeness(std::string_view name, std::string_view candidate) {
  if (name == candidate) return std::nullopt;
  const std::string l1 = unicode::to_lower(name);
  const std::string l2 = unicode::to_lower(candidate);
  if (l1 == l2) return Closeness{1, 0};
  const std::string n1 = without_separators(l1);
  // Without the emptiness test, names made only of separators, such as "-" and "_", would match
  // each other. "loca-id" and "loca_id" both reduce to "locaid" and give kind 2 with distance 1.
  if (!n1.empty() && n1 == without_separators(l2)) return Closeness{2, edit_distance(l1, l2)};
  const std::size_t c1 = unicode::count_chars(name), c2 = unicode::count_chars(candidate);
  if (std::min(c1, c2) < 4) return std::nullopt;
  const std::size_t t = std::max(c1, c2) < 7 ? 1 : 2;
  // Tested before the distance so that a large length gap skips the quadratic table. With lengths
  // 6 and 7 the longer name sets t to 2; with 4 and 6, t is 1 and the pair is dropped here.
  if (std::max(c1, c2) - std::min(c1, c2) > t) return std::nullopt;
  const std::size_t d = edit_distance(l1, l2);
  if (d > t) return std::nullopt;
  return Closeness{3, d};
}

std::vector<std::string_view> closest_names(std::string_view name, std::span<const std::string_view> candidates) {
  struct Entry {
    Closeness c;
    std::string_view text;
  };
  std::vector<Entry> kept;
  kept.reserve(4);
  for (std::string_view candidate : candidates) {
    auto r = name_closeness(name, candidate);
    if (!r) continue;
    // Looking only at the kept entries is enough: a text pushed out earlier ranks behind three
    // better ones, so a repeat of it is inserted last and popped again.
    if (std::any_of(kept.begin(), kept.end(), [&](const Entry& e) { return e.text == candidate; })) continue;
    Entry entry{*r, candidate};
    auto precedes = [&](const Entry& e) {
      if (entry.c.kind != e.c.kind) return entry.c.kind < e.c.kind;
      if (entry.c.distance != e.c.distance) return entry.c.distance < e.c.distance;
      return entry.text < e.text;
    };
    // Inserts before the first entry the new one beats, or at the end if there is none, so the
    // list stays sorted and pop_back drops the worst.
    auto pos = std::find_if(kept.begin(), kept.end(), precedes);
    kept.insert(pos, entry);
    if (kept.size() > 3) kept.pop_back();
  }
  std::vector<std::string_view> out;
  out.reserve(kept.size());
  for (const Entry& e : kept) out.push_back(e.text);
  return out;
}

}  // namespace qdl::dict
