// The JSON document reader: text to an ordered Value tree with value end offsets.
// Pure computation; faults are returned as ReadError with the position of the
// offending character.
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "json/json.hpp"

namespace qdl::json {
namespace {

// Continuation bytes have the form 10xxxxxx, so the top two bits decide: 0xA9 & 0xC0 is 0x80,
// while a lead byte such as 0xC3 gives 0xC0.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Counts the bytes that start a character, so "é" (C3 A9) counts once. Nothing is validated, which
// lets error positions be worked out even in text that is malformed further on.
std::uint64_t count_chars(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) n += !is_continuation(c);
  return n;
}

// Line (from 1) and the byte offset where that line starts, for byte `pos`.
std::pair<std::uint64_t, std::size_t> line_of(std::string_view text, std::size_t pos) {
  std::uint64_t line = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return {line, start};
}

// Position of the character that starts at byte `pos` (EOF: just past the last).
ReadError error_at(std::string_view text, std::size_t pos, std::string description) {
  if (pos >= text.size()) return error_before(text, text.size(), std::move(description));
  auto [line, start] = line_of(text, pos);
  // Columns count characters from 1, not bytes. In `{"é" 1}` the digit is at byte offset 6, but
  // five characters precede it, so its column is 6.
  return ReadError{line, count_chars(text.substr(start, pos - start)) + 1, std::move(description)};
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when malformed.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Read as unsigned, because where plain char is signed a byte such as 0xC3 would be negative and
  // fail the range tests below.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. The length
  // test comes before the read of the next byte, so a sequence cut off by the end of the text is
  // malformed rather than read past the end.
  if (c >= 0xC2 && c <= 0xDF) return (i + 1 < n && is_continuation(p[i + 1])) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n || !is_continuation(p[i + 1]) || !is_continuation(p[i + 2])) return 0;
    if (c == 0xE0 && p[i + 1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[i + 1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n || !is_continuation(p[i + 1]) || !is_continuation(p[i + 2]) || !is_continuation(p[i + 3]))
      return 0;
    if (c == 0xF0 && p[i + 1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[i + 1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Reached by a stray continuation byte, by 0xC0 and 0xC1, and by leads from 0xF5 up.
  return 0;
}

// Picks the shortest form by range and spreads the bits six to a byte: U+00E9 gives 0xC0 | 3 and
// 0x80 | 0x29, that is C3 A9. The code point is not checked here; string() joins surrogate pairs
// and refuses lone ones before it calls this.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Recursive descent over one cursor and one error slot. value, literal, number, string, array and
// object return true with pos_ just past what they read, or false with err_ set. Callers hand a
// false straight up, so the first fault is the one reported. The cursor is not rewound, so a
// Parser serves a single run.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Expected<Value, ReadError> run() {
    Value v;
    // Dereferencing err_ relies on every false from value() having gone through fail_at or
    // fail_eof; a new failure path must do the same.
    if (!value(v, 0)) return unexpected(std::move(*err_));
    skip_ws();
    if (pos_ < s_.size()) return unexpected(error_at(s_, pos_, "trailing characters"));
    return v;
  }

 private:
  // Returns false so that a caller can record the error and leave in one statement.
  bool fail_at(std::size_t pos, const char* description) {
    err_ = error_at(s_, pos, description);
    return false;
  }
  bool fail_eof(const char* description) {
    err_ = error_before(s_, s_.size(), description);
    return false;
  }

  // Skips just the four characters JSON allows as whitespace; std::isspace would also let vertical
  // tab and form feed through.
  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Chooses the reader from the first character that is not whitespace. `depth` is the number of
  // containers already open around this value; scalars do not add to it.
  bool value(Value& out, int depth) {
    skip_ws();
    if (pos_ >= s_.size()) return fail_eof("EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n': return literal("null", out);
      case 't': return literal("true", out);
      case 'f': return literal("false", out);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        // string() has already moved pos_ past the closing quote, so pos_ is the end offset of the
        // value.
        out = Value::string(std::move(text), pos_);
        return true;
      }
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return number(out);
        return fail_at(pos_, "expected value");
    }
  }

  // Compares byte by byte so the error can point at the first wrong character: "nul" ends in an
  // EOF error, "nulx" fails at the x. What follows the word is not looked at, so a top-level
  // "nullx" is refused later, by run().
  bool literal(std::string_view word, Value& out) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return fail_eof("EOF while parsing a value");
      if (s_[pos_ + i] != word[i]) return fail_at(pos_ + i, "expected ident");
    }
    pos_ += word.size();
    out = word[0] == 'n' ? Value::null_value(pos_) : Value::boolean(word[0] == 't', pos_);
    return true;
  }

  // Moves `p` over a possibly empty run of digits and returns whether there was at least one. It
  // records no error, so the caller has to report at `p`.
  bool digits(std::size_t& p) {
    std::size_t start = p;
    while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
    return p > start;
  }

