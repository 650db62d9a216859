// libFuzzer target: Arrow tables made from the input (integers, floats of
// every width, booleans, strings, dictionary-encoded floats of every width
// and strings under indices of every width, nulls, row-identity columns) with
// given TYPEs and units, each table in one or more record batches (a stream,
// empty batches included), every batch and column possibly a slice of a
// larger array whose other slots hold junk, written by the emit in every
// mode: report, strict, autofix and unchecked, rows in input or key order,
// with or without synthesis and DICT pruning. scripts/fuzz.sh seeds it with
// fuzz/emit_seeds.py.
//
// The property: every value the input holds comes back from the written text
// under its heading, as its TYPE formats it (checked against the reference
// formatter and by reading the number back within the rounding its TYPE
// allows), or the call refuses, and refuses exactly when the input holds
// what has no AGS4 text (an infinity, a line break in a cell, a numeric
// column under a TYPE whose count cannot format it). Strict gives report's
// bytes or refuses for the report's errors; autofix changes only cells on
// lines its listed fixes edit, and none of its fixes is risky; rows in key
// order are the rows in input order, reordered; unchecked writes report's
// bytes, on any number of threads; report's verdict is a whole validation of
// its bytes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/arrow.hpp"
#include "emit/emit.hpp"
#include "fix/fix.hpp"
#include "text/format.hpp"
#include "text/parser.hpp"
#include "text/types.hpp"
#include "validate/findings.hpp"
#include "validate/validate.hpp"
#include "../tests/cpp/hand_arrays.hpp"

namespace {

using namespace qdl;
using Rule = text::TypeFormatter::Rule;

// A broken promise names its line: the checks are inlined into one frame.
void require(bool ok, unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "emit_fuzzer: the check on line %u failed\n", line);
  std::abort();
}

// Reads the fuzz input front to back; past its end the bytes of a generator
// seeded by the input, so that a short input still makes whole tables (and
// the same ones each time it runs).
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    for (std::size_t i = 0; i < size; ++i) state_ = (state_ ^ data[i]) * 0x100000001b3;  // FNV-1a
  }
  std::uint8_t byte() {
    if (at_ < size_) return data_[at_++];
    // splitmix64
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return std::uint8_t(z ^ (z >> 31));
  }
  template <class T>
  T raw() {
    std::uint8_t b[sizeof(T)];
    for (auto& x : b) x = byte();
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::uint64_t state_ = 0xcbf29ce484222325;
};

// ---------------------------------------------------------------------------
// The tables

enum class Kind : std::uint8_t { Int64, Int32, UInt64, Float64, Float32, Float16, Bool, Utf8, DictFloat, DictText };
constexpr Kind kKinds[] = {Kind::Int64,   Kind::Int32, Kind::UInt64, Kind::Float64,   Kind::Float32,
                           Kind::Float16, Kind::Bool,  Kind::Utf8,   Kind::DictFloat, Kind::DictText};

// A slot's value: which member holds it follows the column's kind.
struct Value {
  bool null = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0;      // floats of every width, widened
  std::uint16_t half = 0;  // Float16: the bits
  bool boolean = false;
  std::string text;
};

// The width of a dictionary-encoded column's indices, and the kinds of its values.
struct IndexFormat {
  const char* format;
  std::size_t bytes;
};
constexpr IndexFormat kIndexFormats[] = {{"c", 1}, {"C", 1}, {"s", 2}, {"i", 4}, {"l", 8}, {"L", 8}};
constexpr Kind kDictionaryFloats[] = {Kind::Float64, Kind::Float32, Kind::Float16};

struct Column {
  std::string name;
  Kind kind = Kind::Utf8;
  std::optional<std::string> type, unit;  // given, or none (the dictionary's)
  std::vector<Value> values;
  // A dictionary-encoded column's (its values are indices into its dictionary).
  std::size_t index_format = 0;
  Kind dictionary_kind = Kind::Utf8;
};

struct Table {
  std::string code;
  std::vector<Column> columns;
};

