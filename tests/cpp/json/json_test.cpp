/*
 * Checks JSON reading and writing as pure text work: parse turns text into a tree of values that
 * is walked through its accessors, and the append functions and Writer build text that is compared
 * byte for byte. Refusals are compared as whole messages, so wording, line and column all count as
 * behaviour. The typed helpers join the two halves: they take the source text again beside a value
 * parsed from it, because the message they give names a position in that text.
 */
#include "json/json.hpp"

#include "common/fault.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = qdl::json;

namespace {

// EXPECT_FALSE records a failure but carries on, so the last line must not read the error of a
// parse that succeeded. It gives an empty string instead, which then also fails the caller's
// comparison.
std::string error_of(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message();
}

}  // namespace

TEST(JsonReader, KeepsMemberOrderAndDuplicates) {
  auto v = json::parse(R"( {"b": 1, "a": [true, null, "x"], "b": {"c": -2.5e3}} )");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].key, "b");
  EXPECT_EQ(v->members()[1].key, "a");
  EXPECT_EQ(v->members()[2].key, "b");
  EXPECT_EQ(v->find("b")->text(), "1");  // first wins for find
  const auto& a = v->find("a")->items();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(a[0].as_bool());
  EXPECT_TRUE(a[1].is_null());
  EXPECT_EQ(a[2].text(), "x");
  double d = 0;
  // Reached by index because find("b") stops at the first "b", the number 1, and would not get to
  // this object.
  ASSERT_TRUE(v->members()[2].value.find("c")->to_double(d));
  EXPECT_EQ(d, -2500.0);
  // The number comes back as -2.5e3, its spelling in the input, although it reads as -2500 when
  // asked for as a double.
  EXPECT_EQ(json::to_string(*v), R"({"b":1,"a":[true,null,"x"],"b":{"c":-2.5e3}})");
}

TEST(JsonReader, IntegersAreExact) {
  // The integers sit on the edges of both ranges, and the last is one above the largest signed
  // value. The spelling counts as well as the value: 1.0 and 1e2 are whole numbers but are refused
  // as integers for their fraction and exponent.
  auto v = json::parse("[9223372036854775807, 18446744073709551615, -9223372036854775808, 1.0, 1e2, 9223372036854775808]");
  ASSERT_TRUE(v.has_value());
  std::int64_t i = 0;
  std::uint64_t u = 0;
  EXPECT_TRUE(v->items()[0].to_int64(i));
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(v->items()[1].to_uint64(u));
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(v->items()[2].to_int64(i));
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(v->items()[3].to_int64(i));
  EXPECT_FALSE(v->items()[4].to_int64(i));
  EXPECT_FALSE(v->items()[5].to_int64(i));
  EXPECT_FALSE(v->items()[2].to_uint64(u));
}

TEST(JsonReader, StringEscapesAndUnicode) {
  auto v = json::parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "é€😀"])");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->items()[0].text(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(v->items()[1].text(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(v->items()[2].text(), v->items()[1].text());
}

TEST(JsonReader, SyntaxFaultsCarryPositions) {
  // Columns start at 1 and point at the character that was refused: in "[01]" the 0 is a finished
  // number, so the 1 in column 3 stands where a comma was expected. When the text ends too soon
  // the column is that of its last character, hence 5 for the five characters of "[\"abc" and 0
  // for empty text.
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\n  \"a\" 1}", "expected `:` at line 2 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"é\" x", "trailing characters at line 1 column 5"},  // columns count characters
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(JsonReader, NestingIsLimited) {
  // 128 levels is the deepest accepted nesting; one more is refused at the bracket that opens it,
  // hence column 129 below.
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 129");
  // Far deeper input must fail cleanly, not exhaust the stack.
  EXPECT_FALSE(json::parse(std::string(200000, '[')).has_value());
}

