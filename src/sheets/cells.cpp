// Cells of a read sheet: the sparse range readers fill, the text a cell
// stands for in AGS4, and the rewrite of numeric columns to their TYPE's
// precision. Pure functions over memory.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/ascii.hpp"
#include "common/enum_table.hpp"
#include "common/fault.hpp"
#include "sheets/sheets.hpp"
#include "text/format.hpp"
#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::sheets {
namespace {

// Cell::flags of a text cell: its bytes live in the shared arena.
constexpr std::uint8_t kSharedText = 1;

struct ErrorName {
  CellError code;
  std::string_view name;
};
constexpr ErrorName kErrorNames[] = {
    {CellError::Div0, "Div0"}, {CellError::NA, "NA"},       {CellError::Name, "Name"},
    {CellError::Null, "Null"}, {CellError::Num, "Num"},     {CellError::Ref, "Ref"},
    {CellError::Value, "Value"}, {CellError::GettingData, "GettingData"},
};
static_assert(rows_match_enum(kErrorNames));

std::string integer_text(std::int64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The shortest round-trip digits in positional notation; infinities and
// not-a-number by name (a reader never delivers them, a computation can).
std::string shortest_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return text::format_plain(v);
}

// Whether a decimal text (digits, point, exponent; checked) that does not fit
// a double is too large rather than too small: its leading digit's decimal
// position plus the exponent is positive.
bool beyond_largest(std::string_view body) {
  const std::size_t e = std::min(body.find_first_of("eE"), body.size());
  const std::string_view mantissa = body.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::string_view whole = mantissa.substr(0, point);
  std::int64_t position = std::int64_t(whole.size() - std::min(whole.find_first_not_of('0'), whole.size()));
  if (position == 0 && point < mantissa.size()) {
    const std::string_view fraction = mantissa.substr(point + 1);
    position = -std::int64_t(std::min(fraction.find_first_not_of('0'), fraction.size()));
  }
  std::int64_t exponent = 0;
  if (e < body.size()) {
    std::size_t i = e + 1;
    bool minus = false;
    if (body[i] == '+' || body[i] == '-') minus = body[i++] == '-';
    for (; i < body.size() && exponent < 1000000; ++i) exponent = exponent * 10 + (body[i] - '0');
    if (minus) exponent = -exponent;
  }
  return position + exponent > 0;
}

// A number as the rewrite accepts it: optional sign, digits with at most one
// point and at least one digit, an optional exponent; or inf, infinity, nan in
// any case. Nothing else, no white space.
std::optional<double> parse_plain_number(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equal_ignoring_ascii_case(body, "inf") || equal_ignoring_ascii_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equal_ignoring_ascii_case(body, "nan"))
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  bool point = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c >= '0' && c <= '9') ++digits;
    else if (c == '.' && !point) point = true;
    else break;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return std::nullopt;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t first = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == first || i != body.size()) return std::nullopt;
  }
  // from_chars takes no leading "+"; the sign was checked above.
  double v = 0;
  const char* const begin = s.data() + (s[0] == '+' ? 1 : 0);
  const auto r = std::from_chars(begin, s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone; the nearest double is infinity or zero.
    v = beyond_largest(body) ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) v = -v;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

std::string non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

std::string fixed_text(double v, unsigned places) {
  if (!std::isfinite(v)) return non_finite_text(v);
  return text::format_fixed(v, places);
}

// One digit, a point and `places` digits when places > 0, "E", the exponent
// without "+" or leading zeros: 1234.5 at 2 gives 1.23E3.
std::string scientific_text(double v, unsigned places) {
  if (!std::isfinite(v)) return non_finite_text(v);
  std::string s = text::format_exponent(v, places);
  std::replace(s.begin(), s.end(), 'e', 'E');
  return s;
}

std::string significant_text(double v, unsigned figures) {
  if (!std::isfinite(v)) return "NaN";
  if (v == 0.0) return shortest_text(v);
  const std::int32_t e = std::int32_t(std::floor(std::log10(std::fabs(v))));
  const std::int32_t d = std::int32_t(figures) - 1 - e;
  if (d >= 0) return text::format_fixed(v, unsigned(d));
  return text::format_sig_figs(figures, v);  // at tens and above, in v's shortest digits
}

enum class Precision : std::uint8_t { None, Scientific, Significant, Decimal };