constexpr std::string_view kCodes[] = {"LOCA", "SAMP", "GEOL", "ISPT", "PROJ", "ZZZZ"};
// Per code the headings a column may take: standard ones first, then ours.
const std::map<std::string_view, std::vector<std::string_view>> kHeadings = {
    {"LOCA", {"LOCA_ID", "LOCA_GL", "LOCA_NATE", "LOCA_TYPE", "LOCA_FDEP", "LOCA_REM"}},
    {"SAMP", {"LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID", "SAMP_BASE"}},
    {"GEOL", {"LOCA_ID", "GEOL_TOP", "GEOL_BASE", "GEOL_DESC", "GEOL_LEG"}},
    {"ISPT", {"LOCA_ID", "ISPT_TOP", "ISPT_NVAL", "ISPT_REP"}},
    {"PROJ", {"PROJ_ID", "PROJ_NAME", "PROJ_LOC"}},
    {"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}},
};
constexpr std::string_view kOwnSuffixes[] = {"_XA", "_XB"};
constexpr std::string_view kIdentityColumns[] = {"_id", "_parent_id", "_content_hash"};
// TYPEs as a caller may give them: counts of every spelling, and those no count can be read from.
constexpr std::string_view kTypes[] = {"X",   "2DP", "0DP",  "+1DP", "3DP",  "02DP", " 2dp ", "30DP", "3SF", "1SF",
                                       "40SF", "2SCI", "0SCI", "DT",  "YN",   "PA",   "ID",    "U",    ""};
// Refusals are rare where the input's bytes run out and the generator's take
// over: a byte of 255 (or 254) picks one.
constexpr std::string_view kUncountedTypes[] = {"SF",    "0SF",   "DP",  "2 DP",
                                                 "-1DP",  "2\"DP", "+0SF", "1.5DP",
                                                 "SCI",   "2 SCI"};
constexpr std::string_view kUnits[] = {"", "m", "yyyy-mm-dd", " "};
// Text cells are made of these, and now and then of a line break.
constexpr std::string_view kPieces[] = {"a", "B", "1", ".", " ", "\"", ",", "-", "\xc3\xa9", "|", "+", "0", "5",
                                        "e", "CP", "2.50", "x y", "T", "9", "Z", "\t", "'", "?", "A", "b", "7"};

std::string text_value(Input& in) {
  std::string s;
  for (int n = in.byte() % 6; n > 0; --n) {
    const std::uint8_t b = in.byte();
    s += b == 255 ? "\n" : b == 254 ? "\r" : kPieces[b % std::size(kPieces)];
  }
  return s;
}

double float_value(Input& in) {
  const std::uint8_t b = in.byte();
  if (b == 255) return (in.byte() & 1) ? INFINITY : -INFINITY;
  switch (b % 8) {
    case 0: case 1: return double(in.raw<std::int16_t>()) / 100;  // a measurement's kind of value
    case 2: return std::numeric_limits<double>::quiet_NaN();
    case 3: return -0.0;
    case 4: return double(in.raw<std::int8_t>()) * std::pow(10.0, in.byte() % 8);
    case 5: return double(in.raw<std::int32_t>()) / 1000 * std::pow(10.0, in.byte() % 40 - 20);
    default: return in.raw<double>();  // any double: subnormals, huge values, NaN payloads
  }
}

std::int64_t integer_value(Input& in) {
  switch (in.byte() % 4) {
    case 0: return std::int8_t(in.byte());
    case 1: return in.raw<std::int32_t>();
    case 2: return (in.byte() & 1) ? std::numeric_limits<std::int64_t>::min() : (std::int64_t(1) << 53) + 1;
    default: return in.raw<std::int64_t>();
  }
}

// Float16 bits: mostly ordinary values (an infinity only when the bits
// given make one), sometimes NaN, rarely -inf.
std::uint16_t half_value(Input& in) {
  const std::uint8_t b = in.byte();
  if (b == 255) return 0xfc00;
  if (b % 6 == 4) return 0x7e00;
  const auto bits = in.raw<std::uint16_t>();
  return (bits & 0x7fff) == 0x7c00 && b != 254 ? 0x3c00 : bits;
}

double half_to_double(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 31) return mantissa ? std::numeric_limits<double>::quiet_NaN() : sign * INFINITY;
  return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

Value value_of(Input& in, Kind kind, std::size_t dictionary_size) {
  Value v;
  v.null = in.byte() % 6 == 5;
  switch (kind) {
    case Kind::Int64: v.integer = integer_value(in); break;
    case Kind::Int32: v.integer = in.raw<std::int32_t>(); break;
    case Kind::UInt64: v.unsigned_integer = (in.byte() & 1) ? in.raw<std::uint64_t>() : in.byte(); break;
    case Kind::Float64: v.number = float_value(in); break;
    case Kind::Float32: {
      // A finite double beyond a float's range would become an infinity.
      const double x = float_value(in);
      v.number = double(float(std::isfinite(x) && std::fabs(x) > 1e38 ? std::fmod(x, 1e38) : x));
      break;
    }
    case Kind::Float16: v.half = half_value(in); v.number = half_to_double(v.half); break;
    case Kind::Bool: v.boolean = in.byte() & 1; break;
    case Kind::Utf8: v.text = text_value(in); break;
    case Kind::DictFloat: case Kind::DictText: v.integer = in.byte() % dictionary_size; break;  // the index
  }
  return v;
}

struct Options {
  emit::EmitOptions emit;
  unsigned unchecked_threads = 1;
  // The options are the defaults of emit_unchecked (edition and threads aside).
  bool defaults() const {
    return !emit.synthesise_metadata && emit.dict_rows == dict::DictRows::Keep &&
           emit.row_order == dict::RowOrder::Input;
  }
};

// ---------------------------------------------------------------------------
// Arrow arrays of the tables, built by hand over buffers the harness owns

using arrow::testing::HandArray;
using arrow::testing::HandSchema;

// Hands the harness's batches over one by one, then the end of the stream.
struct HandStream {
  HandSchema* schema;
  std::vector<HandArray*> batches;
  std::size_t next = 0;
  arrow::ArrowArrayStream raw{};

  HandStream(HandSchema* s, std::vector<HandArray*> b) : schema(s), batches(std::move(b)) {
    raw.get_schema = [](arrow::ArrowArrayStream* self, arrow::ArrowSchema* out) {
      *out = static_cast<HandStream*>(self->private_data)->schema->raw;
      return 0;
    };
    raw.get_next = [](arrow::ArrowArrayStream* self, arrow::ArrowArray* out) {
      auto* stream = static_cast<HandStream*>(self->private_data);
      if (stream->next == stream->batches.size()) out->release = nullptr;  // the end
      else *out = stream->batches[stream->next++]->raw;
      return 0;
    };
    raw.get_last_error = [](arrow::ArrowArrayStream*) -> const char* { return nullptr; };
    raw.release = [](arrow::ArrowArrayStream* self) { self->release = nullptr; };
    raw.private_data = this;
  }
  HandStream(const HandStream&) = delete;
};

// Every buffer, schema, array and stream of one input's tables, at addresses
// that stay put while more are added.
struct Arrays {
  std::deque<std::vector<std::uint8_t>> buffers;
  std::deque<HandSchema> schemas;
  std::deque<HandArray> arrays;
  std::deque<HandStream> streams;

  const void* keep(std::vector<std::uint8_t> bytes) {
    return buffers.emplace_back(std::move(bytes)).data();
  }
};

template <class T>
void put(std::vector<std::uint8_t>& buffer, T v) {
  const auto at = buffer.size();
  buffer.resize(at + sizeof v);
  std::memcpy(buffer.data() + at, &v, sizeof v);
}

// The slots of one array: `length` of them from `offset` on, and junk before
// and after, as a producer's slice of a larger array leaves them. The junk is
// any value of the kind (an infinity, a line break): the emit never reads it.
struct Slots {
  std::vector<Value> all;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// `shown` at slots [lead, lead + shown.size()) of an array that may begin past
// the start of its buffers and run on after them; its other slots are junk (a
// dictionary's indices stay within its `dictionary_size` values).
Slots slots_of(Input& in, Kind kind, std::size_t dictionary_size, std::span<const Value> shown, std::size_t lead) {
  const std::uint8_t b = in.byte();
  const std::size_t before = (b & 1) ? (b >> 1) % 4 : 0, after = (b & 1) ? (b >> 3) % 4 : 0;
  Slots s;
  for (std::size_t i = 0; i < before + lead; ++i) s.all.push_back(value_of(in, kind, dictionary_size));
  s.all.insert(s.all.end(), shown.begin(), shown.end());
  for (std::size_t i = 0; i < after; ++i) s.all.push_back(value_of(in, kind, dictionary_size));
  s.offset = std::int64_t(before);
  s.length = std::int64_t(lead + shown.size() + after);
  return s;
}

// The validity bitmap over every slot (none when no slot is null) and the
// null count of the array's own slots, or -1 (not counted) when `uncounted`.
const void* validity(Arrays& owner, const Slots& s, bool uncounted, std::int64_t& null_count) {
  std::vector<std::uint8_t> bits((s.all.size() + 7) / 8, 0);
  std::int64_t nulls = 0;
  bool any = false;
  for (std::size_t i = 0; i < s.all.size(); ++i) {
    if (!s.all[i].null) {
      bits[i / 8] |= std::uint8_t(1u << (i % 8));
      continue;
    }
    any = true;
    if (std::int64_t(i) >= s.offset && std::int64_t(i) < s.offset + s.length) ++nulls;
  }
  null_count = uncounted ? -1 : nulls;
  return any && null_count != 0 ? owner.keep(std::move(bits)) : nullptr;
}

// The Arrow format of each kind's array (a dictionary's: see kIndexFormats).
constexpr const char* kFormats[] = {"l", "i", "L", "g", "f", "e", "b", "u", "", ""};
static_assert(std::size(kFormats) == std::size(kKinds));

// The column's schema; a dictionary-encoded column's names its index width
// and holds its values' schema.
HandSchema* column_schema(Arrays& owner, const Column& c) {
  const bool encoded = c.kind == Kind::DictFloat || c.kind == Kind::DictText;
  auto& schema = owner.schemas.emplace_back(
      encoded ? kIndexFormats[c.index_format].format : kFormats[std::size_t(c.kind)], c.name);
  if (encoded) schema.raw.dictionary = &owner.schemas.emplace_back(kFormats[std::size_t(c.dictionary_kind)]).raw;
  return &schema;
}

// The data buffers of `kind`'s values in the slots (a dictionary's indices
// `index_bytes` wide): the offsets and characters of strings, else the values.
void put_values(Arrays& owner, Kind kind, std::size_t index_bytes, const Slots& s, std::vector<const void*>& buffers) {
  std::vector<std::uint8_t> data;
  if (kind == Kind::Utf8) {
    std::vector<std::uint8_t> offsets;
    put<std::int32_t>(offsets, 0);
    for (const Value& v : s.all) {
      data.insert(data.end(), v.text.begin(), v.text.end());
      put<std::int32_t>(offsets, std::int32_t(data.size()));
    }
    buffers.push_back(owner.keep(std::move(offsets)));
  }
  for (std::size_t i = 0; i < s.all.size() && kind != Kind::Utf8; ++i) {
    const Value& v = s.all[i];
    switch (kind) {
      case Kind::Int64: put(data, v.integer); break;
      case Kind::Int32: put(data, std::int32_t(v.integer)); break;
      case Kind::UInt64: put(data, v.unsigned_integer); break;
      case Kind::Float64: put(data, v.number); break;
      case Kind::Float32: put(data, float(v.number)); break;
      case Kind::Float16: put(data, v.half); break;
      case Kind::Bool:
        if (i % 8 == 0) data.push_back(0);
        if (v.boolean) data.back() |= std::uint8_t(1u << (i % 8));
        break;
      case Kind::DictFloat: case Kind::DictText: {
        const auto k = std::uint64_t(v.integer);  // little-endian: its low bytes are the narrower index
        const auto at = data.size();
        data.resize(at + index_bytes);
        std::memcpy(data.data() + at, &k, index_bytes);
        break;
      }
      case Kind::Utf8: break;
    }
  }
  data.push_back(0);  // never empty, so never a null pointer
  buffers.push_back(owner.keep(std::move(data)));
}

// An array of `kind`'s values in the slots (a dictionary-encoded column's
// indices, its dictionary another array, sliced in its turn).
HandArray* column_array(Input& in, Arrays& owner, const Column& c, Kind kind, const Slots& s,
                        const std::vector<Value>& dictionary) {
  std::int64_t nulls = 0;
  std::vector<const void*> buffers = {validity(owner, s, in.byte() % 4 == 0, nulls)};
  const bool encoded = kind == Kind::DictFloat || kind == Kind::DictText;
  put_values(owner, kind, encoded ? kIndexFormats[c.index_format].bytes : 0, s, buffers);
  auto& array = owner.arrays.emplace_back(s.length, std::move(buffers), std::vector<HandArray*>{}, nulls, s.offset);
  if (encoded) {
    const Slots values = slots_of(in, c.dictionary_kind, 0, dictionary, 0);
    array.raw.dictionary = &column_array(in, owner, c, c.dictionary_kind, values, {})->raw;
  }
  return &array;
}

// Where a table's rows split into record batches: 1 to 3 of them, any of
// them empty.
std::vector<std::size_t> batch_bounds(Input& in, std::size_t rows) {
  std::vector<std::size_t> bounds = {0, rows};
  for (int k = in.byte() % 4; k > 1; --k) bounds.push_back(in.byte() % (rows + 1));
  std::sort(bounds.begin(), bounds.end());
  return bounds;
}

// The rows [first, last) of the table as one struct array: the struct's
// offset `lead` into its columns' arrays, each of which may be a slice in its
// turn.
HandArray* batch_of(Input& in, Arrays& owner, const Table& t, const std::vector<Value>* dictionaries,
                    std::size_t first, std::size_t last) {
  const std::size_t lead = in.byte() % 4 == 3 ? 1 + in.byte() % 3 : 0;
  std::vector<HandArray*> columns;
  for (std::size_t j = 0; j < t.columns.size(); ++j) {
    const Column& c = t.columns[j];
    const std::span<const Value> rows(c.values.data() + first, last - first);
    const Slots s = slots_of(in, c.kind, dictionaries[j].size(), rows, lead);
    columns.push_back(column_array(in, owner, c, c.kind, s, dictionaries[j]));
  }
  return &owner.arrays.emplace_back(std::int64_t(last - first), std::vector<const void*>{nullptr}, std::move(columns),
                                    0, std::int64_t(lead));
}

// ---------------------------------------------------------------------------
// What the emit must write

bool is_text(Kind k) { return k == Kind::Utf8 || k == Kind::DictText; }
bool is_float(Kind k) { return k == Kind::Float64 || k == Kind::Float32 || k == Kind::Float16 || k == Kind::DictFloat; }
// Formatted as a number by its TYPE (a dictionary's values and a half are shown as they are).
bool is_numeric(Kind k) {
  return k == Kind::Int64 || k == Kind::Int32 || k == Kind::UInt64 || k == Kind::Float64 || k == Kind::Float32;
}
bool is_identity(std::string_view name) {
  return std::find(std::begin(kIdentityColumns), std::end(kIdentityColumns), name) != std::end(kIdentityColumns);
}

// The kind whose text the column's cells show: a dictionary's halves are
// shown as halves are.
Kind shown_kind(const Column& c) {
  return c.kind == Kind::DictFloat && c.dictionary_kind == Kind::Float16 ? Kind::Float16 : c.kind;
}

// The value a slot holds, read through the column's dictionary.
const Value& held(const Column& c, std::size_t row, const std::vector<Value>& dictionary) {
  const Value& v = c.values[row];
  return (c.kind == Kind::DictFloat || c.kind == Kind::DictText) && !v.null ? dictionary[std::size_t(v.integer)] : v;
}

// Why the emit must refuse the tables, if it must: an infinity or a line break
// in a written cell, or a numeric column under a TYPE no count can be read
// from. (Row-identity columns are never read.)
bool must_refuse(const std::vector<Table>& tables, const std::vector<std::vector<Value>>& dictionaries) {
  std::size_t d = 0;
  for (const Table& t : tables) {
    for (const Column& c : t.columns) {
      const std::vector<Value>& dictionary = dictionaries[d++];
      if (is_identity(c.name)) continue;
      if (is_numeric(c.kind) && c.type) {
        const std::string code = text::normalise_type_code(*c.type);
        if (!text::has_usable_count(code)) return true;
      }
      for (std::size_t r = 0; r < c.values.size(); ++r) {
        const Value& v = held(c, r, dictionary);
        if (v.null) continue;
        if (is_float(c.kind) && std::isinf(v.number)) return true;
        if (is_text(c.kind) && v.text.find_first_of("\r\n") != std::string::npos) return true;
      }
    }
  }
  return false;
}

// `text` reads back as a number within what rounding under `rule` with
// `places` (capped as the formatter caps it) may move `x`.
void require_reads_back(std::string_view text, double x, Rule rule, std::uint64_t places) {
  const auto w = text::parse_number(text);
  require(w.has_value());
  const double n = double(std::min<std::uint64_t>(places, 30));
  const double slack = 4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(x), std::fabs(*w)) +
                       std::numeric_limits<double>::denorm_min();
  double allowed = 0;
  switch (rule) {
    case Rule::ZeroDp: allowed = 0.5; break;
    case Rule::Dp: allowed = 0.5 * std::pow(10.0, -n); break;
    case Rule::Sf: allowed = 0.5 * std::fabs(x) * std::pow(10.0, 1 - std::max(n, 1.0)); break;
    case Rule::Sci: allowed = 0.5 * std::fabs(x) * std::pow(10.0, -n); break;
    default: break;  // shortest round trip: exact
  }
  require(std::fabs(*w - x) <= allowed + slack || (allowed == 0 && *w == x));
}

std::string digits(std::int64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
std::string digits(std::uint64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The written cell of value `v` of a column of `kind` under `type` (the TYPE
// row's text) holds the value.
void require_cell(std::string_view cell, Kind kind, const Value& v, std::string_view type) {
  if (v.null) return require(cell.empty());
  const text::TypeFormatter format(type);
  const Rule rule = format.rule();
  const std::uint64_t places = format.places();
  const bool counted = rule == Rule::Dp || rule == Rule::Sf || rule == Rule::Sci;
  switch (kind) {
    case Kind::Int64: case Kind::Int32: case Kind::UInt64: {
      const bool negative = kind != Kind::UInt64 && v.integer < 0;
      const std::uint64_t magnitude = kind == Kind::UInt64 ? v.unsigned_integer
                                      : negative          ? 0 - std::uint64_t(v.integer)
                                                          : std::uint64_t(v.integer);
      const std::string own = kind == Kind::UInt64 ? digits(v.unsigned_integer) : digits(v.integer);
      if (!counted) return require(cell == own);
      if (rule == Rule::Dp) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(places, 30));
        return require(cell == (n == 0 ? own : own + "." + std::string(n, '0')));
      }
      // Within a double's exact range the reference formatter's text; beyond
      // it the integer's own digits rounded, read back within the rounding.
      const double x = negative ? -double(magnitude) : double(magnitude);
      if (magnitude <= (std::uint64_t(1) << 53))
        require(cell == text::format_value_for_type(text::CellValue::of_integer(std::int64_t(x)), type));
      return require_reads_back(cell, x, rule, places);
    }
    case Kind::Float64: case Kind::Float32: {
      if (std::isnan(v.number)) return require(cell.empty());
      if (rule == Rule::ZeroDp) require(cell == text::format_fixed(v.number, 0));
      else require(cell == text::format_value_for_type(text::CellValue::of_float(v.number), type));
      return require_reads_back(cell, v.number, counted || rule == Rule::ZeroDp ? rule : Rule::Other, places);
    }
    case Kind::Float16: case Kind::DictFloat: {
      // Its display text, whatever the TYPE: the shortest that reads back, no exponent.
      if (std::isnan(v.number)) return require(cell.empty());
      require(cell.find_first_of("eE") == std::string_view::npos);
      if (kind == Kind::Float16) {
        float f = 0;
        require(std::from_chars(cell.data(), cell.data() + cell.size(), f).ec == std::errc());
        return require(f == float(v.number));
      }
      return require_reads_back(cell, v.number, Rule::Other, 0);
    }
    case Kind::Bool:
      return require(cell == (rule == Rule::YesNo ? (v.boolean ? "Y" : "N") : (v.boolean ? "true" : "false")));
    case Kind::Utf8: case Kind::DictText: return require(cell == v.text);
  }
}

using Rows = std::vector<std::vector<std::string>>;

// A group's DATA rows as texts, each under the headings in `order`.
Rows rows_of(const text::ParsedGroup& g, const std::vector<std::size_t>& order) {
  Rows out;
  for (const text::DataRow& row : g.rows) {
    std::vector<std::string> cells;
    for (std::size_t c : order) cells.emplace_back(text::group_cell_or_empty(g, row, c));
    out.push_back(std::move(cells));
  }
  return out;
}

// The written document holds every table's values under their headings, in
// input order; returns it parsed.
text::ParsedFile require_tables(std::string_view bytes, const std::vector<Table>& tables,
                                const std::vector<std::vector<Value>>& dictionaries) {
  auto parsed = text::parse_document(bytes, text::ParseOptions{});
  require(parsed.has_value());
  std::size_t d = 0;
  for (const Table& t : tables) {
    const text::ParsedGroup* g = parsed->group(t.code);
    require(g != nullptr && g->blocks.empty());
    std::size_t written = 0;
    for (const Column& c : t.columns) {
      const std::vector<Value>& dictionary = dictionaries[d++];
      const auto at = std::find(g->headings.begin(), g->headings.end(), c.name);
      if (is_identity(c.name)) {
        require(at == g->headings.end());
        continue;
      }
      require(at != g->headings.end());
      ++written;
      const auto j = std::size_t(at - g->headings.begin());
      require(j < g->types.size() && j < g->units.size());
      if (c.type) require(g->types[j] == *c.type);  // a given TYPE or unit stands as given
      if (c.unit) require(g->units[j] == *c.unit);
      require(g->rows.size() == c.values.size());
      for (std::size_t r = 0; r < g->rows.size(); ++r)
        require_cell(text::group_cell_or_empty(*g, g->rows[r], j), shown_kind(c), held(c, r, dictionary), g->types[j]);
    }
    require(g->headings.size() == written);
  }
  return std::move(*parsed);
}

bool refusal_for_cells(const write::EmitError& e) {
  return e.kind == write::EmitErrc::UnwritableColumn || e.kind == write::EmitErrc::EmbeddedNewline;
}

// ---------------------------------------------------------------------------
// The input

std::vector<Table> make_tables(Input& in, std::vector<std::vector<Value>>& dictionaries) {
  std::vector<Table> tables;
  std::set<std::string_view> codes;
  for (int k = 1 + in.byte() % 3; k > 0; --k) {
    const std::string_view code = kCodes[in.byte() % std::size(kCodes)];
    if (!codes.insert(code).second) continue;
    Table t{std::string(code), {}};
    std::vector<std::string> names(kHeadings.at(code).begin(), kHeadings.at(code).end());
    for (std::string_view suffix : kOwnSuffixes) names.push_back(std::string(code) + std::string(suffix));
    for (std::string_view id : kIdentityColumns) names.emplace_back(id);
    const std::size_t rows = in.byte() % 8 == 7 ? in.byte() % 64 : 1 + in.byte() % 4;
    std::set<std::string> taken;
    for (int n = 1 + in.byte() % 6; n > 0; --n) {
      Column c;
      c.name = names[in.byte() % names.size()];
      if (t.columns.empty() && is_identity(c.name)) c.name = names[0];  // one heading at least
      if (!taken.insert(c.name).second) continue;
      c.kind = kKinds[in.byte() % std::size(kKinds)];
      const std::uint8_t given = in.byte();
      if (given & 1) {
        const std::uint8_t pick = in.byte();
        c.type = std::string(pick >= 254 ? kUncountedTypes[in.byte() % std::size(kUncountedTypes)]
                                         : kTypes[pick % std::size(kTypes)]);
      }
      if (given & 0x80) c.unit = std::string(kUnits[in.byte() % std::size(kUnits)]);
      std::vector<Value> dictionary;
      if (c.kind == Kind::DictFloat || c.kind == Kind::DictText) {
        c.index_format = in.byte() % std::size(kIndexFormats);
        c.dictionary_kind =
            c.kind == Kind::DictText ? Kind::Utf8 : kDictionaryFloats[in.byte() % std::size(kDictionaryFloats)];
        for (int m = 1 + in.byte() % 4; m > 0; --m) dictionary.push_back(value_of(in, c.dictionary_kind, 0));
      }
      for (std::size_t r = 0; r < rows; ++r) c.values.push_back(value_of(in, c.kind, dictionary.size()));
      dictionaries.push_back(std::move(dictionary));
      t.columns.push_back(std::move(c));
    }
    tables.push_back(std::move(t));
  }
  return tables;
}

Options make_options(Input& in) {
  const std::uint8_t bits = in.byte();
  Options o;
  o.emit.edition = dict::kAllEditions[in.byte() % dict::kAllEditions.size()];
  o.emit.synthesise_metadata = bits & 1;
  o.emit.row_order = (bits & 2) ? dict::RowOrder::Key : dict::RowOrder::Input;
  o.emit.dict_rows = (bits & 4) ? dict::DictRows::Prune : dict::DictRows::Keep;
  o.emit.write_threads = 1;
  o.unchecked_threads = 1 + (bits >> 3) % 3;
  if (bits & 0x40) o.emit.tran = emit::TranStamp{"1", "2024-05-01", "Drill Co", "Client", "Final", "", {}, {}};
  return o;
}

// The Arrow inputs of the tables: each in record batches of a stream, or a
// batch alone when one; every batch a slice of its columns' arrays, which may
// be slices in their turn.
std::vector<emit::ArrowGroupInput> arrow_inputs(Input& in, const std::vector<Table>& tables,
                                                const std::vector<std::vector<Value>>& dictionaries, Arrays& owner) {
  std::vector<emit::ArrowGroupInput> out;
  std::size_t d = 0;
  for (const Table& t : tables) {
    emit::HeadingTexts units, types;
    std::vector<HandSchema*> columns;
    for (const Column& c : t.columns) {
      columns.push_back(column_schema(owner, c));
      if (c.type) types.emplace(c.name, *c.type);
      if (c.unit) units.emplace(c.name, *c.unit);
    }
    auto& schema = owner.schemas.emplace_back("+s", "", std::move(columns));
    const std::vector<std::size_t> bounds = batch_bounds(in, t.columns.empty() ? 0 : t.columns[0].values.size());
    std::vector<HandArray*> batches;
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b)
      batches.push_back(batch_of(in, owner, t, &dictionaries[d], bounds[b], bounds[b + 1]));
    d += t.columns.size();
    auto table = batches.size() == 1 && in.byte() % 2 == 0
                     ? arrow::import_batch(&schema.raw, &batches[0]->raw)
                     : arrow::import_stream(&owner.streams.emplace_back(&schema, std::move(batches)).raw);
    require(table.has_value());
    emit::ArrowGroupInput input;
    input.code = t.code;
    input.table = std::move(*table);
    if (!units.empty()) input.units = std::move(units);
    if (!types.empty()) input.types = std::move(types);
    out.push_back(std::move(input));
  }
  return out;
}

// One input's tables, the options the input chose, and what the emit is
// given of them.
struct Emitted {
  const Options& options;
  const std::vector<Table>& tables;
  const std::vector<std::vector<Value>>& dictionaries;
  const std::vector<emit::ArrowGroupInput>& inputs;
  bool refuse;  // the tables hold what has no AGS4 text

  emit::EmitOptions in_mode(dict::EmitMode mode) const {
    emit::EmitOptions o = options.emit;
    o.mode = mode;
    return o;
  }
};

// Report, rows in input order: the values under their headings, or refused
// exactly when the tables hold what has no text.
Expected<emit::EmitResult, write::EmitError> check_report_in_input_order(const Emitted& e) {
  emit::EmitOptions report = e.in_mode(dict::EmitMode::Report);
  report.row_order = dict::RowOrder::Input;
  auto base = emit::emit_checked(e.inputs, report);
  if (e.refuse) {
    require(!base && refusal_for_cells(base.error()));
  } else {
    require(base.has_value());
    (void)require_tables(base->bytes.view(), e.tables, e.dictionaries);
  }
  return base;
}

// Unchecked: the bytes of report with the default options, on any number of threads.
void check_unchecked(const Emitted& e, const Expected<emit::EmitResult, write::EmitError>& base) {
  auto unchecked = emit::emit_unchecked(e.inputs, e.options.emit.edition, e.options.unchecked_threads);
  require(unchecked.has_value() == !e.refuse);
  if (unchecked) {
    (void)require_tables(unchecked->view(), e.tables, e.dictionaries);
    if (e.options.defaults()) require(unchecked->view() == base->bytes.view());
  } else {
    require(refusal_for_cells(unchecked.error()));
  }
}

// Strict and autofix refuse what report refuses.
void check_every_mode_refuses(const Emitted& e) {
  for (const dict::EmitMode mode : {dict::EmitMode::Strict, dict::EmitMode::AutoFix}) {
    auto r = emit::emit_checked(e.inputs, e.in_mode(mode));
    require(!r && refusal_for_cells(r.error()));
  }
}

// Report with the options' row order: rows in key order are the rows in
// input order (`input_order`, report's bytes with rows in input order),
// reordered; else the same bytes.
void check_row_order(const Emitted& e, std::string_view input_order, std::string_view report_bytes,
                     const text::ParsedFile& report_parsed) {
  if (e.options.emit.row_order != dict::RowOrder::Key) {
    require(report_bytes == input_order);
    return;
  }
  const text::ParsedFile in_input_order = require_tables(input_order, e.tables, e.dictionaries);
  for (const Table& t : e.tables) {
    const text::ParsedGroup& a = *in_input_order.group(t.code);
    const text::ParsedGroup* b = report_parsed.group(t.code);
    require(b != nullptr && b->headings == a.headings);
    std::vector<std::size_t> every(a.headings.size());
    for (std::size_t j = 0; j < every.size(); ++j) every[j] = j;
    Rows x = rows_of(a, every), y = rows_of(*b, every);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    require(x == y);
  }
}

// Strict: report's bytes, or refused for report's errors.
void check_strict(const Emitted& e, const emit::EmitResult& report) {
  auto strict = emit::emit_checked(e.inputs, e.in_mode(dict::EmitMode::Strict));
  if (validate::count_findings(report.verdict) != 0) {  // errors alone are asked for
    require(!strict && strict.error().kind == write::EmitErrc::Invalid);
  } else {
    require(strict.has_value() && strict->bytes.view() == report.bytes.view());
  }
}

// The judge spares what the writer guarantees; its verdict is still a whole
// validation of the written text, finding for finding.
void check_judge(const Emitted& e, const emit::EmitResult& report, const text::ParsedFile& report_parsed) {
  validate::FindingsByRule whole;
  validate::run_rules(report_parsed, dict::DictionaryView::standard(e.options.emit.edition), validate::ValidateOptions{},
                      whole);
  require(validate::write_findings_json(whole) == validate::write_findings_json(report.verdict));
}

// Autofix: report's cells, except on lines its listed fixes edit; none of
// its fixes is risky.
void check_autofix(const Emitted& e, std::string_view report_bytes, const text::ParsedFile& report_parsed) {
  auto fixed = emit::emit_checked(e.inputs, e.in_mode(dict::EmitMode::AutoFix));
  require(fixed.has_value());
  std::set<std::uint32_t> edited;
  for (const fix::AppliedFix& f : fixed->applied) {
    require(!f.risky);
    for (const fix::TextEdit& edit : f.edits) edited.insert(edit.line);
  }
  require(!fixed->applied.empty() || fixed->bytes.view() == report_bytes);
  auto fixed_parsed = text::parse_document(fixed->bytes.view(), text::ParseOptions{});
  require(fixed_parsed.has_value());
  for (const Table& t : e.tables) {
    const text::ParsedGroup& a = *report_parsed.group(t.code);
    const text::ParsedGroup* b = fixed_parsed->group(t.code);
    require(b != nullptr && b->rows.size() == a.rows.size());
    const bool renamed = b->heading_line && edited.count(*b->heading_line) != 0;
    require(renamed || b->headings == a.headings);
    for (std::size_t r = 0; r < a.rows.size(); ++r) {
      require(a.rows[r].line == b->rows[r].line);
      if (edited.count(a.rows[r].line) != 0) continue;
      for (std::size_t j = 0; j < a.headings.size(); ++j)
        require(text::group_cell_or_empty(a, a.rows[r], j) == text::group_cell_or_empty(*b, b->rows[r], j));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const Options options = make_options(in);
  std::vector<std::vector<Value>> dictionaries;
  const std::vector<Table> tables = make_tables(in, dictionaries);
  Arrays owner;
  const std::vector<emit::ArrowGroupInput> inputs = arrow_inputs(in, tables, dictionaries, owner);
  const Emitted e{options, tables, dictionaries, inputs, must_refuse(tables, dictionaries)};

  const auto base = check_report_in_input_order(e);
  check_unchecked(e, base);
  if (e.refuse) {
    check_every_mode_refuses(e);
    return 0;
  }
  auto report = emit::emit_checked(inputs, e.in_mode(dict::EmitMode::Report));
  require(report.has_value());
  const std::string_view report_bytes = report->bytes.view();
  auto report_parsed = text::parse_document(report_bytes, text::ParseOptions{});
  require(report_parsed.has_value());
  check_row_order(e, base->bytes.view(), report_bytes, *report_parsed);
  check_judge(e, *report, *report_parsed);
  check_strict(e, *report);
  check_autofix(e, report_bytes, *report_parsed);
  return 0;
}
