// Arrow table ingestion: one group's table becomes its text matrix. Column
// names are the headings; units and types come from the caller or the
// dictionary; each value is written by its Arrow type and its column's TYPE.
//
// Every value keeps its digits: an integer a double cannot hold exactly is
// written from its own digits under a numeric TYPE, a 0DP float beyond the
// 64-bit range from its exact value; a NaN is a missing value whatever the
// float's width or encoding. A column whose type has no text at all, an
// infinite float, and a numeric column under a DP, SF or SCI code with no usable
// count are refused rather than written empty, as zeros or as integers.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "common/cores.hpp"
#include "emit/state.hpp"
#include "tables/tables.hpp"
#include "text/format.hpp"
#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::emit {
namespace {

using arrow::ColumnView;
using arrow::DataType;
using arrow::TypeId;
using Rule = text::TypeFormatter::Rule;

constexpr unsigned kMaxPlaces = 30;
// Beyond 2^53 a double no longer holds every integer.
constexpr std::uint64_t kExactDoubleLimit = std::uint64_t(1) << 53;

// How the values of an Arrow type become cell text.
enum class ValueKind : std::uint8_t { Bool, Signed, Unsigned, Float, Text, Display };

ValueKind value_kind(const DataType& t) {
  switch (t.id) {
    case TypeId::Boolean: return ValueKind::Bool;
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64: return ValueKind::Signed;
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64: return ValueKind::Unsigned;
    case TypeId::Float32: case TypeId::Float64: return ValueKind::Float;
    case TypeId::Utf8: case TypeId::LargeUtf8: case TypeId::Utf8View: return ValueKind::Text;
    default: return ValueKind::Display;
  }
}

bool is_temporal(const DataType& t) {
  switch (t.id) {
    case TypeId::Timestamp: case TypeId::Date32: case TypeId::Date64: case TypeId::Time32: case TypeId::Time64:
      return true;
    default: return false;
  }
}

// The digits of an integer that a double cannot hold, written under a
// numeric TYPE exactly as format_value_for_type writes smaller ones: n
// decimals of zeros (DP), n significant figures rounded half away from zero
// (SF), or a mantissa of n decimals rounded half to even (SCI).
void append_exact_integer(bool negative, std::uint64_t magnitude, Rule rule, std::uint64_t places,
                          std::string& out) {
  char buf[24];
  const std::string digits(buf, std::to_chars(buf, buf + sizeof buf, magnitude).ptr);
  const std::size_t length = digits.size();
  const std::size_t n = std::size_t(places < kMaxPlaces ? places : kMaxPlaces);
  if (negative) out.push_back('-');
  switch (rule) {
    case Rule::Dp:
      out += digits;
      if (n > 0) out.append(".").append(n, '0');
      return;
    case Rule::Sf: {
      if (n >= length) {
        out += digits;
        if (n > length) out.append(".").append(n - length, '0');
        return;
      }
      std::string kept = digits.substr(0, n);
      bool carry = digits[n] >= '5';
      for (std::size_t i = kept.size(); carry && i-- > 0;) {
        carry = kept[i] == '9';
        kept[i] = carry ? '0' : char(kept[i] + 1);
      }
      if (carry) kept.insert(kept.begin(), '1');
      if (kept.empty() || kept.find_first_not_of('0') == std::string::npos) {
        out += "0";  // every figure rounded away (n = 0, leading digit below 5)
        return;
      }
      out += kept;
      out.append(length - n, '0');
      return;
    }
    case Rule::Sci: {
      std::string mantissa = digits.substr(0, std::min(length, n + 1));
      std::size_t exponent = length - 1;
      if (length > n + 1) {
        const char next = digits[n + 1];
        const bool rest_zero = digits.find_first_not_of('0', n + 2) == std::string::npos;
        const bool up = next > '5' || (next == '5' && (!rest_zero || (mantissa.back() - '0') % 2 == 1));
        bool carry = up;
        for (std::size_t i = mantissa.size(); carry && i-- > 0;) {
          carry = mantissa[i] == '9';
          mantissa[i] = carry ? '0' : char(mantissa[i] + 1);
        }
        if (carry) {
          mantissa.insert(mantissa.begin(), '1');
          mantissa.pop_back();
          ++exponent;
        }
      }
      mantissa.resize(n + 1, '0');
      out.push_back(mantissa[0]);
      if (n > 0) out.append(".").append(mantissa, 1, n);
      out.push_back('e');
      out += std::to_string(exponent);
      return;
    }
    default:
      out += digits;
      return;
  }
}

bool numeric_rule(Rule r) { return r == Rule::Dp || r == Rule::Sf || r == Rule::Sci; }

// How a group written straight into the document writes a column's cells:
// the common layouts and codes formatted in place, every other one through
// append_value's text.
enum class Direct : std::uint8_t {
  Generic,
  Utf8,          // text with 32-bit offsets
  Text,          // text of another layout
  Fixed,         // a float under nDP (0DP included)
  IntegerFixed,  // a signed integer under nDP
  Integer,       // a signed integer under a code that writes its digits
  Unsigned,      // an unsigned integer likewise
  Timestamp,     // a timestamp without a zone
};

// One column's plan: how its values become text, made once per table.
struct ColumnPlan {
  ValueKind kind = ValueKind::Display;
  bool dictionary = false;           // values are read through the column's dictionary
  bool display_floats = false;       // Display: the values are floats (half precision, a dictionary's)
  text::TypeFormatter format{"X"};
  std::optional<std::string> datetime_unit;  // temporal Arrow types: the resolved unit, when not blank
  mutable std::string scratch;               // a date or time's display text on its way to its unit's shape
  mutable std::string cell;                  // Direct::Generic: the text of a cell on its way into the line
  Direct direct = Direct::Generic;
  unsigned places = 0;                        // Fixed, IntegerFixed: the decimals
  arrow::TimeUnit time_unit = arrow::TimeUnit::Second;  // Timestamp
  std::size_t template_length = 0;  // Timestamp: the length of the date-time unit it takes the shape of; 0: none
};

void append_integer(std::int64_t v, const ColumnPlan& plan, std::string& out) {
  const std::uint64_t magnitude = v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v);
  if (magnitude > kExactDoubleLimit && numeric_rule(plan.format.rule()))
    return append_exact_integer(v < 0, magnitude, plan.format.rule(), plan.format.places(), out);
  plan.format.append(text::CellValue::of_integer(v), out);
}

