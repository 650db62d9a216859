// The table-order check: a table passes only when row i names enumerator i
// and the rows end at the last enumerator.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/enum_table.hpp"

namespace {

enum class Colour : std::uint8_t { Red, Green, Blue };

struct Row {
  Colour code;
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
constexpr KeyedRow kKeyed[] = {{"red", Colour::Red}, {"green", Colour::Green}, {"blue", Colour::Blue}};
constexpr KeyedRow kKeyedSwapped[] = {{"green", Colour::Green}, {"red", Colour::Red}, {"blue", Colour::Blue}};

TEST(EnumTable, RowsMustNameEveryEnumeratorInOrder) {
  static_assert(qdl::rows_match_enum(kInOrder, Colour::Blue));
  static_assert(!qdl::rows_match_enum(kSwapped, Colour::Blue));
  static_assert(!qdl::rows_match_enum(kShort, Colour::Blue));      // the last enumerator has no row
  static_assert(!qdl::rows_match_enum(kInOrder, Colour::Green));   // a row past the last enumerator
  static_assert(!qdl::rows_match_enum(kRepeated, Colour::Blue));
  // A row that holds its enumerator under another name.
  static_assert(qdl::rows_match_enum(kKeyed, &KeyedRow::colour, Colour::Blue));
  static_assert(!qdl::rows_match_enum(kKeyedSwapped, &KeyedRow::colour, Colour::Blue));
  SUCCEED();
}

}  // namespace
