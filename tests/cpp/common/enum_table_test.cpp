// The table-order check: a table passes only when row i names enumerator i
// and there is one row for every enumerator before the enum's closing Count.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/enum_table.hpp"

namespace {

enum class Colour : std::uint8_t { Red, Green, Blue, Count };
// Colour with an enumerator appended at the end, before Count.
enum class Grown : std::uint8_t { Red, Green, Blue, Violet, Count };

struct Row {
  Colour code;
  const char* name;
};
struct GrownRow {
  Grown code;
  const char* name;
};
struct KeyedRow {
  const char* name;
  Colour colour;
};

constexpr Row kInOrder[] = {{Colour::Red, "red"}, {Colour::Green, "green"}, {Colour::Blue, "blue"}};
constexpr Row kSwapped[] = {{Colour::Red, "red"}, {Colour::Blue, "blue"}, {Colour::Green, "green"}};
constexpr Row kShort[] = {{Colour::Red, "red"}, {Colour::Green, "green"}};
constexpr Row kRepeated[] = {{Colour::Red, "red"}, {Colour::Green, "green"}, {Colour::Green, "green"}};
constexpr Row kPastTheEnd[] = {{Colour::Red, "red"}, {Colour::Green, "green"}, {Colour::Blue, "blue"},
                               {Colour::Count, "count"}};
constexpr GrownRow kWithoutTheNewRow[] = {{Grown::Red, "red"}, {Grown::Green, "green"}, {Grown::Blue, "blue"}};
constexpr GrownRow kWithTheNewRow[] = {
    {Grown::Red, "red"}, {Grown::Green, "green"}, {Grown::Blue, "blue"}, {Grown::Violet, "violet"}};
constexpr KeyedRow kKeyed[] = {{"red", Colour::Red}, {"green", Colour::Green}, {"blue", Colour::Blue}};
constexpr KeyedRow kKeyedSwapped[] = {{"green", Colour::Green}, {"red", Colour::Red}, {"blue", Colour::Blue}};

TEST(EnumTable, RowsMustNameEveryEnumeratorInOrder) {
  static_assert(qdl::enum_count<Colour> == 3 && qdl::enum_count<Grown> == 4);
  static_assert(qdl::rows_match_enum(kInOrder));
  static_assert(!qdl::rows_match_enum(kSwapped));
  static_assert(!qdl::rows_match_enum(kShort));        // the last enumerator has no row
  static_assert(!qdl::rows_match_enum(kRepeated));
  static_assert(!qdl::rows_match_enum(kPastTheEnd));   // a row for Count, which names no value
  // An enumerator appended at the end without its row: the static_assert beside
  // the table fails, so the build stops before a lookup can read past the table.
  static_assert(!qdl::rows_match_enum(kWithoutTheNewRow));
  static_assert(qdl::rows_match_enum(kWithTheNewRow));
  // A row that holds its enumerator under another name.
  static_assert(qdl::rows_match_enum(kKeyed, &KeyedRow::colour));
  static_assert(!qdl::rows_match_enum(kKeyedSwapped, &KeyedRow::colour));
  SUCCEED();
}

}  // namespace
