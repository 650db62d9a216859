// The repeated-key screen: exact answers whatever the distance between the
// two rows, and whatever the hashes (equal hashes alone never make a repeat).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "validate/rules/repeats.hpp"

namespace qdl::validate {
namespace {

// `hash_of` picks each row's hash; the rows' keys are `keys`.
template <class HashOf>
bool screen(const std::vector<std::string>& keys, HashOf hash_of) {
  auto same = [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] == keys[b]; };
  detail::RepeatScreen<decltype(same)> s(keys.size(), same);
  for (std::uint32_t r = 0; r < keys.size(); ++r) s.add(r, hash_of(r));
  return s.finish();
}

std::vector<std::string> distinct(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back("BH" + std::to_string(i) + "-1");
  return keys;
}

TEST(RepeatScreen, FindsARepeatAtAnyDistance) {
  for (std::size_t n : {0u, 1u, 5u, 17u, 40000u}) {
    std::vector<std::string> keys = distinct(n);
    auto real_hash = [&keys](std::uint32_t r) { return detail::hash_bytes(keys[r]); };
    EXPECT_FALSE(screen(keys, real_hash)) << n;
    if (n < 2) continue;
    for (std::size_t gap : {std::size_t(1), std::size_t(15), std::size_t(16), std::size_t(17), n - 1}) {
      if (gap >= n) continue;
      std::vector<std::string> with_repeat = keys;
      with_repeat[n - 1] = with_repeat[n - 1 - gap];
      auto hash = [&with_repeat](std::uint32_t r) { return detail::hash_bytes(with_repeat[r]); };
      EXPECT_TRUE(screen(with_repeat, hash)) << n << " rows, gap " << gap;
    }
  }
}

TEST(RepeatScreen, EqualHashesAreComparedNotTrusted) {
  std::vector<std::string> keys = distinct(300);
  EXPECT_FALSE(screen(keys, [](std::uint32_t) { return std::uint64_t{42}; }));
  keys[299] = keys[3];
  EXPECT_TRUE(screen(keys, [](std::uint32_t) { return std::uint64_t{42}; }));
}

// Against a plain count, with real hashes and with hashes that collide
// (the tag matches, the keys differ), rows without a key mixed in.
TEST(RepeatedKeys, MarkExactlyTheRowsWhoseKeyOccursTwice) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 1 + rng() % 3000;
    std::vector<std::optional<std::string>> keys(n);
    for (auto& k : keys)
      if (rng() % 10) k = "K" + std::to_string(rng() % (n + 1));
    std::map<std::string, int> count;
    for (const auto& k : keys)
      if (k) ++count[*k];
    auto same = [&keys](std::uint32_t a, std::uint32_t b) { return *keys[a] == *keys[b]; };
    const bool colliding = trial % 2;
    auto hash_of = [&keys, colliding](std::uint32_t r) -> std::optional<std::uint64_t> {
      if (!keys[r]) return std::nullopt;
      return colliding ? detail::hash_bytes(keys[r]->substr(0, 2)) : detail::hash_bytes(*keys[r]);
    };
    const std::vector<bool> repeated = detail::rows_with_repeated_keys(n, hash_of, same);
    ASSERT_EQ(repeated.size(), n);
    for (std::size_t r = 0; r < n; ++r)
      ASSERT_EQ(repeated[r], keys[r] && count[*keys[r]] > 1) << "trial " << trial << " row " << r;
  }
  EXPECT_TRUE(detail::rows_with_repeated_keys(0, [](std::uint32_t) { return std::optional<std::uint64_t>(); },
                                              [](std::uint32_t, std::uint32_t) { return true; })
                  .empty());
}

// Every length up to 40, the two texts differing in one byte or not at all.
TEST(SameBytes, AgreesWithPlainComparison) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string a(n, 'k');
    EXPECT_TRUE(detail::same_bytes(a, std::string(n, 'k'))) << n;
    EXPECT_FALSE(detail::same_bytes(a, std::string(n + 1, 'k'))) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = 'K';
      EXPECT_FALSE(detail::same_bytes(a, b)) << n << " " << i;
    }
  }
}

// Enough rows that the keys are cut into many parts; repeats within and far
// apart, and one key added by many rows.
TEST(RepeatedKeys, ManyPartsStayExact) {
  std::mt19937 rng(5);
  const std::size_t n = 200000;
  std::vector<std::string> keys(n);
  for (std::size_t r = 0; r < n; ++r) keys[r] = "BH" + std::to_string(r);
  std::vector<bool> expected(n, false);
  for (int k = 0; k < 500; ++k) {
    const std::size_t a = rng() % n, b = rng() % n;
    if (a == b) continue;
    keys[b] = keys[a];
  }
  for (std::size_t r = 0; r < 3000; r += 7) keys[r] = "same";
  std::map<std::string, int> count;
  for (const std::string& k : keys) ++count[k];
  auto same = [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] == keys[b]; };
  detail::RepeatedKeys<decltype(same)> repeated(n, same);
  for (std::uint32_t r = 0; r < n; ++r) repeated.add(r, detail::hash_bytes(keys[r]));
  repeated.finish();
  ASSERT_TRUE(repeated.any());
  for (std::uint32_t r = 0; r < n; ++r) ASSERT_EQ(repeated.repeated(r), count[keys[r]] > 1) << r;
}

TEST(RepeatScreen, HashReadsEveryByte) {
  // Keys that differ only in their last byte, past a multiple of eight, or in length.
  const std::string base = "LOCA_ID-0123456";
  EXPECT_NE(detail::hash_bytes(base + "a"), detail::hash_bytes(base + "b"));
  EXPECT_NE(detail::hash_bytes("12345678"), detail::hash_bytes("12345679"));
  EXPECT_NE(detail::hash_bytes(std::string("a\0", 2)), detail::hash_bytes("a"));
  EXPECT_NE(detail::hash_bytes(""), detail::hash_bytes(std::string(1, '\0')));
}

}  // namespace
}  // namespace qdl::validate