void append_unsigned(std::uint64_t v, const ColumnPlan& plan, std::string& out) {
  if (v <= std::uint64_t(INT64_MAX)) return append_integer(std::int64_t(v), plan, out);
  // Beyond the signed range: its own digits, formatted like any integer.
  append_exact_integer(false, v, plan.format.rule(), plan.format.places(), out);
}

void append_float(double x, const ColumnPlan& plan, std::string& out) {
  if (!std::isfinite(x)) return;  // NaN is a missing value; an infinity was refused before any row
  // 0DP rounds a float to a whole number like any other nDP (its own exact
  // digits beyond the 64-bit range).
  if (plan.format.rule() == Rule::ZeroDp) return text::append_fixed(x, 0, out);
  plan.format.append(text::CellValue::of_float(x), out);
}

void append_bool(bool v, const ColumnPlan& plan, std::string& out) {
  // Under 0DP a boolean is written as under every other numeric code, never dropped.
  if (plan.format.rule() == Rule::ZeroDp) {
    out += v ? "true" : "false";
    return;
  }
  plan.format.append(text::CellValue::of_bool(v), out);
}

// Appends the text of slot `i` of `v` (read through the dictionary first when
// the plan says so); nothing for a null.
[[gnu::always_inline]] inline void append_value(const ColumnPlan& plan, const ColumnView& column, std::int64_t i,
                                              std::string& out) {
  if (column.is_null(i)) return;
  ColumnView v = column;
  if (plan.dictionary) {
    const std::int64_t k = column.dictionary_index(i);  // validated: within the dictionary
    v = column.dictionary();
    i = k;
    if (v.is_null(i)) return;
  }
  switch (plan.kind) {
    case ValueKind::Bool: return append_bool(v.bool_value(i), plan, out);
    case ValueKind::Signed: return append_integer(v.int_value(i), plan, out);
    case ValueKind::Unsigned: return append_unsigned(v.uint_value(i), plan, out);
    case ValueKind::Float: return append_float(v.float_value(i), plan, out);
    case ValueKind::Text: out += v.bytes_value(i); return;
    case ValueKind::Display: {
      if (plan.display_floats && std::isnan(v.float_value(i))) return;  // a missing value, as in a float column
      if (!plan.datetime_unit) return tables::append_display(v, i, out);
      // Dates and times take their unit's shape where it fits.
      std::string& display = plan.scratch;
      display.clear();
      tables::append_display(v, i, display);
      if (!text::append_datetime_for_unit(display, *plan.datetime_unit, out)) out += display;
      return;
    }
  }
}