// How a column's numbers are written: the precision and its count, or none.
// `uncounted`: the TYPE names a number form (it ends in SCI, SF or DP) but
// gives no count to round to (0SF, SF, 2 DP, -1DP), so its numbers are kept.
struct ColumnRule {
  Precision kind = Precision::None;
  unsigned places = 0;
  bool uncounted = false;
};

ColumnRule column_rule(std::string_view type) {
  std::string code(unicode::trim(type));
  for (char& c : code) c = ascii_upper(c);
  const auto rule = [](Precision kind, std::uint64_t count) {
    return ColumnRule{kind, unsigned(std::min<std::uint64_t>(count, 30)), false};
  };
  if (const auto n = type_digits(code, "SCI")) return rule(Precision::Scientific, *n);
  // Zero significant figures round every number to 0 or a power of ten.
  if (const auto n = type_digits(code, "SF"); n && *n > 0) return rule(Precision::Significant, *n);
  if (const auto n = type_digits(code, "DP")) return rule(Precision::Decimal, *n);
  return {Precision::None, 0, code.ends_with("SCI") || code.ends_with("SF") || code.ends_with("DP")};
}

// The significant digits a double holds: its shortest text never needs more.
constexpr std::size_t kDoubleDigits = 17;
// The significant digits every normal double tells apart: two texts of up to
// this many read as the same double only when they hold the same number.
constexpr std::size_t kDistinctDigits = std::numeric_limits<double>::digits10;

// The significant digits of a number's text (sign, digits, point, exponent):
// from the first digit that is not zero to the last; 0 for zero.
std::size_t figures(std::string_view s) {
  std::size_t k = 0, first = 0, last = 0;
  bool seen = false;
  for (const char c : s) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    if (c != '0') {
      if (!seen) first = k;
      seen = true;
      last = k;
    }
    ++k;
  }
  return seen ? last - first + 1 : 0;
}

// Whether a number's text without an exponent reads as no finite double:
// only one of more places than a double's largest power of ten can.
bool reads_as_infinite(std::string_view s) {
  if (s.size() <= std::size_t(std::numeric_limits<double>::max_exponent10)) return false;
  const std::optional<double> v = parse_plain_number(s);
  return v && std::isinf(*v);
}

bool is_normal_or_zero(double v) { return v == 0.0 || std::fabs(v) >= std::numeric_limits<double>::min(); }

// Whether the double `v` read from `held` (of `held_figures` figures) gives
// that text's value back as its shortest text: a text of more figures than a
// double holds, or one the double rounds, does not come back.
bool double_keeps(double v, std::string_view held, std::size_t held_figures) {
  if (held_figures <= kDistinctDigits && is_normal_or_zero(v)) return true;  // fast path
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto shortest = text::literal_digits(std::string_view(buf, std::size_t(r.ptr - buf)));
  const auto value = text::literal_digits(held);
  return shortest && value && shortest->same_value(*value);
}

// Whether two number texts, of the figures given, hold the same number; `v`
// is the first one's double.
bool same_value(std::string_view a, std::size_t a_figures, double v, std::string_view b, std::size_t b_figures) {
  if (a_figures <= kDistinctDigits && b_figures <= kDistinctDigits && is_normal_or_zero(v)) {  // fast path
    const auto w = text::parse_number(b);
    return w && *w == v;
  }
  const auto x = text::literal_digits(a), y = text::literal_digits(b);
  return x && y && x->same_value(*y);
}

// The value of a finite double written by the column's precision.
std::string through_double(const ColumnRule& rule, double v) {
  switch (rule.kind) {
    case Precision::Scientific: return scientific_text(v, rule.places);
    case Precision::Significant: return significant_text(v, rule.places);
    case Precision::Decimal: return fixed_text(v, rule.places);
    case Precision::None: break;
  }
  return {};
}

// The same rounding done on the cell's own decimal digits, for a value the
// double does not hold exactly enough: ties to even, significant figures
// counted from the text's own leading digit and rounded at tens or above
// half away from zero, as the double's way does.
std::optional<std::string> through_decimal(const ColumnRule& rule, std::string_view held) {
  switch (rule.kind) {
    case Precision::Scientific: {
      auto s = text::round_decimal_exponent(held, rule.places);
      if (s) std::replace(s->begin(), s->end(), 'e', 'E');
      return s;
    }
    case Precision::Significant: {
      const auto value = text::literal_digits(held);
      if (!value) return std::nullopt;
      const std::int64_t d = std::int64_t(rule.places) - 1 - value->lead;
      return d >= 0 ? text::round_decimal_fixed(held, unsigned(d)) : text::round_decimal_sig_figs(rule.places, held);
    }
    case Precision::Decimal: return text::round_decimal_fixed(held, rule.places);
    case Precision::None: break;
  }
  return std::nullopt;
}

