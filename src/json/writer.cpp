// The one JSON writer: escaping, number text and the append-only builder.
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/fault.hpp"
#include "json/json.hpp"

namespace qdl::json {
namespace {

// Bytes that need an escape: the quote, the backslash and C0 controls.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Filled in at compile time, so append_escaped needs one table lookup per byte instead of three
// comparisons.
struct EscapeTable {
  bool flag[256] = {};
  constexpr EscapeTable() {
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int c = 0; c < 256; ++c) flag[c] = needs_escape(static_cast<unsigned char>(c));
  }
};
constexpr EscapeTable kEscape;

// The decimal digits of an integer.
template <class Integer>
void append_decimal(std::string& out, Integer v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars cannot run out of room and its error code need not be read.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

}  // namespace

// Adds the quotes itself. Bytes from 0x80 up pass through unchanged and unchecked, so the output
// is valid UTF-8 only if `s` is.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    // Fast path: copy runs of characters that need no escape in one append.
    unsigned char c = static_cast<unsigned char>(*p);
    if (!kEscape.flag[c]) {
      ++p;
      continue;
    }
    out.append(run, p - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  // Copies what follows the last escape, or the whole string when there was none.
  out.append(run, p - run);
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  // JSON has no spelling for infinity or NaN. describe_unexpected tests for exactly this text, so
  // the two must change together.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits, then laid out the way JSON writers customarily
  // do: plain decimals for magnitudes 1e-5 ... 1e16, exponent form outside.
  char buf[64];
  // The scientific form has a fixed shape, so digits and exponent can be split at the 'e': 1500
  // gives "1.5e+03", hence digits "15" and exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view etext = sci.substr(epos + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!etext.empty() && etext[0] == '+') etext.remove_prefix(1);
  std::from_chars(etext.data(), etext.data() + etext.size(), exp10);

  const int length = int(digits.size());
  const int kk = exp10 + 1;         // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;        // |v| = digits * 10^k
  if (negative) out.push_back('-');
  // Whole numbers: 1500 has kk = 4 and k = 2, so "15" gets two zeros and ".0", which keeps it
  // recognisable as a double. Zero takes this branch too and gives "0.0".
  if (k >= 0 && kk <= 16) {
    out.append(digits);
    out.append(std::size_t(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk = 2, giving "12" and "5".
    out.append(digits, 0, std::size_t(kk));
    out.push_back('.');
    out.append(digits, std::size_t(kk), std::string::npos);
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.00123 has digits "123" and kk = -2, so two zeros follow the point.
    out.append("0.");
    out.append(std::size_t(-kk), '0');
    out.append(digits);
  } else {
    // One digit before the point, and no sign on a positive exponent: 1e16 has kk = 17 and is
    // written "1e16".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr - eb);
  }
}

// The indent follows the number of open frames, so the end methods pop their frame first to line
// up the closing bracket with its parent.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(frames_.size() * 2, ' ');
}

// Runs ahead of every value and checks that one may stand here. In an array it writes the comma;
// in an object key() has already done so, and the value just uses up the pending key.
void Writer::before_value() {
  if (frames_.empty()) {
    if (wrote_top_) fault("json writer: a second top-level value");
    wrote_top_ = true;
    return;
  }
  Frame& f = frames_.back();
  if (f.object) {
    if (!f.has_key) fault("json writer: a value where a key is due");
    f.has_key = false;
    return;
  }
  if (!f.first) out_.push_back(',');
  f.first = false;
  if (pretty_) newline_indent();
}

// Sets has_key, so exactly one value must follow before the next key or end_object.
Writer& Writer::key(std::string_view k) {
  if (frames_.empty() || !frames_.back().object || frames_.back().has_key) fault("json writer: a key outside an object");
  Frame& f = frames_.back();
  if (!f.first) out_.push_back(',');
  f.first = false;
  if (pretty_) newline_indent();
  append_escaped(out_, k);
  out_.append(pretty_ ? ": " : ":");
  f.has_key = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed only after before_value, which has to act on the parent's frame.
  frames_.push_back(Frame{true});
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  frames_.push_back(Frame{false});
  return *this;
}

Writer& Writer::end_object() {
  if (frames_.empty() || !frames_.back().object || frames_.back().has_key) fault("json writer: unbalanced end_object");
  // `first` is still set when nothing was written, and an empty object then stays "{}" even in
  // pretty mode.
  bool empty = frames_.back().first;
  frames_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back('}');
  return *this;
}

Writer& Writer::end_array() {
  if (frames_.empty() || frames_.back().object) fault("json writer: unbalanced end_array");
  bool empty = frames_.back().first;
  frames_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(']');
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  before_value();
  append_decimal(out_, v);
  return *this;
}

Writer& Writer::uinteger(std::uint64_t v) {
  before_value();
  append_decimal(out_, v);
  return *this;
}

Writer& Writer::number(double v) {
  before_value();
  append_double(out_, v);
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
  return *this;
}

// The text is appended as it stands and counts as one value, so it must be exactly one complete
// JSON value.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  return *this;
}

void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: w.null(); break;
    case Kind::Bool: w.boolean(v.as_bool()); break;
    // Printing the stored spelling avoids a trip through double, which could change digits or turn
    // "1e2" into "100.0".
    case Kind::Number: w.raw(v.text()); break;
    case Kind::String: w.string(v.text()); break;
    case Kind::Array:
      w.begin_array();
      for (const Value& item : v.items()) write_value(w, item);
      w.end_array();
      break;
    case Kind::Object:
      w.begin_object();
      for (const Member& m : v.members()) {
        w.key(m.key);
        write_value(w, m.value);
      }
      w.end_object();
      break;
  }
}

std::string to_string(const Value& v, bool pretty) {
  std::string out;
  Writer w(out, pretty);
  write_value(w, v);
  return out;
}

}  // namespace qdl::json