// The code writes an integer's own digits (no places, no figures).
bool writes_digits(Rule r) {
  return r == Rule::Other || r == Rule::YesNo || r == Rule::DateTime || r == Rule::ZeroDp;
}

// How the fused writer writes the column's cells: each direct form writes
// exactly append_value's text.
void choose_direct(ColumnPlan& p, const DataType& values) {
  if (p.dictionary) return;
  const Rule rule = p.format.rule();
  const std::uint64_t places = std::min<std::uint64_t>(p.format.places(), kMaxPlaces);
  const bool short_fixed = rule == Rule::ZeroDp || (rule == Rule::Dp && places <= text::kFixedShortMaxDecimals);
  switch (p.kind) {
    case ValueKind::Text:
      p.direct = values.id == TypeId::Utf8 ? Direct::Utf8 : Direct::Text;
      return;
    case ValueKind::Float:
      if (!short_fixed) return;
      p.direct = Direct::Fixed;
      p.places = rule == Rule::ZeroDp ? 0 : unsigned(places);
      return;
    case ValueKind::Signed:
      if (writes_digits(rule)) {
        p.direct = Direct::Integer;
      } else if (rule == Rule::Dp && short_fixed) {
        p.direct = Direct::IntegerFixed;
        p.places = unsigned(places);
      }
      return;
    case ValueKind::Unsigned:
      if (writes_digits(rule)) p.direct = Direct::Unsigned;
      return;
    case ValueKind::Display:
      if (values.id != TypeId::Timestamp || !values.timezone.empty()) return;
      p.direct = Direct::Timestamp;
      p.time_unit = values.unit;
      // A time unit never fits a date and time: the display stands.
      if (p.datetime_unit) {
        const std::string_view u = unicode::trim(*p.datetime_unit);
        const bool time_unit = u == "hh:mm" || u == "hh:mm:ss" || u == "hh:mm:ss.sss";
        if (!time_unit && text::datetime_unit_template(u).first) p.template_length = u.size();
      }
      return;
    case ValueKind::Bool: return;
  }
}

// A timestamp's display text at `at`, brought to its unit's shape as
// append_datetime_for_unit brings it; nullptr for a year beyond 0 to 9999.
char* write_timestamp(const ColumnPlan& plan, std::int64_t value, char* at) {
  char* end = tables::write_naive_timestamp(at, value, plan.time_unit);
  if (end == nullptr) return nullptr;
  const std::size_t n = std::size_t(end - at);
  const std::size_t length = plan.template_length;
  // Only the display's date-time shapes (no fraction, or three digits of one) take the unit's.
  if (length == 0 || (n != 19 && n != 23)) return end;
  const std::string_view model = text::kDateTimeTemplate;
  if (n < length) {
    std::memcpy(end, model.data() + n, length - n);
    return at + length;
  }
  for (std::size_t i = length; i < n; ++i)
    if (at[i] != model[i] && at[i] >= '0' && at[i] <= '9') return end;  // a digit the unit would drop
  return at + length;
}

std::string_view utf8_value(const ColumnView& column, std::int64_t i) {
  const arrow::ArrowArray& a = column.array();
  const std::int64_t p = column.start() + i;
  const auto begin = arrow::detail::load<std::int32_t>(a.buffers[1], p);
  const auto end = arrow::detail::load<std::int32_t>(a.buffers[1], p + 1);
  return {static_cast<const char*>(a.buffers[2]) + begin, std::size_t(end - begin)};
}

