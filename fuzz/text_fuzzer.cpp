// libFuzzer target: raw group reading with its CSV and JSON renderings, and
// the typed-value readers and writers. The input is read as a document, whose
// cells then go through the value functions under their column's TYPE and
// UNIT; each line of the input is also taken as a TYPE code, a UNIT and a
// value, split at its first two tabs. A crash, a sanitizer report or a hang
// is a bug; so is
//   - a rendering that does not read back to the cells it was made from;
//   - a typed value whose JSON text does not read back to that value;
//   - a number written plain, in JSON or with 17 significant digits that does
//     not read back bit for bit, or written to fixed places or significant
//     figures that reads back further off than its last digit allows;
//   - a date-time whose canonical text reads back to another date-time;
//   - a normalisation (date-time to its unit, decimal padded to its places)
//     that changes its own result or, for a decimal, the number.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "text/format.hpp"
#include "text/raw_groups.hpp"
#include "text/render.hpp"
#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace {

using namespace qdl;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The rendering's CSV read back: fields split at commas, a quoted field with
// its doubled quotes made single, records ended by LF outside quotes.
std::vector<std::vector<std::string>> read_csv(std::string_view csv) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  std::size_t i = 0;
  while (i < csv.size()) {
    if (csv[i] == '"') {
      for (++i; i < csv.size(); ++i) {
        if (csv[i] != '"') {
          field.push_back(csv[i]);
        } else if (i + 1 < csv.size() && csv[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          ++i;
          break;
        }
      }
      check(i < csv.size() && (csv[i] == ',' || csv[i] == '\n'));  // a quoted field ends at a delimiter
    } else {
      while (i < csv.size() && csv[i] != ',' && csv[i] != '\n') field.push_back(csv[i++]);
    }
    check(i < csv.size());  // every line ends with LF
    record.push_back(std::move(field));
    field.clear();
    if (csv[i++] == '\n') records.push_back(std::exchange(record, {}));
  }
  return records;
}

// Both renderings of one group against its cells.
void check_renderings(const std::vector<std::string>& headings, const std::vector<std::vector<std::string>>& rows) {
  // A line of no values reads as one empty value.
  const auto as_read = [](const std::vector<std::string>& line) {
    return line.empty() ? std::vector<std::string>{""} : line;
  };
  const auto csv = read_csv(text::render_rows_csv(headings, rows));
  check(csv.size() == rows.size() + 1 && csv[0] == as_read(headings));
  for (std::size_t r = 0; r < rows.size(); ++r) check(csv[r + 1] == as_read(rows[r]));

  const auto json = json::parse(text::render_rows_json(headings, rows));
  check(json.has_value() && json->is_array() && json->items().size() == rows.size());
  // Each heading once, where it first stands, with the value of its last column.
  std::vector<std::string> keys;
  for (const std::string& h : headings)
    if (std::find(keys.begin(), keys.end(), h) == keys.end()) keys.push_back(h);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const json::Value& object = json->items()[r];
    check(object.is_object() && object.members().size() == keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const json::Member& m = object.members()[k];
      check(m.key == keys[k] && m.value.is_string());
      std::size_t last = 0;
      for (std::size_t c = 0; c < headings.size(); ++c)
        if (headings[c] == keys[k]) last = c;
      check(m.value.text() == rows[r][last]);
    }
  }
}

// The typed value's JSON text read back.
void check_value_json(const text::AgsValue& v) {
  using K = text::AgsValue::Kind;
  // Text of the document is UTF-8; other bytes pass through unchecked.
  if (v.kind == K::Text && !unicode::is_valid_utf8(v.text)) return;
  const auto json = json::parse(text::ags_value_json(v));
  check(json.has_value());
  switch (v.kind) {
    case K::Null: check(json->is_null()); break;
    case K::Bool: check(json->is_bool() && json->as_bool() == v.boolean); break;
    case K::Integer: {
      std::int64_t i = 0;
      check(json->to_int64(i) && i == v.integer);
      break;
    }
    case K::Float: {
      if (!std::isfinite(v.number)) {
        check(json->is_null());
        break;
      }
      double d = 0;
      check(json->to_double(d) && (same_bits(d, v.number) || (d == 0 && v.number == 0)));
      break;
    }
    case K::Text: check(json->is_string() && json->text() == v.text); break;
  }
}

// A number's texts read back: exactly where they carry every digit, within
// half a unit of their last digit (and the rounding of the read) otherwise.
void check_number_texts(double x, unsigned places) {
  if (!std::isfinite(x)) {
    check(text::format_plain(x).empty() && text::format_fixed(x, places).empty());
    return;
  }
  const auto back = [](const std::string& s) {
    const auto v = text::parse_number(s);
    check(v.has_value());
    return *v;
  };
  check(same_bits(back(text::format_plain(x)), x));
  check(same_bits(back(text::format_exponent(x, 16)), x));
  char json[text::kJsonNumberMax];
  const double from_json = back(std::string(json, text::json_number_into(x, json)));
  check(same_bits(from_json, x) || (x == 0 && from_json == 0));  // JSON may drop zero's sign

  const double ulp = std::fabs(std::nextafter(x, INFINITY) - x) + std::fabs(x - std::nextafter(x, -INFINITY));
  const std::string fixed = text::format_fixed(x, places);
  const std::size_t point = fixed.find('.');
  check(places == 0 ? point == std::string::npos : fixed.size() - point - 1 == places);
  check(std::fabs(back(fixed) - x) <= 0.5 * std::pow(10.0, -double(places)) * (1 + 1e-12) + ulp);

  const unsigned figures = 1 + places % 30;
  const std::string sig = text::format_sig_figs(figures, x);
  if (x != 0) {
    const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(x))) + 1 - double(figures));
    check(std::fabs(back(sig) - x) <= 0.5 * unit * (1 + 1e-9) + 4 * ulp);
  } else {
    check(back(sig) == 0);
  }
}