  // Checks the JSON number grammar on a local cursor; pos_ moves only once the whole number is
  // accepted.
  bool number(Value& out) {
    std::size_t p = pos_;
    if (s_[p] == '-') ++p;
    if (p >= s_.size()) return fail_eof("EOF while parsing a value");
    // A leading zero stands alone. For "012" the number read is "0", and the "1" is left for the
    // caller to refuse.
    if (s_[p] == '0') {
      ++p;
    } else if (s_[p] >= '1' && s_[p] <= '9') {
      digits(p);
    } else {
      return fail_at(p, "invalid number");
    }
    if (p < s_.size() && s_[p] == '.') {
      ++p;
      // End of text is tested before the digits so that "1." reports EOF while "1.x" reports an
      // invalid number at the x.
      if (p >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!digits(p)) return fail_at(p, "invalid number");
    }
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      ++p;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!digits(p)) return fail_at(p, "invalid number");
    }
    // The source spelling is kept and converted only on request, so "1.0" stays distinct from "1"
    // and long numbers lose no digits.
    out = Value::number(std::string(s_.substr(pos_, p - pos_)), p);
    pos_ = p;
    return true;
  }

  // Folds four hex digits into `cp`, most significant first: "00e9" runs 0, 0, 14, 233. It moves
  // no cursor, so the caller steps over the digits itself.
  bool hex4(std::size_t p, std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (p + i >= s_.size()) return fail_eof("EOF while parsing a string");
      char c = s_[p + i];
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fail_at(p + i, "invalid escape");
      cp = cp * 16 + d;
    }
    return true;
  }

  // Reads a string literal at pos_ (on the opening quote); pos_ ends past the
  // closing quote.
  bool string(std::string& out) {
    std::size_t p = pos_ + 1;
    // `run` marks the first byte not yet copied to `out`. Bytes that need no change pile up behind
    // `p` and are appended together at the next backslash or at the closing quote.
    std::size_t run = p;
    const std::size_t n = s_.size();
    for (;;) {
      // Fast path: plain ASCII that needs no unescaping.
      while (p < n) {
        unsigned char c = static_cast<unsigned char>(s_[p]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
      }
      if (p >= n) return fail_eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[p]);
      if (c == '"') {
        out.append(s_.data() + run, p - run);
        pos_ = p + 1;
        return true;
      }
      if (c < 0x20) return fail_at(p, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t len = utf8_length(s_, p);
        if (len == 0) return fail_at(p, "invalid unicode code point");
        // A valid multi-byte sequence stays in the pending run and is copied unchanged.
        p += len;
        continue;
      }
      // Backslash escape.
      out.append(s_.data() + run, p - run);
      if (p + 1 >= n) return fail_eof("EOF while parsing a string");
      char e = s_[p + 1];
      // `p` now stands past the escape letter, so an error about that letter is reported at p - 1.
      p += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(p, cp)) return false;
          p += 4;
          // The four digits are already consumed, so p - 1 is the last of them.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(p - 1, "lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p + 1 >= n || s_[p] != '\\' || s_[p + 1] != 'u') {
              if (p >= n) return fail_eof("EOF while parsing a string");
              return fail_at(p, "unexpected end of hex escape");
            }
            std::uint32_t lo;
            if (!hex4(p + 2, lo)) return false;
            // `p` is still on the second backslash, which makes p + 5 the last digit of the second
            // escape.
            if (lo < 0xDC00 || lo > 0xDFFF) return fail_at(p + 5, "lone leading surrogate in hex escape");
            p += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail_at(p - 1, "invalid escape");
      }
      // The escape was written in decoded form, so the next run must start after it; otherwise its
      // source text would be copied as well.
      run = p;
    }
  }

  bool array(Value& out, int depth) {
    // value() and array() or object() call each other, so this limit bounds the stack. It is
    // tested before the bracket is consumed, which puts the error on the bracket. kMaxDepth nested
    // containers pass, and one more is refused.
    if (depth > kMaxDepth) return fail_at(pos_, "recursion limit exceeded");
    ++pos_;  // '['
    std::vector<Value> items;
    skip_ws();
    // The empty array needs its own exit, since the loop below demands a value first.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value::array(std::move(items), pos_);
      return true;
    }
    for (;;) {
      Value item;
      if (!value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        // Without this test "[1,]" would be reported by value() as "expected value". If the text
        // ends after the comma, value() reports the EOF.
        if (pos_ < s_.size() && s_[pos_] == ']') return fail_at(pos_, "trailing comma");
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out = Value::array(std::move(items), pos_);
        return true;
      }
      return fail_at(pos_, "expected `,` or `]`");
    }
  }

  // Members keep their source order, and repeated keys are all kept; refusing duplicates is left
  // to whoever reads the Value.
  bool object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail_at(pos_, "recursion limit exceeded");
    ++pos_;  // '{'
    std::vector<Member> members;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value::object(std::move(members), pos_);
      return true;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[pos_] != '"') return fail_at(pos_, "key must be a string");
      Member m;
      if (!string(m.key)) return false;
      // Taken before the colon and the value are read, so that duplicate_field can point at the
      // key itself.
      m.key_end = pos_;
      skip_ws();
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[pos_] != ':') return fail_at(pos_, "expected `:`");
      ++pos_;
      if (!value(m.value, depth)) return false;
      members.push_back(std::move(m));
      skip_ws();
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') return fail_at(pos_, "trailing comma");
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        out = Value::object(std::move(members), pos_);
        return true;
      }
      return fail_at(pos_, "expected `,` or `}`");
    }
  }

  // A view, not a copy: the text must stay alive while the Parser runs.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<ReadError> err_;
};

}  // namespace