// Writes slot `i` of the column as the next cell of the line: the text
// append_value gives.
[[gnu::always_inline]] inline Expected<Ok, EmitError> write_cell(const ColumnPlan& plan, const ColumnView& column,
                                                               std::int64_t i, write::DataLineWriter& line) {
  if (column.is_null(i)) {
    line.end_plain_cell();
    return Ok{};
  }
  switch (plan.direct) {
    case Direct::Utf8: return line.text_cell(utf8_value(column, i));
    case Direct::Text: return line.text_cell(column.bytes_value(i));
    case Direct::Fixed: {
      const double x = column.float_value(i);
      if (!std::isfinite(x)) break;  // NaN: a missing value, an empty cell
      char* const at = line.room(text::kFixedShortMaxChars);
      char* const end = text::write_fixed_short(at, x, plan.places);
      if (end == nullptr) break;
      line.commit(end);
      line.end_plain_cell();
      return Ok{};
    }
    case Direct::IntegerFixed: {
      const std::int64_t v = column.int_value(i);
      const std::uint64_t magnitude = v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v);
      if (magnitude > kExactDoubleLimit) break;
      char* const at = line.room(text::kFixedShortMaxChars);
      char* const end = text::write_fixed_short(at, double(v), plan.places);
      if (end == nullptr) break;
      line.commit(end);
      line.end_plain_cell();
      return Ok{};
    }
    case Direct::Integer: {
      char* const at = line.room(20);
      line.commit(std::to_chars(at, at + 20, column.int_value(i)).ptr);
      line.end_plain_cell();
      return Ok{};
    }
    case Direct::Unsigned: {
      char* const at = line.room(20);
      line.commit(std::to_chars(at, at + 20, column.uint_value(i)).ptr);
      line.end_plain_cell();
      return Ok{};
    }
    case Direct::Timestamp: {
      char* const at = line.room(tables::kNaiveTimestampMaxChars);
      char* const end = write_timestamp(plan, column.int_value(i), at);
      if (end == nullptr) break;
      line.commit(end);
      line.end_plain_cell();
      return Ok{};
    }
    case Direct::Generic: break;
  }
  plan.cell.clear();
  append_value(plan, column, i, plan.cell);
  return line.text_cell(plan.cell);
}

}  // namespace

UnitsAndTypes heading_units_and_types(std::string_view code, std::span<const std::string> headings,
                                      const HeadingTexts* given_units, const HeadingTexts* given_types,
                                      const dict::DictionaryView& view) {
  UnitsAndTypes out;
  out.units.reserve(headings.size());
  out.types.reserve(headings.size());
  // A text the caller gives stands as given, blank included: the dictionary's
  // unit would be one that no UNIT row of the caller's document defines.
  const auto given = [](const HeadingTexts* map, const std::string& heading) -> const std::string* {
    if (map == nullptr) return nullptr;
    auto it = map->find(heading);
    return it == map->end() ? nullptr : &it->second;
  };
  for (const std::string& h : headings) {
    const std::string* unit = given(given_units, h);
    const std::string* type = given(given_types, h);
    std::optional<dict::HeadingDef> def;
    if (!unit || !type) def = dict::lookup_heading(view, code, h);
    out.units.push_back(unit ? *unit : def ? std::string(def->unit) : std::string());
    // A heading the dictionary gives no TYPE (or none at all) is X.
    out.types.push_back(type ? *type : def && !def->type.empty() ? std::string(def->type) : std::string("X"));
  }
  return out;
}

