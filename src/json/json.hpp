// Our ordered JSON: a small document reader and the one JSON writer of the system.
//
// The reader keeps object members in document order (duplicates included, so a
// typed reader can refuse or replace them) and records where every value ends,
// so typed readers can report "{description} at line {} column {}" the way users
// expect. The writer appends to a caller's std::string; every JSON text the
// system produces goes through it and its one escaping rule.
//
// Nothing here touches Python, files or global state; everything may run on any
// thread. Input faults are values (ReadError), never exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace qdl::json {

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

// A reading failure. `line` and `column` count from 1; the column counts
// characters (code points), not bytes. `description` is the fault alone.
struct ReadError {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string description;

  // "{description} at line {line} column {column}" (the description alone when
  // line is 0, that is when no position is known).
  std::string message() const;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

// One JSON value. Objects are ordered lists of members; numbers keep their
// source text so integers are read exactly.
class Value {
 public:
  Value() = default;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return bool_; }
  // The string's unescaped text, or a number's source text.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // The first member named `key`, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;

  // Numbers: exact conversions. False when not a number, not integral, or out
  // of range ("1.0" and "1e2" are not integers here; JSON integers only).
  bool to_int64(std::int64_t& out) const;
  bool to_uint64(std::uint64_t& out) const;
  // Any number as the nearest double; false when not a number.
  bool to_double(double& out) const;

  // Byte offset just past this value in the text it was read from.
  std::size_t end_offset() const { return end_; }

  // Builders (used by the reader; handy in tests).
  static Value null_value(std::size_t end = 0);
  static Value boolean(bool b, std::size_t end = 0);
  static Value number(std::string raw, std::size_t end = 0);
  static Value string(std::string s, std::size_t end = 0);
  static Value array(std::vector<Value> items, std::size_t end = 0);
  static Value object(std::vector<Member> members, std::size_t end = 0);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::size_t end_ = 0;
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // byte offset just past the key's closing quote
  Value value;
};

// Maximum nesting of arrays and objects; deeper input is refused.
inline constexpr int kMaxDepth = 128;

// Reads one JSON value from the whole text: UTF-8, whitespace (space, tab, LF,
// CR) allowed around it, nothing else after it. A byte-order mark is not
// skipped (it is an unexpected character at line 1 column 1).
[[nodiscard]] Expected<Value, ReadError> parse(std::string_view text);

// Helpers for typed readers built on the DOM, with the reader's wording. Each
// positions its error the way a streaming reader would: at the last character
// of the value (or key, or closing brace) concerned.

// Line and column (from 1, counting characters) of the character that ends
// just before `end_offset`; (1, 0) for offset 0.
ReadError error_before(std::string_view text, std::size_t end_offset, std::string description);

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map".
std::string describe_unexpected(const Value& v);

// "invalid type: {describe_unexpected}, expected {expected}", at the value's end.
ReadError invalid_type(std::string_view text, const Value& v, std::string_view expected);
// "missing field `{name}`", at the end of the object.
ReadError missing_field(std::string_view text, const Value& object, std::string_view name);
// "duplicate field `{name}`", at the end of the repeated key.
ReadError duplicate_field(std::string_view text, const Member& member);
// "invalid length {n}, expected {expected}", at the end of the array.
ReadError invalid_length(std::string_view text, const Value& array, std::string_view expected);

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Appends `s` as a JSON string literal: \" \\ \b \t \n \f \r, every other
// character below U+0020 as \u00xx (lower-case hex); everything else, U+007F,
// "/" and non-ASCII text included, is copied unchanged.
void append_escaped(std::string& out, std::string_view s);

// Appends the shortest decimal text that reads back as `v`, JSON style:
// "1.0", "12.5", "0.001", "1e16", "1.2345e-7"; non-finite values as null.
void append_double(std::string& out, double v);

// An append-only JSON builder. Commas, colons and (in pretty mode) line breaks
// and two-space indentation are inserted automatically; the caller only states
// structure and values. Misuse (a value where a key is due, unbalanced ends) is
// a bug and throws Fault.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object(); w.key("code"); w.string("LOCA"); w.end_object();   // {"code":"LOCA"}
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(std::int64_t v);
  Writer& uinteger(std::uint64_t v);
  Writer& number(double v);
  Writer& string(std::string_view s);
  // A value that is already JSON text (e.g. a number's source text); copied as is.
  Writer& raw(std::string_view json_text);

  // Shorthands for `key(k)` followed by a value.
  Writer& member(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& member_null(std::string_view k) { return key(k).null(); }
  Writer& member_bool(std::string_view k, bool b) { return key(k).boolean(b); }
  Writer& member_uint(std::string_view k, std::uint64_t v) { return key(k).uinteger(v); }
  // The text, or null when it is absent.
  Writer& member_or_null(std::string_view k, const std::optional<std::string>& s) {
    key(k);
    return s ? string(*s) : null();
  }

  // True once the top-level value is complete.
  bool done() const { return frames_.empty() && wrote_top_; }

 private:
  struct Frame {
    bool object;
    bool first = true;
    bool has_key = false;  // objects: a key was written and its value is due
  };
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  std::vector<Frame> frames_;
  bool wrote_top_ = false;
};

// A whole value written back as JSON (compact or pretty), member order kept.
void write_value(Writer& w, const Value& v);
std::string to_string(const Value& v, bool pretty = false);

}  // namespace qdl::json
