// Consumer side: parsing foreign schemas, validating foreign arrays before any
// value is read, and importing whole streams. A foreign producer may hand us
// anything; every check here turns a broken struct into an error text.
#include <bit>
#include <cerrno>
#include <cstring>

#include "arrow/arrow.hpp"

namespace qdl::arrow {
namespace {

// The root sits at depth 0 and the test is depth > kMaxDepth, so a node at depth 64 passes and one
// at 65 is refused. parse_node and Validator::run both recurse; without the limit a child pointer
// that leads back to its parent would run them out of stack.
constexpr int kMaxDepth = 64;
// The cap holds for an array's length and offset, for the last offset of a string or list array,
// and for the slots a fixed-size list addresses in its child.
constexpr std::int64_t kMaxLength = std::int64_t{1} << 62;

using Status = Expected<Ok, std::string>;

Status fail(std::string message) { return unexpected(std::move(message)); }

std::string quoted(std::string_view s) {
  std::string out(1, '\'');
  out.append(s);
  out.push_back('\'');
  return out;
}

// ---------------------------------------------------------------------------
// Schema

bool parse_int(std::string_view s, std::int32_t& out) {
  // Nine digits at most: 999999999 fits an int32, so the loop below cannot overflow. The price is
  // that ten-digit numbers are refused even when they would fit.
  if (s.empty() || s.size() > 9) return false;
  std::int32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Written only on success; a failed parse leaves the caller's value as it was.
  out = v;
  return true;
}

// A lone "-" fails because parse_int refuses the empty rest. The magnitude is at most 999999999,
// so the negation cannot overflow.
bool parse_signed(std::string_view s, std::int32_t& out) {
  if (!s.empty() && s[0] == '-') {
    if (!parse_int(s.substr(1), out)) return false;
    out = -out;
    return true;
  }
  return parse_int(s, out);
}

bool time_unit(char c, TimeUnit& u) {
  switch (c) {
    case 's': u = TimeUnit::Second; return true;
    case 'm': u = TimeUnit::Milli; return true;
    case 'u': u = TimeUnit::Micro; return true;
    case 'n': u = TimeUnit::Nano; return true;
  }
  return false;
}

// Reads the format string alone into `t` (id, unit, sizes). False: unknown.
bool parse_format(std::string_view f, DataType& t) {
  struct Simple { std::string_view format; TypeId id; };
  // Formats without parameters, compared as whole strings: "s" is Int16 while "+s" is a struct.
  // Formats mapped to Opaque are accepted so that a table holding them still parses, but their
  // children are not parsed and their arrays are checked by header only.
  static constexpr Simple kSimple[] = {
      {"n", TypeId::Null},       {"b", TypeId::Boolean},     {"c", TypeId::Int8},         {"C", TypeId::UInt8},
      {"s", TypeId::Int16},      {"S", TypeId::UInt16},      {"i", TypeId::Int32},        {"I", TypeId::UInt32},
      {"l", TypeId::Int64},      {"L", TypeId::UInt64},      {"e", TypeId::Float16},      {"f", TypeId::Float32},
      {"g", TypeId::Float64},    {"z", TypeId::Binary},      {"Z", TypeId::LargeBinary},  {"vz", TypeId::BinaryView},
      {"u", TypeId::Utf8},       {"U", TypeId::LargeUtf8},   {"vu", TypeId::Utf8View},    {"tdD", TypeId::Date32},
      {"tdm", TypeId::Date64},   {"tiM", TypeId::IntervalMonths}, {"tiD", TypeId::IntervalDayTime},
      {"tin", TypeId::IntervalMonthDayNano}, {"+l", TypeId::List}, {"+L", TypeId::LargeList},
      {"+s", TypeId::Struct},    {"+m", TypeId::Map},        {"+r", TypeId::Opaque},      {"+vl", TypeId::Opaque},
      {"+vL", TypeId::Opaque},
  };
  for (const Simple& s : kSimple) {
    if (f == s.format) {
      t.id = s.id;
      return true;
    }
  }
  // "w:16" gives fixed_size 16. parse_int takes no sign, so a size parsed here or for "+w:" is
  // never negative.
  if (f.starts_with("w:")) {
    t.id = TypeId::FixedSizeBinary;
    return parse_int(f.substr(2), t.fixed_size);
  }
  if (f.starts_with("+w:")) {
    t.id = TypeId::FixedSizeList;
    return parse_int(f.substr(3), t.fixed_size);
  }
  if (f.starts_with("+ud:") || f.starts_with("+us:")) {
    t.id = TypeId::Opaque;
    return true;
  }
  // Precision, scale and an optional bit width: "d:19,4,256" leaves rest = "19,4,256", commas at 2
  // and 4, so p = "19", s = "4" and the width is 256. "d:19,4" has no second comma and keeps the
  // default width of 128.
  if (f.starts_with("d:")) {
    t.id = TypeId::Decimal;
    std::string_view rest = f.substr(2);
    std::size_t c1 = rest.find(',');
    if (c1 == std::string_view::npos) return false;
    std::size_t c2 = rest.find(',', c1 + 1);
    std::string_view p = rest.substr(0, c1);
    std::string_view s = rest.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
    t.bit_width = 128;
    if (c2 != std::string_view::npos && !parse_int(rest.substr(c2 + 1), t.bit_width)) return false;
    if (t.bit_width != 32 && t.bit_width != 64 && t.bit_width != 128 && t.bit_width != 256) return false;
    // Only the scale may carry a minus sign.
    return parse_int(p, t.precision) && parse_signed(s, t.scale);
  }
  if (f.size() == 3 && f[0] == 't' && f[1] == 't') {
    if (!time_unit(f[2], t.unit)) return false;
    // The unit decides the storage width: seconds and milliseconds are 32-bit values, microseconds
    // and nanoseconds 64-bit ones. byte_width relies on this split.
    t.id = (t.unit == TimeUnit::Second || t.unit == TimeUnit::Milli) ? TypeId::Time32 : TypeId::Time64;
    return true;
  }
  if (f.size() == 3 && f[0] == 't' && f[1] == 'D') {
    t.id = TypeId::Duration;
    return time_unit(f[2], t.unit);
  }
  // Whatever follows the colon is the timezone, and it may be empty: "tsu:" is a microsecond
  // timestamp without a zone, "tsu:UTC" one in UTC.
  if (f.size() >= 4 && f[0] == 't' && f[1] == 's' && f[3] == ':') {
    t.id = TypeId::Timestamp;
    t.timezone = std::string(f.substr(4));
    return time_unit(f[2], t.unit);
  }
  return false;
}

// Turns one foreign schema node into a DataType, calling itself for children and for the
// dictionary. `top` is true for the root alone and affects only the error texts. The first error
// ends the whole parse; no partial type is returned.
Expected<DataType, std::string> parse_node(const ArrowSchema* s, int depth, bool top) {
  if (s == nullptr) return unexpected(std::string("schema is null"));
  if (depth > kMaxDepth) return unexpected(std::string("schema nests deeper than 64 levels"));
  // Tested before the format, name or children are read, because the other fields of a released
  // struct mean nothing.
  if (s->release == nullptr) return unexpected(std::string(top ? "schema is released" : "child schema is released"));
  if (s->format == nullptr) return unexpected(std::string("schema has no format string"));
  DataType t;
  t.format = s->format;
  if (s->name != nullptr) t.name = s->name;
  t.nullable = (s->flags & kFlagNullable) != 0;
  // parse_format reads the format held in `t` while it fills other fields of the same `t`, so it
  // must not assign t.format.
  if (!parse_format(t.format, t)) return unexpected("unknown Arrow format " + quoted(t.format));
  // Has to come before the reserve and the loop below, which trust both the count and the pointer.
  if (s->n_children < 0 || (s->n_children > 0 && s->children == nullptr)) {
    return unexpected("schema " + quoted(t.format) + " has a broken child list");
  }
  // The default case covers the types without nested values, which must have no children. A struct
  // may have any number, including none, and an opaque type's count is not judged.
  std::int64_t want = -1;  // -1: any number
  switch (t.id) {
    case TypeId::List: case TypeId::LargeList: case TypeId::FixedSizeList: case TypeId::Map: want = 1; break;
    case TypeId::Struct: case TypeId::Opaque: break;
    default: want = 0;
  }
  if (want >= 0 && s->n_children != want) {
    return unexpected("format " + quoted(t.format) + " needs " + std::to_string(want) + " child schema(s), got " +
                      std::to_string(s->n_children));
  }
  // An opaque type keeps an empty child list here whatever the schema holds. Validator::run
  // therefore has to return before layout, which would compare the array's children with that
  // empty list.
  if (t.id != TypeId::Opaque) {
    t.children.reserve(static_cast<std::size_t>(s->n_children));
    for (std::int64_t i = 0; i < s->n_children; ++i) {
      auto child = parse_node(s->children[i], depth + 1, false);
      if (!child) {
        // A struct root's children are the table's columns: say which one.
        const ArrowSchema* c = s->children[i];
        // A null or released child is itself the error, so its name must not be read; the plain
        // message is passed on instead.
        const bool column = top && t.id == TypeId::Struct && c != nullptr && c->release != nullptr && c->name != nullptr;
        if (!column) return unexpected(std::move(child).error());
        return unexpected("column \"" + std::string(c->name) + "\": " + std::move(child).error());
      }
      t.children.push_back(std::move(*child));
    }
  }
  // children[0] exists because a map was held to exactly one child above, and the loop has parsed
  // it by now.
  if (t.id == TypeId::Map && (t.children[0].id != TypeId::Struct || t.children[0].children.size() != 2)) {
    return unexpected(std::string("map entries must be a struct of two fields"));
  }
  // For a dictionary-encoded column the format describes the indices and the nested schema
  // describes the values, so t.id stays the index type. Code that looks at t.id must check
  // t.dictionary first.
  if (s->dictionary != nullptr) {
    if (!is_integer(t.id)) return unexpected("dictionary index type " + quoted(t.format) + " is not an integer");
    QDL_TRY(dict, parse_node(s->dictionary, depth + 1, false));
    t.dictionary = std::make_shared<DataType>(std::move(dict));
  }
  return t;
}

// ---------------------------------------------------------------------------
// UTF-8

// The length of the run of ASCII bytes [p, p+n) begins with, to a multiple
// of 32 bytes (shorter: the caller's loop takes the rest): four words at a
// time, their high bits tested together.
std::size_t ascii_blocks(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    // A byte is ASCII when its top bit is clear, and the mask picks that bit out of each of the
    // eight bytes. On a hit `i` stays at the start of the block, not at the offending byte. With
    // 70 ASCII bytes the result is 64.
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) != 0) break;
  }
  return i;
}