namespace {

// A table's plan, made before any row is read: the group's head (code,
// headings in dictionary order, units, types) and per output column its
// source column and value plan.
struct TablePlan {
  GroupMatrix head;
  std::vector<std::size_t> source;
  std::vector<ColumnPlan> columns;
};

// The kinds of value a column's TYPE formats as numbers (a dictionary's
// values and the other types are written as their display text).
bool formats_numbers(ValueKind kind) {
  return kind == ValueKind::Signed || kind == ValueKind::Unsigned || kind == ValueKind::Float;
}

// The refusal of a numeric column under a TYPE with no usable count. Users
// match on the text: change it only with the tests.
std::string uncounted_type_text(std::string_view code, std::string_view heading, std::string_view type) {
  return "column " + unicode::quoted_literal(heading) + " of group " + unicode::quoted_literal(code) +
         " holds numbers under the TYPE " + unicode::quoted_literal(type) +
         ", which gives no count of decimal places, significant figures or exponent-form decimals to write them "
         "by; give one (as in 2DP, 3SF or 2SCI) or cast the column to text before emitting";
}

Expected<TablePlan, EmitError> plan_table(const ArrowGroupInput& input, const dict::DictionaryView& view) {
  const arrow::ImportedTable& table = input.table;
  TablePlan plan;
  GroupMatrix& g = plan.head;
  g.code = input.code;
  // The row-identity columns a table from a reading carries are ours, never
  // headings: a table read and written back has only its own columns.
  for (std::size_t c = 0; c < table.schema.children.size(); ++c) {
    if (tables::is_row_identity_column(table.schema.children[c].name)) continue;
    plan.source.push_back(c);
    g.headings.push_back(table.schema.children[c].name);
  }
  // A column left out is never read, whatever its type.
  if (auto unwritable = tables::find_unwritable_column(table.schema, plan.source))
    return unexpected(EmitError::unwritable_column(tables::unwritable_column_text(input.code, *unwritable)));
  const std::size_t columns = plan.source.size();
  // Arrow rows all have the column count, so the columns can take their
  // dictionary order now: cells are written once, already in place.
  if (auto order = dictionary_column_order(g.code, g.headings, view)) {
    std::vector<std::size_t> source;
    for (std::size_t k : *order) source.push_back(plan.source[k]);
    plan.source = std::move(source);
    g.headings.clear();
    for (std::size_t c : plan.source) g.headings.push_back(table.schema.children[c].name);
  }
  UnitsAndTypes resolved = heading_units_and_types(g.code, g.headings, input.units ? &*input.units : nullptr,
                                                   input.types ? &*input.types : nullptr, view);
  g.units = std::move(resolved.units);
  g.types = std::move(resolved.types);

  plan.columns.resize(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    const DataType& field = table.schema.children[plan.source[c]];
    // A dictionary-encoded column (a category) is written as the display text
    // of its values, never reformatted by its TYPE: digits, the shortest
    // round-trip text of a float, exact decimals; nothing is lost.
    const DataType& values = field.dictionary ? *field.dictionary : field;
    ColumnPlan& p = plan.columns[c];
    p.kind = field.dictionary ? ValueKind::Display : value_kind(values);
    p.dictionary = field.dictionary != nullptr;
    p.display_floats = values.id == TypeId::Float16 || values.id == TypeId::Float32 || values.id == TypeId::Float64;
    p.format = text::TypeFormatter(g.types[c]);
    if (is_temporal(values) && !unicode::trim(g.units[c]).empty()) p.datetime_unit = g.units[c];
    // Under a DP, SF or SCI code whose count cannot be read every number would be
    // written as zeros, as an integer or as a bare exponent form.
    if (formats_numbers(p.kind) && !text::has_usable_count(text::normalise_type_code(g.types[c])))
      return unexpected(EmitError::unwritable_column(uncounted_type_text(g.code, g.headings[c], g.types[c])));
    choose_direct(p, values);
  }
  // An infinity has no text: an empty cell would make it a missing value.
  if (auto infinite = tables::find_infinite_float(table, plan.source))
    return unexpected(EmitError::unwritable_column(tables::infinite_float_text(input.code, *infinite)));
  return plan;
}

// The group's text matrix by the plan: one DATA row per Arrow row.
GroupMatrix fill_matrix(TablePlan&& plan, const arrow::ImportedTable& table, write::DataRows room) {
  GroupMatrix g = std::move(plan.head);
  const std::size_t columns = plan.columns.size();
  const std::int64_t rows = table.row_count();
  g.rows = std::move(room);
  g.rows.clear();
  g.rows.reserve(std::size_t(rows), std::size_t(rows) * columns, std::size_t(rows) * columns * 8);
  std::vector<ColumnView> views;
  for (std::size_t b = 0; b < table.batches.size(); ++b) {
    views.clear();
    for (std::size_t c = 0; c < columns; ++c) views.push_back(table.column(b, plan.source[c]));
    const std::int64_t n = table.batches[b]->length;
    std::string& out = g.rows.text();
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < columns; ++c) {
        append_value(plan.columns[c], views[c], r, out);
        g.rows.end_cell();
      }
      g.rows.end_row();
    }
  }
  return g;
}