void check_values(std::string_view code, std::string_view unit, std::string_view value) {
  const std::string normalised = text::normalise_type_code(code);
  (void)text::classify_type(code);
  (void)text::display_hint_for(code);
  (void)text::dp_places(code);
  (void)text::parse_yes_no(value);

  const text::AgsValue typed = text::parse_typed_value(value, code);
  check_value_json(typed);
  using K = text::AgsValue::Kind;
  text::CellValue cell;
  switch (typed.kind) {
    case K::Null: break;
    case K::Bool: cell = text::CellValue::of_bool(typed.boolean); break;
    case K::Integer: cell = text::CellValue::of_integer(typed.integer); break;
    case K::Float: cell = text::CellValue::of_float(typed.number); break;
    case K::Text: cell = text::CellValue::of_text(typed.text); break;
  }
  (void)text::format_value_for_type(cell, code);

  const std::string_view trimmed = text::trim_cell(value);
  const std::uint64_t places = text::numeric_places(normalised);
  if (const auto x = text::parse_number(trimmed)) {
    check_number_texts(*x, unsigned(places % 64));
    if (const auto padded = text::zero_pad_decimal(value, places)) {
      const auto again = text::parse_number(*padded);
      check(again && (*again == *x || (std::isnan(*again) && std::isnan(*x))));
      check(text::zero_pad_decimal(*padded, places) == padded);
    }
  }
  // Rounding the decimal text: a rounded text rounds to itself.
  const unsigned decimals = unsigned(places % 31);
  if (const auto fixed = text::round_decimal_fixed(trimmed, decimals)) {
    const std::size_t point = fixed->find('.');
    check(decimals == 0 ? point == std::string::npos : fixed->size() - point - 1 == decimals);
    check(text::round_decimal_fixed(*fixed, decimals) == fixed);
  }
  if (const auto exponent = text::round_decimal_exponent(trimmed, decimals))
    check(text::round_decimal_exponent(*exponent, decimals) == exponent);
  (void)text::round_decimal_sig_figs(places, trimmed);
  if (const auto when = text::parse_ags_datetime(value)) {
    const std::string canonical = text::format_datetime_canonical(*when);
    char into[text::kCanonicalDateTimeMax];
    check(std::string_view(into, text::format_datetime_canonical_into(*when, into)) == canonical);
    check(text::parse_ags_datetime(canonical) == when);
  }
  (void)text::parse_datetime_for_unit(value, unit);
  if (const auto shaped = text::normalise_datetime_for_unit(value, unit))
    check(text::normalise_datetime_for_unit(*shaped, unit) == shaped);
}

// Cells whose values are checked per input: enough to reach every column of
// a small document, few enough to keep runs fast.
constexpr std::size_t kValueBudget = 4096;

void check_raw_groups(std::string_view bytes, std::size_t size) {
  text::ReadOptions options;
  options.recover_duplicate_headings = (size & 1) != 0;
  options.excess_fields = (size & 2) != 0 ? text::ExcessFields::Truncate : text::ExcessFields::Refuse;
  auto read = text::read_groups_raw_from_bytes(bytes, options);
  if (!read) {
    (void)text::core_error_message(read.error());
    return;
  }
  check(read->order.size() == read->groups.size());
  std::size_t budget = kValueBudget;
  for (const std::string& code : read->order) {
    const text::RawGroup& group = read->groups.at(code);
    const std::size_t width = group.headings.size(), height = group.parsed.rows.size();
    std::vector<std::vector<std::string>> rows(height);
    for (std::size_t r = 0; r < height; ++r) {
      for (std::size_t c = 0; c < width; ++c) {
        const auto cell = text::raw_cell(group, r, c);
        check(cell.has_value());
        rows[r].emplace_back(*cell);
      }
      check(!text::raw_cell(group, r, width));
    }
    check(!text::raw_cell(group, height, 0));
    check_renderings(group.headings, rows);
    for (std::size_t r = 0; r < height && budget > 0; ++r) {
      for (std::size_t c = 0; c < width && budget > 0; ++c, --budget) {
        check_values(c < group.types.size() ? std::string_view(group.types[c]) : "X",
                     c < group.units.size() ? std::string_view(group.units[c]) : "", rows[r][c]);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_raw_groups(bytes, size);

  std::size_t budget = kValueBudget;
  for (std::size_t at = 0; at < bytes.size() && budget > 0; --budget) {
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    std::string_view line = bytes.substr(at, end - at);
    at = end + 1;
    std::string_view parts[2];
    for (std::string_view& part : parts) {
      const std::size_t tab = std::min(line.find('\t'), line.size());
      part = line.substr(0, tab);
      line.remove_prefix(std::min(tab + 1, line.size()));
    }
    check_values(parts[0], parts[1], line);
  }
  return 0;
}
