// The packed cell table must read back exactly the spans put in, long cells
// (kept in its side list) included, through appends, replacements, moves and cuts.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "text/model.hpp"

namespace t = qdl::text;

namespace {

void expect_same(const t::CellTable& table, const std::vector<t::Span>& plain, int step) {
  ASSERT_EQ(table.size(), plain.size()) << "step " << step;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const t::Span s = table[i];
    ASSERT_EQ(s.start, plain[i].start) << "step " << step << " cell " << i;
    ASSERT_EQ(s.end, plain[i].end) << "step " << step << " cell " << i;
  }
}

TEST(CellTable, RandomEditsReadBackAsAPlainListOfSpans) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 99);
  // Sizes around the packed limit, and far past it.
  auto span = [&] {
    const std::uint32_t start = std::uint32_t(rng() % 4000000000u);
    const int k = pick(rng);
    const std::uint32_t size = k < 60   ? std::uint32_t(pick(rng) % 20)
                               : k < 90 ? std::uint32_t(t::CellTable::kLongCell - 3 + pick(rng) % 6)
                                        : std::uint32_t(70000 + pick(rng));
    return t::Span{start, start + size};
  };
  t::CellTable table;
  std::vector<t::Span> plain;
  for (int step = 0; step < 4000; ++step) {
    const int op = pick(rng);
    if (op < 55) {
      std::vector<t::Span> run(std::size_t(pick(rng) % 40));
      for (auto& s : run) s = span();
      table.append(run.data(), run.size());
      plain.insert(plain.end(), run.begin(), run.end());
    } else if (op < 85 && !plain.empty()) {
      const std::size_t i = rng() % plain.size();
      plain[i] = span();
      table.set(i, plain[i]);
    } else if (op < 89 && !plain.empty()) {
      // A run moves: by one delta before a copies offset, by another from it.
      const std::size_t from = rng() % plain.size(), to = from + rng() % (plain.size() - from + 1);
      const std::int64_t delta = std::int64_t(rng() % 2001) - 1000, copies_delta = std::int64_t(rng() % 2001) - 1000;
      const auto copies = std::uint32_t(rng() % 4000000000u);
      std::vector<t::Span> moved(plain.begin() + std::ptrdiff_t(from), plain.begin() + std::ptrdiff_t(to));
      bool fits = true;
      for (t::Span& m : moved) {
        const std::int64_t d = m.start < copies ? delta : copies_delta;
        fits = fits && std::int64_t(m.start) + d >= 0 && std::int64_t(m.end) + d <= std::int64_t(UINT32_MAX);
        m = t::Span{std::uint32_t(std::int64_t(m.start) + d), std::uint32_t(std::int64_t(m.end) + d)};
      }
      if (!fits) continue;
      table.shift(from, to, delta, copies, copies_delta);
      std::copy(moved.begin(), moved.end(), plain.begin() + std::ptrdiff_t(from));
    } else if (op < 92) {
      const std::size_t n = plain.empty() ? 0 : rng() % (plain.size() + 1);
      plain.resize(n);
      table.truncate(n);
    } else {
      const t::Span s = span();
      table.push_back(s);
      plain.push_back(s);
    }
    if (step % 97 == 0) expect_same(table, plain, step);
  }
  expect_same(table, plain, -1);
  // Copies and moves keep every cell, the long ones included.
  t::CellTable copy = table;
  expect_same(copy, plain, -2);
  t::CellTable moved = std::move(copy);
  expect_same(moved, plain, -3);
  copy = moved;
  expect_same(copy, plain, -4);
}

TEST(CellTable, EmptyCellsAndTheLimitItself) {
  t::CellTable table;
  const std::uint32_t limit = t::CellTable::kLongCell;
  const std::vector<t::Span> spans = {{0, 0}, {5, 5 + limit - 1}, {9, 9 + limit}, {12, 12 + limit + 1}, {3, 3}};
  table.append(spans.data(), spans.size());
  expect_same(table, spans, 0);
  // A long cell made short again leaves the side list; reading stays exact.
  table.set(2, {40, 41});
  table.set(1, {7, 7 + 3 * limit});
  expect_same(table, {{0, 0}, {7, 7 + 3 * limit}, {40, 41}, {12, 12 + limit + 1}, {3, 3}}, 1);
  table.truncate(2);
  table.push_back({100, 100 + limit});
  expect_same(table, {{0, 0}, {7, 7 + 3 * limit}, {100, 100 + limit}}, 2);
}

}  // namespace