TEST(JsonTypedHelpers, PositionsAndWording) {
  std::string text = "{\"groups\": \"x\",\n \"name\": 5, \"name\": null}";
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value());
  // The position is the last character of the value: "x" with its quotes fills columns 12 to 14.
  EXPECT_EQ(json::invalid_type(text, v->members()[0].value, "a map").message(),
            "invalid type: string \"x\", expected a map at line 1 column 14");
  EXPECT_EQ(json::invalid_type(text, v->members()[1].value, "a string").message(),
            "invalid type: integer `5`, expected a string at line 2 column 10");
  // For a repeated key the position is the key's closing quote, column 18, not its value.
  EXPECT_EQ(json::duplicate_field(text, v->members()[2]).message(), "duplicate field `name` at line 2 column 18");
  // The helper does not look whether the field is there: this object does hold `groups`. It words
  // the message and places it at the object's closing brace.
  EXPECT_EQ(json::missing_field(text, *v, "groups").message(), "missing field `groups` at line 2 column 25");
  auto arr = json::parse("[1.5, true, [], {}, null]");
  ASSERT_TRUE(arr.has_value());
  const char* described[] = {"floating point `1.5`", "boolean `true`", "sequence", "map", "null"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(json::describe_unexpected(arr->items()[i]), described[i]);
  EXPECT_EQ(json::invalid_length("[1, 2]", *json::parse("[1, 2]"), "struct DictHeading with 5 elements").message(),
            "invalid length 2, expected struct DictHeading with 5 elements at line 1 column 6");
}

TEST(JsonWriter, EscapingRule) {
  std::string out;
  // The length is given because the view is cut by count, not by a terminator: 16 bytes, the last
  // two being one UTF-8 character.
  json::append_escaped(out, std::string_view("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
  out.clear();
  // Without the length the view would end at the NUL and be empty.
  json::append_escaped(out, std::string_view("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(JsonWriter, Doubles) {
  // Plain digits run from 1e-5 up to 1e15, and 1e-6 and 1e16 are the first to take an exponent. A
  // whole number in plain digits keeps ".0", and NaN and infinity, which JSON cannot express,
  // become null.
  struct Case {
    double v;
    std::string_view text;
  } cases[] = {
      {1.0, "1.0"},         {12.5, "12.5"},        {-0.0, "-0.0"},       {0.0, "0.0"},
      {0.1, "0.1"},         {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e16, "1.5e16"},
      {1e-5, "0.00001"},    {1e-6, "1e-6"},        {1.25e-7, "1.25e-7"}, {123456.789, "123456.789"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"}, {-INFINITY, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_double(out, c.v);
    // Compared as text, since -0.0 == 0.0 as doubles and the sign would go unnoticed.
    EXPECT_EQ(out, c.text) << c.v;
  }
}

TEST(JsonWriter, CompactAndPretty) {
  // One builder feeds both writers, so the two outputs can differ in layout alone.
  auto build = [](json::Writer& w) {
    w.begin_object();
    w.member("a", "x");
    w.key("b").begin_array().integer(-1).uinteger(2).null().boolean(false).end_array();
    w.key("c").begin_object().end_object();
    w.key("d").begin_array().end_array();
    w.end_object();
  };
  std::string compact;
  json::Writer c(compact);
  build(c);
  EXPECT_TRUE(c.done());
  EXPECT_EQ(compact, R"({"a":"x","b":[-1,2,null,false],"c":{},"d":[]})");
  std::string pretty;
  json::Writer p(pretty, true);
  build(p);
  // Empty containers stay closed up as {} and [] even when indented, and no line break follows the
  // last brace.
  EXPECT_EQ(pretty, "{\n  \"a\": \"x\",\n  \"b\": [\n    -1,\n    2,\n    null,\n    false\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

TEST(JsonWriter, MisuseIsAFault) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Inside an object a value is accepted after a key; a bare one throws instead of writing broken
  // JSON.
  EXPECT_THROW(w.string("no key"), qdl::Fault);
  json::Writer w2(out);
  EXPECT_THROW(w2.end_array(), qdl::Fault);
}