// One cell under its column's rule: its new text, if the rewrite writes
// one, and what the rewrite did beyond the number's form, if anything.
struct CellRewrite {
  std::optional<std::string> text;
  std::optional<NumericNote::Kind> note;
};

CellRewrite rewrite_cell(const ColumnRule& rule, std::string_view held) {
  const std::optional<double> v = parse_plain_number(held);
  if (!v) return {};
  if (rule.kind == Precision::None) return {std::nullopt, NumericNote::Kind::NoCount};
  // Infinity and not-a-number, or rounded to either or to zero from a text
  // that is none of them: no double holds it.
  const std::size_t held_figures = figures(held);
  if (!std::isfinite(*v) || (*v == 0.0 && held_figures > 0)) return {std::nullopt, NumericNote::Kind::NotADouble};
  std::string out = through_double(rule, *v);
  std::size_t out_figures = figures(out);
  // The double's way writes another number where the double lost the text's
  // digits, or where the result shows digits past those a double holds.
  if (!double_keeps(*v, held, held_figures) || out_figures > kDoubleDigits) {
    if (auto decimal = through_decimal(rule, held)) out = std::move(*decimal);
    out_figures = figures(out);
  }
  // Rounded past a double's largest (its largest to 1SF is 2e308): kept as held.
  if (rule.kind == Precision::Significant && reads_as_infinite(out))
    return {std::nullopt, NumericNote::Kind::NotADouble};
  const bool changed = !same_value(held, held_figures, *v, out, out_figures);
  return {std::move(out), changed ? std::optional(NumericNote::Kind::Rounded) : std::nullopt};
}

}  // namespace

// ---------------------------------------------------------------------------
// SheetRange

CellValue SheetRange::value(const Cell& cell) const {
  CellValue v;
  v.kind = cell.kind;
  switch (cell.kind) {
    case CellKind::Empty: break;
    case CellKind::Integer: v.integer = cell.integer; break;
    case CellKind::Float:
    case CellKind::DateTime: v.number = cell.number; break;
    case CellKind::Bool: v.boolean = cell.flags != 0; break;
    case CellKind::Error: v.error = CellError(cell.flags); break;
    case CellKind::Text:
    case CellKind::DateTimeIso:
    case CellKind::DurationIso: {
      const std::string& arena = (cell.flags & kSharedText) ? *shared_ : arena_;
      v.text = std::string_view(arena).substr(cell.text_offset, cell.text_size);
      break;
    }
  }
  return v;
}

void SheetRange::add_number(std::uint32_t row, std::uint32_t col, CellKind kind, double v) {
  Cell& c = cells_.emplace_back();
  c.row = row;
  c.col = col;
  c.kind = kind;
  c.number = v;
}

void SheetRange::add_integer(std::uint32_t row, std::uint32_t col, std::int64_t v) {
  Cell& c = cells_.emplace_back();
  c.row = row;
  c.col = col;
  c.kind = CellKind::Integer;
  c.integer = v;
}

void SheetRange::add_bool(std::uint32_t row, std::uint32_t col, bool v) {
  Cell& c = cells_.emplace_back();
  c.row = row;
  c.col = col;
  c.kind = CellKind::Bool;
  c.flags = v ? 1 : 0;
}

void SheetRange::add_error(std::uint32_t row, std::uint32_t col, CellError e) {
  Cell& c = cells_.emplace_back();
  c.row = row;
  c.col = col;
  c.kind = CellKind::Error;
  c.flags = std::uint8_t(e);
}

void SheetRange::add_text(std::uint32_t row, std::uint32_t col, CellKind kind, std::string_view text) {
  Cell& c = cells_.emplace_back();
  c.row = row;
  c.col = col;
  c.kind = kind;
  c.text_offset = arena_.size();
  c.text_size = std::uint32_t(text.size());
  arena_.append(text);
}

void SheetRange::add_shared_text(std::uint32_t row, std::uint32_t col, std::uint64_t offset, std::uint32_t size) {
  QDL_ASSERT(shared_ != nullptr);
  Cell& c = cells_.emplace_back();
  c.row = row;
  c.col = col;
  c.kind = CellKind::Text;
  c.flags = kSharedText;
  c.text_offset = offset;
  c.text_size = size;
}

