// Column order: every emitted group's columns in its edition's dictionary
// order, the headings the dictionary does not name after them in input order.
#include <algorithm>
#include <numeric>

#include "emit/emit.hpp"

namespace qdl::emit {
namespace {

template <class T>
void apply_permutation(std::vector<T>& items, std::span<const std::size_t> order) {
  std::vector<T> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(std::move(items[i]));
  items = std::move(out);
}

}  // namespace

std::optional<std::vector<std::size_t>> dictionary_column_order(std::string_view code,
                                                                std::span<const std::string> headings,
                                                                const dict::DictionaryView& view) {
  const dict::HeadingNames names = dict::group_heading_names(view, code);
  if (names.empty()) return std::nullopt;
  const std::size_t n = headings.size();
  // Key of a column: (0, dictionary position) for a named heading, (1, input
  // index) for any other; the stable sort keeps repeated headings in order.
  std::vector<std::pair<int, std::size_t>> key(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto hit = std::find(names.begin(), names.end(), std::string_view(headings[i]));
    key[i] = hit != names.end() ? std::pair{0, std::size_t(hit - names.begin())} : std::pair{1, i};
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key[a] < key[b]; });
  for (std::size_t i = 0; i < n; ++i)
    if (order[i] != i) return order;
  return std::nullopt;
}

void order_columns(GroupMatrix& group, const dict::DictionaryView& view) {
  const std::size_t n = group.headings.size();
  for (std::size_t r = 0; r < group.rows.size(); ++r)
    if (group.rows.width(r) != n) return;  // a ragged group keeps its columns
  const auto found = dictionary_column_order(group.code, group.headings, view);
  if (!found) return;
  const std::vector<std::size_t>& order = *found;

  // Units and types follow their headings; a short list is padded first (no
  // producer makes one: ingestion and synthesis give one entry per heading).
  group.units.resize(std::max(group.units.size(), n));
  group.types.resize(std::max(group.types.size(), n));
  std::vector<std::string> units_tail(std::make_move_iterator(group.units.begin() + std::ptrdiff_t(n)),
                                      std::make_move_iterator(group.units.end()));
  std::vector<std::string> types_tail(std::make_move_iterator(group.types.begin() + std::ptrdiff_t(n)),
                                      std::make_move_iterator(group.types.end()));
  group.units.resize(n);
  group.types.resize(n);
  apply_permutation(group.headings, order);
  apply_permutation(group.units, order);
  apply_permutation(group.types, order);
  group.units.insert(group.units.end(), std::make_move_iterator(units_tail.begin()),
                     std::make_move_iterator(units_tail.end()));
  group.types.insert(group.types.end(), std::make_move_iterator(types_tail.begin()),
                     std::make_move_iterator(types_tail.end()));
  if (!group.rows.empty()) group.rows = group.rows.select_columns(order);
}

}  // namespace qdl::emit