// Rows [first, last) of the table (counted across its batches) written as
// DATA lines by `line`, by the plan's sources and by `plans` (the plan's
// columns or a copy: they hold scratch buffers, one set per thread), their
// cells filed at the end (DataLineWriter::finish); stops at the first
// refused line.
Expected<Ok, EmitError> write_rows(const TablePlan& plan, std::span<const ColumnPlan> plans,
                                   const arrow::ImportedTable& table, std::size_t first, std::size_t last,
                                   write::DataLineWriter& line) {
  const std::size_t columns = plans.size();
  std::vector<ColumnView> views;
  std::size_t batch_start = 0;
  for (std::size_t b = 0; b < table.batches.size() && batch_start < last; ++b) {
    const auto n = std::size_t(table.batches[b]->length);
    const std::size_t from = std::max(first, batch_start), to = std::min(last, batch_start + n);
    if (from < to) {
      views.clear();
      for (std::size_t c = 0; c < columns; ++c) views.push_back(table.column(b, plan.source[c]));
      for (auto r = std::int64_t(from - batch_start); r < std::int64_t(to - batch_start); ++r) {
        line.begin_row();
        for (std::size_t c = 0; c < columns; ++c)
          QDL_TRY_OK(write_cell(plans[c], views[c], r, line));
        QDL_TRY_OK(line.end_row());
      }
    }
    batch_start += n;
  }
  return line.finish();
}

// A guess at a group's DATA text, to size buffers and to decide whether
// threads pay: quotes, commas and a few characters per cell.
std::size_t likely_bytes(std::size_t rows, std::size_t columns) { return rows * (10 + 8 * columns); }

// Below this much of a group's likely output one thread writes it: starting
// threads and joining their runs would cost more than they save.
constexpr std::size_t kBytesPerThread = std::size_t{1} << 20;
constexpr unsigned kMaxThreads = 8;
// The rows are handed out in parts of about this much likely output, many
// more than the threads: a thread that starts late or is slowed by other work
// on the machine holds up the document by one small part, not by a share of
// the whole group.
constexpr std::size_t kBytesPerPart = std::size_t{256} << 10;
// Runs a part may be written into, per thread: enough that a thread finds
// one free while the calling thread appends another.
constexpr std::size_t kRunsPerThread = 2;

// How many threads write the group's rows: `requested` when given (at most
// one per row), else one per kBytesPerThread of likely output, bounded by the
// machine's threads and kMaxThreads; one on a single core, where writers only
// take turns and the document is best written in one go (on two cores or more,
// more writers than cores keep every core busy while a writer waits for its
// run or for its part's turn).
std::size_t thread_count(unsigned requested, std::size_t rows, std::size_t columns) {
  if (requested != 0) return std::max<std::size_t>(1, std::min<std::size_t>(requested, rows));
  const std::size_t by_work = likely_bytes(rows, columns) / kBytesPerThread;
  if (by_work <= 1 || usable_cores() == 1) return 1;
  const std::size_t machine = std::max(1u, std::min(std::thread::hardware_concurrency(), kMaxThreads));
  return std::max<std::size_t>(1, std::min(by_work, machine));
}

// The rows of a group written by several threads at once, in parts of about
// kBytesPerPart (at least one per thread, at most one per row) taken in order
// by whichever thread is free. The calling thread writes the first part
// straight into the document; every other part goes into a run that the
// calling thread appends in order as soon as it is written, writing the next
// one itself when no thread has taken it yet. The runs (`spare`, kept from
// group to group) are a few per thread, each taken again as soon as its part
// is appended: a part waits for its run, and the memory written stays warm.
class PartedRows {
 public:
  PartedRows(text::ParsedFileBuilder& builder, const TablePlan& plan, const arrow::ImportedTable& table,
             std::size_t rows, std::size_t threads, std::vector<write::DataLineRun>& spare)
      : builder_(builder),
        plan_(plan),
        table_(table),
        rows_(rows),
        columns_(plan.columns.size()),
        count_(std::min(rows, std::max(threads, likely_bytes(rows, columns_) / kBytesPerPart))),
        slots_(std::min(count_ - 1, kRunsPerThread * threads)),
        parts_(count_),
        copies_(threads - 1, plan.columns) {
    while (spare.size() < slots_) spare.emplace_back(builder.index_data);
    for (std::size_t k = 1; k < count_; ++k) parts_[k].run = &spare[(k - 1) % slots_];
  }