void SheetRange::finish() {
  const auto before = [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; };
  // Fast path: readers mostly deliver cells in order already.
  if (!std::is_sorted(cells_.begin(), cells_.end(), before)) std::stable_sort(cells_.begin(), cells_.end(), before);
  // One cell per position, the last delivered winning.
  std::size_t out = 0;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (out > 0 && cells_[out - 1].row == cells_[i].row && cells_[out - 1].col == cells_[i].col)
      cells_[out - 1] = cells_[i];
    else
      cells_[out++] = cells_[i];
  }
  cells_.resize(out);
  cells_.shrink_to_fit();
  settle_unread();
  if (cells_.empty()) {
    height_ = width_ = 0;
    origin_row_ = origin_col_ = 0;
    return;
  }
  const std::uint32_t top = cells_.front().row, bottom = cells_.back().row;
  std::uint32_t left = cells_.front().col, right = left;
  for (const Cell& c : cells_) {
    left = std::min(left, c.col);
    right = std::max(right, c.col);
  }
  for (Cell& c : cells_) {
    c.row -= top;
    c.col -= left;
  }
  height_ = std::uint64_t(bottom - top) + 1;
  width_ = std::uint64_t(right - left) + 1;
  origin_row_ = top;
  origin_col_ = left;
}

void SheetRange::settle_unread() {
  std::sort(unread_.begin(), unread_.end());
  unread_.erase(std::unique(unread_.begin(), unread_.end()), unread_.end());
  // A value delivered at the same position is read: that cell is not left out.
  std::erase_if(unread_, [&](const CellPosition& p) {
    return std::binary_search(cells_.begin(), cells_.end(), p, [](const auto& a, const auto& b) {
      const auto at = [](const auto& x) { return CellPosition{x.row, x.col}; };
      return at(a) < at(b);
    });
  });
  unread_.shrink_to_fit();
}

// ---------------------------------------------------------------------------
// Cell text

std::string cell_text(const CellValue& cell) {
  switch (cell.kind) {
    case CellKind::Empty: return {};
    case CellKind::Integer: return integer_text(cell.integer);
    case CellKind::Float: {
      const double v = cell.number;
      constexpr double kTwo63 = 9223372036854775808.0;
      if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) <= kTwo63) {
        // Saturating: 2^63 itself does not fit and gives the largest value.
        const std::int64_t i = v >= kTwo63 ? std::numeric_limits<std::int64_t>::max() : std::int64_t(v);
        return integer_text(i);
      }
      return shortest_text(v);
    }
    case CellKind::DateTime: return shortest_text(cell.number);
    case CellKind::Text:
    case CellKind::DateTimeIso:
    case CellKind::DurationIso: return std::string(cell.text);
    case CellKind::Bool: return cell.boolean ? "true" : "false";
    case CellKind::Error: return std::string(kErrorNames[std::size_t(cell.error)].name);
  }
  return {};
}

std::optional<std::uint64_t> type_digits(std::string_view code, std::string_view suffix) {
  if (!code.ends_with(suffix)) return std::nullopt;
  const std::string_view digits = code.substr(0, code.size() - suffix.size());
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

std::vector<NumericNote> rewrite_numeric_columns(std::span<const std::string> types,
                                                 std::vector<std::vector<std::string>>& rows) {
  std::vector<NumericNote> notes;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const ColumnRule rule = column_rule(types[i]);
    if (rule.kind == Precision::None && !rule.uncounted) continue;
    // One note per kind, in the order of NumericNote::Kind.
    NumericNote column[3];
    for (std::size_t k = 0; k < std::size(column); ++k) {
      column[k].kind = NumericNote::Kind(k);
      column[k].column = i;
    }
    for (std::vector<std::string>& row : rows) {
      if (i >= row.size() || row[i].empty()) continue;
      CellRewrite done = rewrite_cell(rule, row[i]);
      if (done.note && column[std::size_t(*done.note)].cells++ == 0) {
        column[std::size_t(*done.note)].first = row[i];
        if (done.text) column[std::size_t(*done.note)].first_written = *done.text;
      }
      if (done.text) row[i] = std::move(*done.text);
    }
    for (NumericNote& note : column)
      if (note.cells > 0) notes.push_back(std::move(note));
  }
  return notes;
}

}  // namespace qdl::sheets