// True when [p, p+n) is well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF); `ascii` tells whether every byte is below 0x80.
bool valid_utf8(const std::uint8_t* p, std::size_t n, bool& ascii) {
  // The skipped blocks are pure ASCII, so `ascii` may start out true and no character can straddle
  // the point where the loop begins.
  std::size_t i = ascii_blocks(p, n);
  ascii = true;
  while (i < n) {
    // Fast path: eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      // memcpy allows the load at an address of any alignment, and the mask test does not depend
      // on byte order.
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    std::size_t len;
    // The range allowed for the second byte. Four lead bytes narrow it: E0 needs A0 or more, else
    // the value would fit two bytes; ED stops at 9F, before the surrogates at U+D800; F0 needs 90
    // or more, else three bytes would do; F4 stops at 8F, which ends at U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes and F5 upwards
    // lies past U+10FFFF; these all fall through to the final else.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else return false;
    // Refuses a character cut off by the end of the range, and must precede the reads of the
    // following bytes.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// ---------------------------------------------------------------------------
// Arrays

int byte_width(const DataType& t) {
  switch (t.id) {
    case TypeId::Int8: case TypeId::UInt8: return 1;
    case TypeId::Int16: case TypeId::UInt16: case TypeId::Float16: return 2;
    case TypeId::Int32: case TypeId::UInt32: case TypeId::Float32: case TypeId::Date32: case TypeId::Time32:
    case TypeId::IntervalMonths: return 4;
    case TypeId::Int64: case TypeId::UInt64: case TypeId::Float64: case TypeId::Date64: case TypeId::Time64:
    case TypeId::Timestamp: case TypeId::Duration: case TypeId::IntervalDayTime: return 8;
    case TypeId::IntervalMonthDayNano: return 16;
    case TypeId::Decimal: return t.bit_width / 8;
    // "w:0" gives a width of 0, for which contents accepts a null value buffer, since there are no
    // bytes to read.
    case TypeId::FixedSizeBinary: return t.fixed_size;
    // Zero means that no fixed width is known here, as for strings, booleans and nested types;
    // contents handles those in cases of their own.
    default: return 0;
  }
}

bool bit(const void* bits, std::int64_t i) {
  // Bits are numbered from the least significant end of each byte: slot 10 is bit 2 of byte 1.
  return (static_cast<const std::uint8_t*>(bits)[i >> 3] >> (i & 7)) & 1;
}

// Counts the set bits and subtracts. Single bits lead up to a byte boundary, then come whole
// words, whole bytes and the leftover bits. For start 5 and len 80 that is bits 5 to 7, one word
// from 8 to 71, one byte from 72 to 79 and bits 80 to 84.
std::int64_t count_clear_bits(const void* bits, std::int64_t start, std::int64_t len) {
  const auto* b = static_cast<const std::uint8_t*>(bits);
  std::int64_t set = 0, i = start, end = start + len;
  while (i < end && (i & 7) != 0) set += bit(b, i++);
  for (; i + 64 <= end; i += 64) {
    std::uint64_t w;
    std::memcpy(&w, b + (i >> 3), 8);
    set += std::popcount(w);
  }
  for (; i + 8 <= end; i += 8) set += std::popcount(static_cast<unsigned>(b[i >> 3]));
  while (i < end) set += bit(b, i++);
  return len - set;
}

// Validates a foreign array against its parsed type in stages, each read only
// once the one before it holds: the header's own fields (a released, negative
// or oversized array is never looked into), the layout its type asks for (how
// many buffers and children), the validity bits against the null count, then
// the contents (offsets, UTF-8, views, dictionary indices, children).
class Validator {
 public:
  Status run(const DataType& t, const ArrowArray* a, std::int64_t needed, int depth);

 private:
  Status header(const DataType& t, const ArrowArray& a, std::int64_t needed);
  Status layout(const DataType& t, const ArrowArray& a);
  Status null_count(const DataType& t, const ArrowArray& a);
  Status contents(const DataType& t, const ArrowArray& a, int depth);
  Status binary(const DataType& t, const ArrowArray& a);
  // On success 0 <= first <= last <= kMaxLength. `first` is where the array's first value starts
  // and `last` is where its final value ends, both counted in the data buffer or the child.
  Status offsets32or64(const DataType& t, const ArrowArray& a, bool large, std::int64_t& first, std::int64_t& last);
  Status views(const DataType& t, const ArrowArray& a);
  Status dictionary(const DataType& t, const ArrowArray& a, int depth);
};

std::string where(const DataType& t) {
  return t.name.empty() ? "array " + quoted(t.format) : "column \"" + t.name + "\" (" + quoted(t.format) + ")";
}

// Validates one node; contents and dictionary call back into it for nested arrays. `needed` is the
// number of slots the parent will address, 0 when nobody has made a demand, as for a root or a
// dictionary's values.
Status Validator::run(const DataType& t, const ArrowArray* ap, std::int64_t needed, int depth) {
  if (ap == nullptr) return fail(where(t) + ": array is null");
  const ArrowArray& a = *ap;
  if (depth > kMaxDepth) return fail("array nests deeper than 64 levels");
  QDL_TRY_OK(header(t, a, needed));
  if (t.id == TypeId::Opaque) return Ok{};  // never read beyond the header
  // Makes sure that the buffer list is long enough for the type, which null_count and contents
  // depend on when they index it.
  QDL_TRY_OK(layout(t, a));
  QDL_TRY_OK(null_count(t, a));
  // An empty array of another kind may leave its value or offset buffers null, since nothing will
  // be read from them. Empty structs still have their children checked, and an empty index array
  // its dictionary.
  if (a.length == 0 && t.id != TypeId::Struct && !t.dictionary) return Ok{};
  // t.id names the index type here, so contents would look at the index buffer alone and miss the
  // dictionary.
  if (t.dictionary) return dictionary(t, a, depth);
  return contents(t, a, depth);
}

// The array's own fields: released or not, lengths, the null count's range,
// and buffer and child lists that are there when counted. `needed`: the
// slots its parent addresses.
Status Validator::header(const DataType& t, const ArrowArray& a, std::int64_t needed) {
  if (a.release == nullptr) return fail(where(t) + ": array is released");
  if (a.length < 0 || a.offset < 0 || a.length > kMaxLength || a.offset > kMaxLength) {
    return fail(where(t) + ": negative or oversized length/offset (" + std::to_string(a.length) + "/" +
                std::to_string(a.offset) + ")");
  }
  // Compares the length alone, without the array's own offset, because a parent addresses slots
  // that are counted after that offset.
  if (a.length < needed) {
    return fail(where(t) + ": length " + std::to_string(a.length) + " is shorter than the " +
                std::to_string(needed) + " slots its parent addresses");
  }
  // -1 is the producer's way of saying that the nulls have not been counted.
  if (a.null_count < -1 || a.null_count > a.length) {
    return fail(where(t) + ": null_count " + std::to_string(a.null_count) + " outside 0.." + std::to_string(a.length));
  }
  if (a.n_buffers < 0 || (a.n_buffers > 0 && a.buffers == nullptr)) return fail(where(t) + ": broken buffer list");
  if (a.n_children < 0 || (a.n_children > 0 && a.children == nullptr)) return fail(where(t) + ": broken child list");
  return Ok{};
}

// The dictionary, buffers and children the type asks for, by count.
Status Validator::layout(const DataType& t, const ArrowArray& a) {
  // Both sides are turned into booleans, so a dictionary must be present in the schema and the
  // array or in neither.
  if ((a.dictionary != nullptr) != (t.dictionary != nullptr)) {
    return fail(where(t) + (t.dictionary ? ": dictionary array missing" : ": unexpected dictionary array"));
  }
  std::int64_t want_buffers;
  switch (t.id) {
    // No buffer is ever read for nulls: some producers (polars) export one empty slot.
    case TypeId::Null: want_buffers = a.n_buffers == 1 ? 1 : 0; break;
    case TypeId::Struct: case TypeId::FixedSizeList: want_buffers = 1; break;
    case TypeId::Binary: case TypeId::LargeBinary: case TypeId::Utf8: case TypeId::LargeUtf8: want_buffers = 3; break;
    // Views have a variable number of buffers: validity, views, any number of data buffers and
    // last the sizes of those. Three is the count with no data buffer at all.
    case TypeId::BinaryView: case TypeId::Utf8View: want_buffers = -1; break;
    default: want_buffers = 2;
  }
  if (want_buffers >= 0 && a.n_buffers != want_buffers) {
    return fail(where(t) + ": expected " + std::to_string(want_buffers) + " buffers, got " + std::to_string(a.n_buffers));
  }
  if (want_buffers < 0 && a.n_buffers < 3) {
    return fail(where(t) + ": expected at least 3 buffers, got " + std::to_string(a.n_buffers));
  }
  const std::int64_t want_children = static_cast<std::int64_t>(t.children.size());
  if (a.n_children != want_children) {
    return fail(where(t) + ": expected " + std::to_string(want_children) + " children, got " +
                std::to_string(a.n_children));
  }
  return Ok{};
}

// The null count against the validity bits, when both are given.
Status Validator::null_count(const DataType& t, const ArrowArray& a) {
  // A null array may have no buffer list at all, so buffers[0] must not be touched for it.
  if (t.id == TypeId::Null) return Ok{};
  // Without validity bits each slot is valid; a count of 0 or -1 agrees with that.
  if (a.buffers[0] == nullptr) {
    if (a.null_count > 0) {
      return fail(where(t) + ": null_count " + std::to_string(a.null_count) + " without a validity buffer");
    }
  } else if (a.null_count >= 0 && a.length > 0) {
    // Only the array's own window is counted. Bits before the offset belong to slots outside it
    // and would spoil the comparison.
    std::int64_t nulls = count_clear_bits(a.buffers[0], a.offset, a.length);
    if (nulls != a.null_count) {
      return fail(where(t) + ": null_count " + std::to_string(a.null_count) + " but the validity bits show " +
                  std::to_string(nulls));
    }
  }
  return Ok{};
}

// The values of a non-empty array (a struct's even when empty) by its type:
// the buffers its values are read from, and each child for the slots this
// array addresses in it.
Status Validator::contents(const DataType& t, const ArrowArray& a, int depth) {
  // Children and buffers are addressed from their start, so the parent's offset counts towards
  // what they must hold.
  const std::int64_t end = a.offset + a.length;
  switch (t.id) {
    case TypeId::Null:
      return Ok{};
    case TypeId::Boolean:
      if (a.buffers[1] == nullptr) return fail(where(t) + ": value buffer is null");
      return Ok{};
    case TypeId::Binary: case TypeId::LargeBinary: case TypeId::Utf8: case TypeId::LargeUtf8:
      return binary(t, a);
    case TypeId::BinaryView: case TypeId::Utf8View:
      return views(t, a);
    case TypeId::List: case TypeId::LargeList: case TypeId::Map: {
      std::int64_t first = 0, last = 0;
      QDL_TRY_OK(offsets32or64(t, a, t.id == TypeId::LargeList, first, last));
      // The child has to reach `last`, not last - first, because offsets are absolute positions in
      // it. Offsets 4, 6, 9 need nine child slots although only five are used.
      return run(t.children[0], a.children[0], last, depth + 1);
    }
    case TypeId::FixedSizeList: {
      std::int64_t n = t.fixed_size;
      // Dividing instead of multiplying keeps the test itself from overflowing. With lists of 3,
      // an offset of 2 and a length of 4, the child must have (2 + 4) * 3 = 18 slots.
      if (n != 0 && end > kMaxLength / n) return fail(where(t) + ": fixed-size list overflows");
      return run(t.children[0], a.children[0], end * n, depth + 1);
    }
    case TypeId::Struct:
      for (std::size_t k = 0; k < t.children.size(); ++k) {
        // Struct children share the parent's slot numbers, so each must be at least offset +
        // length long.
        QDL_TRY_OK(run(t.children[k], a.children[k], end, depth + 1));
      }
      return Ok{};
    default:
      if (byte_width(t) > 0 && a.buffers[1] == nullptr) return fail(where(t) + ": value buffer is null");
      return Ok{};
  }
}

// Binary and string values: offsets in order and within range, a data
// buffer when any value has bytes, and for strings valid UTF-8 that no
// boundary splits.
Status Validator::binary(const DataType& t, const ArrowArray& a) {
  const bool large = t.id == TypeId::LargeBinary || t.id == TypeId::LargeUtf8;
  std::int64_t first = 0, last = 0;
  QDL_TRY_OK(offsets32or64(t, a, large, first, last));
  // When the values are all empty, a null data buffer is fine.
  if (last > first && a.buffers[2] == nullptr) return fail(where(t) + ": data buffer is null");
  if ((t.id != TypeId::Utf8 && t.id != TypeId::LargeUtf8) || last <= first) return Ok{};
  const auto* data = static_cast<const std::uint8_t*>(a.buffers[2]);
  bool ascii = true;
  // The whole byte range is checked in one pass rather than string by string. Bytes that belong to
  // null slots lie in the range too and must also be valid.
  if (!valid_utf8(data + first, static_cast<std::size_t>(last - first), ascii)) {
    return fail(where(t) + ": string data is not valid UTF-8");
  }
  // A boundary inside a multi-byte character splits it between two
  // strings (ASCII text has no such character).
  const std::int64_t end = a.offset + a.length;
  // The outer two boundaries need no look: valid_utf8 has already refused text that starts on a
  // continuation byte or ends in mid-character. For the bytes C3 A9 with offsets 0, 1, 2 the text
  // as a whole is valid, but offset 1 lands on A9 and is refused.
  for (std::int64_t i = a.offset + 1; i < end && !ascii; ++i) {
    std::int64_t o = large ? static_cast<const std::int64_t*>(a.buffers[1])[i]
                           : static_cast<const std::int32_t*>(a.buffers[1])[i];
    // Empty strings at the end have an offset equal to `last`, one past the bytes that may be
    // read.
    if (o < last && is_continuation(data[o])) return fail(where(t) + ": string data is not valid UTF-8");
  }
  return Ok{};
}

namespace {

// Whether the offsets [o, o + count] never decrease: every pair compared,
// without a branch per pair.
template <class Offset>
bool non_decreasing(const Offset* o, std::int64_t count) {
  bool decreasing = false;
  for (std::int64_t i = 0; i < count; ++i) decreasing |= o[i + 1] < o[i];
  return !decreasing;
}

}  // namespace

Status Validator::offsets32or64(const DataType& t, const ArrowArray& a, bool large, std::int64_t& first,
                                std::int64_t& last) {
  if (a.length == 0) {
    first = last = 0;
    if (a.buffers[1] == nullptr) return Ok{};
  }
  if (a.buffers[1] == nullptr) return fail(where(t) + ": offset buffer is null");
  const std::int64_t end = a.offset + a.length;
  auto at = [&](std::int64_t i) -> std::int64_t {
    return large ? static_cast<const std::int64_t*>(a.buffers[1])[i] : static_cast<const std::int32_t*>(a.buffers[1])[i];
  };
  first = at(a.offset);
  if (first < 0) return fail(where(t) + ": first offset " + std::to_string(first) + " is negative");
  // An array of n values has n + 1 offsets, so a.length pairs starting at a.offset cover them up
  // to and including `end`.
  const bool ordered = large ? non_decreasing(static_cast<const std::int64_t*>(a.buffers[1]) + a.offset, a.length)
                             : non_decreasing(static_cast<const std::int32_t*>(a.buffers[1]) + a.offset, a.length);
  if (!ordered) {
    // The first pair out of order, for the message.
    for (std::int64_t i = a.offset + 1; i <= end; ++i) {
      if (at(i) < at(i - 1)) {
        // Offset i closes slot i - 1, counted from the array's own start. Offsets 0, 5, 3 fail at
        // i = 2 and are reported as slot 1, "5 then 3".
        return fail(where(t) + ": offsets decrease at slot " + std::to_string(i - a.offset - 1) + " (" +
                    std::to_string(at(i - 1)) + " then " + std::to_string(at(i)) + ")");
      }
    }
  }
  last = at(end);
  // The offsets are in order and start at 0 or above, so testing the last one bounds those before
  // it.
  if (last > kMaxLength) return fail(where(t) + ": offset out of range");
  return Ok{};
}

Status Validator::views(const DataType& t, const ArrowArray& a) {
  // With five buffers there are two data buffers, at 2 and 3, and their sizes are in buffer 4.
  // layout has ensured at least three, so this is never negative.
  const std::int64_t n_data = a.n_buffers - 3;
  const auto* sizes = static_cast<const std::int64_t*>(a.buffers[a.n_buffers - 1]);
  if (n_data > 0 && sizes == nullptr) return fail(where(t) + ": variadic buffer sizes are missing");
  for (std::int64_t k = 0; k < n_data; ++k) {
    if (sizes[k] < 0) return fail(where(t) + ": negative variadic buffer size");
    if (sizes[k] > 0 && a.buffers[2 + k] == nullptr) return fail(where(t) + ": variadic data buffer is null");
  }
  if (a.buffers[1] == nullptr) return fail(where(t) + ": view buffer is null");
  const auto* views = static_cast<const std::uint8_t*>(a.buffers[1]);
  const bool text = t.id == TypeId::Utf8View;
  for (std::int64_t i = a.offset; i < a.offset + a.length; ++i) {
    // The view of a null slot may hold anything, so it is not judged.
    if (a.buffers[0] != nullptr && !bit(a.buffers[0], i)) continue;
    const std::uint8_t* v = views + 16 * i;
    std::int32_t len, buf, off;
    std::memcpy(&len, v, 4);
    if (len < 0) return fail(where(t) + ": negative view length at slot " + std::to_string(i - a.offset));
    const std::uint8_t* data;
    // A view is 16 bytes with the length in the first four. Up to 12 bytes of value follow
    // directly; a longer value has its buffer index at byte 8 and its offset at byte 12.
    if (len <= 12) {
      data = v + 4;
    } else {
      std::memcpy(&buf, v + 8, 4);
      std::memcpy(&off, v + 12, 4);
      // The index is tested before sizes[buf] is read. The sum is made in 64 bits because two
      // large int32 values, say 2000000000 and 1000000000, would overflow 32.
      if (buf < 0 || buf >= n_data || off < 0 || std::int64_t{off} + len > sizes[buf]) {
        return fail(where(t) + ": view at slot " + std::to_string(i - a.offset) + " points outside its data buffer");
      }
      data = static_cast<const std::uint8_t*>(a.buffers[2 + buf]) + off;
    }
    bool ascii = true;
    // Each value is checked alone here, so a character split between two views fails without a
    // separate boundary test.
    if (text && !valid_utf8(data, static_cast<std::size_t>(len), ascii)) {
      return fail(where(t) + ": string data is not valid UTF-8");
    }
  }
  return Ok{};
}

// The index buffer, the dictionary's own array, and every index within it.
Status Validator::dictionary(const DataType& t, const ArrowArray& a, int depth) {
  if (a.length > 0 && a.buffers[1] == nullptr) return fail(where(t) + ": index buffer is null");
  // No length is demanded of the dictionary; the loop below holds each non-null index against its
  // real length instead. This call also refuses a null dictionary pointer, before the length is
  // read through it.
  QDL_TRY_OK(run(*t.dictionary, a.dictionary, 0, depth + 1));
  const std::int64_t dict_len = a.dictionary->length;
  ColumnView idx(t, a, 0, a.length);
  for (std::int64_t i = 0; i < a.length; ++i) {
    if (idx.is_null(i)) continue;
    bool bad;
    // Compared unsigned: an index of 2^63 or more would turn negative in an int64 and slip under
    // the upper bound. The narrower unsigned types fit an int64 without loss.
    if (t.id == TypeId::UInt64) {
      bad = idx.uint_value(i) >= static_cast<std::uint64_t>(dict_len);
    } else if (t.id == TypeId::UInt8 || t.id == TypeId::UInt16 || t.id == TypeId::UInt32) {
      bad = static_cast<std::int64_t>(idx.uint_value(i)) >= dict_len;
    } else {
      std::int64_t k = idx.int_value(i);
      bad = k < 0 || k >= dict_len;
    }
    if (bad) {
      return fail(where(t) + ": dictionary index at slot " + std::to_string(i) + " is outside the dictionary of " +
                  std::to_string(dict_len) + " values");
    }
  }
  return Ok{};
}

// Must be called while the stream is still held, since the callback and its text belong to the
// stream. If the producer offers no text, `code` is read as an errno value.
std::string stream_error(ArrowArrayStream* s, const char* what, int code) {
  std::string m = std::string("arrow stream ") + what + " failed";
  const char* detail = s->get_last_error != nullptr ? s->get_last_error(s) : nullptr;
  if (detail != nullptr && *detail != '\0') {
    m += ": ";
    m += detail;
  } else {
    m += ": ";
    m += std::strerror(code);
  }
  return m;
}

Status check_batch(const DataType& schema, const ArrowArray& array) {
  Validator v;
  return v.run(schema, &array, 0, 0);
}

}  // namespace

bool is_integer(TypeId id) {
  switch (id) {
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64: return true;
    default: return false;
  }
}

Expected<DataType, std::string> parse_schema(const ArrowSchema& schema) { return parse_node(&schema, 0, true); }

Expected<Ok, std::string> validate_array(const DataType& type, const ArrowArray& array) {
  Validator v;
  return v.run(type, &array, 0, 0);
}

std::int64_t ImportedTable::row_count() const noexcept {
  std::int64_t n = 0;
  for (const ArrayOwner& b : batches) n += b->length;
  return n;
}

// The batch's offset and length are applied to the child, as a struct's slots are its children's
// slots: offset 10 and length 5 select child slots 10 to 14. Neither index is checked, so the
// caller must keep both in range.
ColumnView ImportedTable::column(std::size_t batch, std::size_t col) const noexcept {
  const ArrowArray& b = *batches[batch].get();
  return ColumnView(schema.children[col], *b.children[col], b.offset, b.length);
}

// Pulls the schema once, then batches until the producer signals the end. Each batch is validated
// before it joins the table, and one bad batch fails the whole import, dropping those already
// accepted.
Expected<ImportedTable, std::string> import_stream(ArrowArrayStream* raw) {
  if (raw == nullptr || raw->release == nullptr) return unexpected(std::string("arrow stream is released"));
  StreamOwner stream = StreamOwner::adopt(raw);
  ArrowArrayStream* s = stream.get();
  if (s->get_schema == nullptr || s->get_next == nullptr) {
    return unexpected(std::string("arrow stream lacks its callbacks"));
  }
  ImportedTable table;
  {
    SchemaOwner schema;
    // A producer that reports success without filling the struct then leaves it looking released,
    // and parse_schema refuses it. Otherwise stale bytes could pass for a callback.
    schema->release = nullptr;
    int rc = s->get_schema(s, schema.get());
    if (rc != 0) {
      schema->release = nullptr;  // a failed call leaves nothing we may release
      return unexpected(stream_error(s, "get_schema", rc));
    }
    QDL_TRY(parsed, parse_schema(*schema.get()));
    if (parsed.id != TypeId::Struct || parsed.dictionary) {
      return unexpected("arrow stream schema is " + quoted(parsed.format) + ", not a struct of columns");
    }
    table.schema = std::move(parsed);
  }
  for (;;) {
    ArrayOwner batch;
    // Also makes an untouched struct count as the end of the stream.
    batch->release = nullptr;
    int rc = s->get_next(s, batch.get());
    if (rc != 0) {
      batch->release = nullptr;
      return unexpected(stream_error(s, "get_next", rc));
    }
    if (batch.released()) break;  // end of stream
    if (auto ok = check_batch(table.schema, *batch.get()); !ok) {
      // The batch number is the count of batches accepted so far, so the first is number 0.
      return unexpected("record batch " + std::to_string(table.batches.size()) + ": " + std::move(ok).error());
    }
    table.batches.push_back(std::move(batch));
  }
  return table;
}

Expected<ImportedTable, std::string> import_batch(ArrowSchema* raw_schema, ArrowArray* raw_array) {
  SchemaOwner schema;
  ArrayOwner array;
  // Both structs are adopted before either is judged. If one turns out to be released or invalid,
  // the other is still owned here and not left to the caller, who must treat both as handed over
  // whatever the result.
  if (raw_schema != nullptr && raw_schema->release != nullptr) schema = SchemaOwner::adopt(raw_schema);
  if (raw_array != nullptr && raw_array->release != nullptr) array = ArrayOwner::adopt(raw_array);
  if (schema.released()) return unexpected(std::string("schema is released"));
  if (array.released()) return unexpected(std::string("array is released"));
  QDL_TRY(parsed, parse_schema(*schema.get()));
  if (parsed.id != TypeId::Struct || parsed.dictionary) {
    return unexpected("schema is " + quoted(parsed.format) + ", not a struct of columns");
  }
  ImportedTable table;
  table.schema = std::move(parsed);
  QDL_TRY_OK(check_batch(table.schema, *array.get()));
  table.batches.push_back(std::move(array));
  return table;
}

}  // namespace qdl::arrow