  // Helper thread `helper`'s work: the parts no thread has taken yet, until
  // none is left or the calling thread has left.
  void help(std::size_t helper) noexcept {
    for (std::size_t k; !stop_.load(std::memory_order_relaxed) && (k = next_.fetch_add(1)) < count_;)
      write_part(k, copies_[helper]);
  }

  // The helpers take no more parts; one waiting for its run wakes to find
  // the emit stopped.
  void stop() noexcept {
    stop_.store(true, std::memory_order_release);
    appended_.store(std::numeric_limits<std::size_t>::max() / 2, std::memory_order_release);
    appended_.notify_all();
  }

  // The first part, straight into the document.
  Expected<Ok, EmitError> write_first() {
    write::DataLineWriter line(builder_);
    return write_rows(plan_, plan_.columns, table_, bounds(0), bounds(1), line);
  }

  // The other parts appended in order, each as soon as it is written; a
  // part no thread has taken yet the calling thread writes itself. It never
  // writes ahead, as appending the parts in order is its work.
  Expected<Ok, EmitError> append_the_rest() {
    for (std::size_t k = 1; k < count_; ++k) {
      Part& part = parts_[k];
      while (!part.done.load(std::memory_order_acquire)) {
        std::size_t untaken = k;
        if (next_.compare_exchange_strong(untaken, k + 1)) write_part(k, plan_.columns);
        else part.done.wait(false, std::memory_order_acquire);
      }
      if (part.failure) std::rethrow_exception(part.failure);
      QDL_TRY_OK(write::append_data_lines(builder_, *part.run));
      if (!part.written) return std::move(part.written);
      appended_.store(k + 1, std::memory_order_release);
      appended_.notify_all();
    }
    return Ok{};
  }

 private:
  struct Part {
    write::DataLineRun* run = nullptr;
    Expected<Ok, EmitError> written = Ok{};
    std::exception_ptr failure;
    std::atomic<bool> done = false;
  };

  // The first row of part k (the row count for k = count_).
  std::size_t bounds(std::size_t k) const { return rows_ / count_ * k + std::min(k, rows_ % count_); }

  // Part k written into its run with `plans` (the plan's columns or a copy:
  // they hold scratch buffers, one set per thread), once the part before it
  // in that run is appended.
  void write_part(std::size_t k, std::span<const ColumnPlan> plans) noexcept {
    Part& part = parts_[k];
    for (std::size_t seen; (seen = appended_.load(std::memory_order_acquire)) + slots_ <= k;)
      appended_.wait(seen, std::memory_order_acquire);
    // Woken by the calling thread's leaving, the run may be another part's.
    if (!stop_.load(std::memory_order_acquire)) {
      try {
        write::DataLineRun& run = *part.run;
        const std::size_t first = bounds(k), last = bounds(k + 1);
        run.reset(builder_.index_data, last - first, likely_bytes(last - first, columns_), (last - first) * columns_);
        write::DataLineWriter line(run);
        part.written = write_rows(plan_, plans, table_, first, last, line);
      } catch (...) {
        part.failure = std::current_exception();
      }
    }
    part.done.store(true, std::memory_order_release);
    part.done.notify_one();
  }

  text::ParsedFileBuilder& builder_;
  const TablePlan& plan_;
  const arrow::ImportedTable& table_;
  const std::size_t rows_, columns_, count_, slots_;
  std::vector<Part> parts_;
  // Copied before any thread starts: the calling thread writes into the
  // plan's own scratch buffers as soon as it starts on the first part.
  std::vector<std::vector<ColumnPlan>> copies_;
  std::atomic<std::size_t> next_ = 1;      // the first part not yet taken
  std::atomic<std::size_t> appended_ = 1;  // the parts in the document (the first is written there)
  std::atomic<bool> stop_ = false;         // the calling thread has left: take no more parts
};