std::string ReadError::message() const {
  if (line == 0) return description;
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ReadError error_before(std::string_view text, std::size_t end_offset, std::string description) {
  if (end_offset > text.size()) end_offset = text.size();
  if (end_offset == 0) return ReadError{1, 0, std::move(description)};
  // Looking up end_offset - 1 keeps the error on the line of that last character, even when it is
  // a newline.
  auto [line, start] = line_of(text, end_offset - 1);
  return ReadError{line, count_chars(text.substr(start, end_offset - start)), std::move(description)};
}

Expected<Value, ReadError> parse(std::string_view text) { return Parser(text).run(); }

// Linear search in source order, so the first of several equal keys wins. The pointer leads into
// this Value and is good only while the Value lives and its members are not changed.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Judges by spelling as well as by size: "1.0" and "1e2" are refused although they are whole, and
// 9223372036854775808 is refused as out of range. from_chars leaves `out` untouched when it fails.
bool Value::to_int64(std::int64_t& out) const {
  if (kind_ != Kind::Number || text_.find_first_of(".eE") != std::string::npos) return false;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  return ec == std::errc() && p == text_.data() + text_.size();
}

// Covers the range above to_int64, up to 18446744073709551615. The minus sign is excluded, so even
// "-0" is refused.
bool Value::to_uint64(std::uint64_t& out) const {
  if (kind_ != Kind::Number || text_.find_first_of(".eE-") != std::string::npos) return false;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  return ec == std::errc() && p == text_.data() + text_.size();
}

bool Value::to_double(double& out) const {
  if (kind_ != Kind::Number) return false;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  // from_chars leaves `out` unset in this case, hence the second conversion: "1e400" comes out as
  // infinity, and the call still succeeds.
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as strtod does.
    out = std::strtod(text_.c_str(), nullptr);
    return true;
  }
  return ec == std::errc();
}

// Sets only the end offset, so a default-built Value has to be null already.
Value Value::null_value(std::size_t end) {
  Value v;
  v.end_ = end;
  return v;
}
Value Value::boolean(bool b, std::size_t end) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  v.end_ = end;
  return v;
}
// `raw` is not checked here. write_value prints it verbatim, so it has to be valid JSON number
// text, as the reader's scan guarantees for its own calls.
Value Value::number(std::string raw, std::size_t end) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(raw);
  v.end_ = end;
  return v;
}
Value Value::string(std::string s, std::size_t end) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  v.end_ = end;
  return v;
}
Value Value::array(std::vector<Value> items, std::size_t end) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  v.end_ = end;
  return v;
}
Value Value::object(std::vector<Member> members, std::size_t end) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  v.end_ = end;
  return v;
}

std::string describe_unexpected(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      std::int64_t i;
      std::uint64_t u;
      // Trying both conversions covers -2^63 to 2^64 - 1. A larger integer such as
      // 18446744073709551616 falls through and is described as floating point
      // `1.8446744073709552e19`.
      if (v.to_int64(i) || v.to_uint64(u)) return "integer `" + v.text() + "`";
      double d = 0;
      v.to_double(d);
      std::string text;
      append_double(text, d);
      // append_double writes "null" for a value that is not finite, which would mislead here, so a
      // number like 1e400 is named "inf" instead.
      if (text == "null") text = d > 0 ? "inf" : (d < 0 ? "-inf" : "NaN");
      return "floating point `" + text + "`";
    }
    case Kind::String: {
      std::string out = "string ";
      // append_escaped supplies the surrounding quotes itself.
      append_escaped(out, v.text());
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// The position is the end of the offending value, so the column is that of its last character.
ReadError invalid_type(std::string_view text, const Value& v, std::string_view expected) {
  return error_before(text, v.end_offset(),
                      "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected));
}

// There is no text to point at for an absent field, so the error sits on the closing brace of the
// object.
ReadError missing_field(std::string_view text, const Value& object, std::string_view name) {
  return error_before(text, object.end_offset(), "missing field `" + std::string(name) + "`");
}

ReadError duplicate_field(std::string_view text, const Member& member) {
  return error_before(text, member.key_end, "duplicate field `" + member.key + "`");
}

ReadError invalid_length(std::string_view text, const Value& array, std::string_view expected) {
  return error_before(text, array.end_offset(),
                      "invalid length " + std::to_string(array.items().size()) + ", expected " + std::string(expected));
}

}  // namespace qdl::json
