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

// Arrays grow from the allocator's blocks into mappings of their own (which
// grow by moving their pages): every value stays through each growth, copy,
// move, cut and shrink on both sides of that size.
TEST(PodArray, ValuesStayThroughGrowthPastTheMappedSize) {
  constexpr std::size_t kValues = 3 * t::detail::kMappedBytes / sizeof(std::uint32_t);  // three mapped sizes
  t::PodArray<std::uint32_t> grown;
  auto expect_values = [](const t::PodArray<std::uint32_t>& a, std::size_t n, const char* step) {
    ASSERT_EQ(a.size(), n) << step;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(a[i], std::uint32_t(i * 7)) << step << " value " << i;
  };
  for (std::size_t i = 0; i < kValues; ++i) grown.push_back(std::uint32_t(i * 7));
  expect_values(grown, kValues, "pushed");
  grown.reserve(4 * kValues);
  expect_values(grown, kValues, "reserved further");
  t::PodArray<std::uint32_t> copy = grown;
  expect_values(copy, kValues, "copied");
  copy.truncate(1000);
  copy.shrink_to_fit();  // from a mapping back to an allocator's block
  expect_values(copy, 1000, "cut and shrunk");
  EXPECT_EQ(copy.capacity(), 1000u);
  t::PodArray<std::uint32_t> moved = std::move(grown);
  expect_values(moved, kValues, "moved");
  moved = std::move(copy);  // a mapping freed, a block taken over
  expect_values(moved, 1000, "moved over");
  for (std::size_t i = 1000; i < kValues; ++i) moved.push_back(std::uint32_t(i * 7));
  expect_values(moved, kValues, "grown again");
}

// Cells filed through the room past the end, as the row cutter files them,
// while the table grows past the size from which its arrays are mappings of
// whole pages: the room never reaches past either array.
TEST(CellTable, RoomStaysInsideBothArraysAsTheTableGrows) {
  t::CellTable table;
  std::vector<t::Span> plain;
  while (table.size() < 3 * t::detail::kMappedBytes / sizeof(std::uint32_t)) {
    if (table.spare() < 65) table.reserve(2 * table.capacity() + 65);
    std::size_t room_bytes[2] = {0, 0}, k = 0;
    table.for_each_buffer([&](void*, std::size_t used, std::size_t reserved) { room_bytes[k++] = reserved - used; });
    ASSERT_LE(table.spare() * sizeof(std::uint32_t), room_bytes[0]);
    ASSERT_LE(table.spare(), room_bytes[1]);
    const t::CellTable::Room room = table.room();
    const std::size_t n = table.spare();
    for (std::size_t i = 0; i < n; ++i) {
      const auto start = std::uint32_t(plain.size() * 3);
      room.starts[i] = start;
      room.sizes[i] = t::CellTable::size_byte(2);
      plain.push_back({start, start + 2});
    }
    table.commit(n);
  }
  expect_same(table, plain, 0);
}

}  // namespace