// Up to `count` threads helping to write `rows`, started at once (as many as
// can be had); told to stop and joined when this goes.
class Helpers {
 public:
  Helpers(PartedRows& rows, std::size_t count) : rows_(rows) {
    threads_.reserve(count);
    try {
      for (std::size_t t = 0; t < count; ++t) threads_.emplace_back([&rows, t] { rows.help(t); });
    } catch (const std::system_error&) {
      // No more threads to be had: the calling thread writes the parts left.
    } catch (...) {
      rows.stop();
      throw;
    }
  }
  ~Helpers() {
    rows_.stop();
    threads_.clear();
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

 private:
  PartedRows& rows_;
  std::vector<std::jthread> threads_;
};

// The group's rows written by `threads` threads at once (PartedRows). A
// part's refusal is the emit's when every part before it was written whole,
// as writing in one go would have found it; an exception on any thread
// reaches the caller.
Expected<Ok, EmitError> write_rows_in_runs(text::ParsedFileBuilder& builder, const TablePlan& plan,
                                           const arrow::ImportedTable& table, std::size_t rows, std::size_t threads,
                                           std::vector<write::DataLineRun>& spare) {
  PartedRows parts(builder, plan, table, rows, threads, spare);
  // Declared after `parts`: on every way out the helpers are told to stop
  // and joined before it goes.
  Helpers helpers(parts, threads - 1);
  QDL_TRY_OK(parts.write_first());
  return parts.append_the_rest();
}

// The decimals of the fixed-point form in which the column's every non-empty
// cell is written (an optional '-', digits, then for n > 0 a point and n
// digits), whichever way write_cell takes: a float or a signed integer under
// nDP (write_fixed_short, or append_fixed or the exact integer digits with as
// many decimals), an integer's own digits under 0DP; kNoForm otherwise.
std::int16_t fixed_point_places(const ColumnPlan& p) {
  switch (p.direct) {
    case Direct::Fixed:
    case Direct::IntegerFixed: return std::int16_t(p.places);
    case Direct::Integer:
    case Direct::Unsigned: return p.format.rule() == Rule::ZeroDp ? 0 : validate::WriterGuarantees::kNoForm;
    case Direct::Generic:
    case Direct::Utf8:
    case Direct::Text:
    case Direct::Timestamp: break;
  }
  return validate::WriterGuarantees::kNoForm;
}

// Records the fixed-point forms of a group written straight, for the judge.
// A code written again gets none: its group then has several blocks.
void guarantee_forms(validate::WriterGuarantees& guarantees, const TablePlan& plan) {
  auto [it, first] = guarantees.fixed_point_places.try_emplace(plan.head.code);
  if (!first) {
    it->second.clear();
    return;
  }
  for (const ColumnPlan& p : plan.columns) it->second.push_back(fixed_point_places(p));
}

// The group written straight from its columns into the document: its head,
// then each row's cells formatted into the line; a large group in runs
// written on several threads at once.
Expected<Ok, EmitError> write_straight(detail::EmitState& state, const TablePlan& plan,
                                       const arrow::ImportedTable& table) {
  guarantee_forms(state.guarantees, plan);
  text::ParsedFileBuilder& builder = state.builder;
  QDL_TRY_OK(write::write_group_head(builder, plan.head));
  const std::size_t columns = plan.columns.size();
  const auto rows = std::size_t(table.row_count());
  builder.reserve_data(rows, rows * columns);
  const std::size_t threads = thread_count(state.options.write_threads, rows, columns);
  if (threads > 1) {
    QDL_TRY_OK(write_rows_in_runs(builder, plan, table, rows, threads, state.spare_runs));
  } else {
    write::DataLineWriter line(builder);
    QDL_TRY_OK(write_rows(plan, plan.columns, table, 0, rows, line));
  }
  builder.group_written = true;
  return Ok{};
}

}  // namespace

Expected<GroupMatrix, EmitError> ingest_arrow_table(const ArrowGroupInput& input, const dict::DictionaryView& view,
                                                    write::DataRows room) {
  QDL_TRY(plan, plan_table(input, view));
  return fill_matrix(std::move(plan), input.table, std::move(room));
}

namespace detail {

Expected<Ok, EmitError> emit_arrow_table(EmitState& state, const ArrowGroupInput& input) {
  QDL_TRY(plan, plan_table(input, state.view));
  const GroupMatrix& head = plan.head;
  // Rows to sort, a DICT group held back or cells to observe need the rows
  // as text first; any other group goes straight into the document.
  if (state.captured_dict || (state.held_dict && head.code == "DICT") || observes_cells(state, head))
    return order_rows(state, fill_matrix(std::move(plan), input.table, std::move(state.spare_rows)));
  note_written_group(state, head);
  observe_group(state, head);
  return write_straight(state, plan, input.table);
}

}  // namespace detail
}  // namespace qdl::emit
