// Value fixes, two sections of the planner: rule 8 values rewritten as their
// TYPE prescribes (numbers to the declared precision, rounded in their own
// decimal digits, half to even, never through a double; dates and date-times in
// ISO 8601 form in the exact shape of the column's UNIT), and rule 1
// characters replaced by ASCII transliterations. A rewritten value is planned
// only when the validator's own check of its TYPE passes it.
#include <algorithm>
#include <array>
#include <charconv>

#include "common/ascii.hpp"
#include "common/fault.hpp"
#include "fix/planner.hpp"
#include "text/format.hpp"
#include "text/parser.hpp"
#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::fix::detail {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule1 = "AGS Format Rule 1";
constexpr std::string_view kRule8 = "AGS Format Rule 8";

constexpr unsigned kMaxDecimals = 30;

// ---- Numbers -----------------------------------------------------------------

enum class NumberForm : std::uint8_t { Scientific, SignificantFigures, DecimalPlaces };

struct NumericType {
  NumberForm form;
  std::uint64_t n;
};

// Digits (an optional "+" first) followed by "SCI", "SF" or "DP", tried in that order.
std::optional<NumericType> numeric_type(std::string_view type) {
  struct Suffix {
    std::string_view text;
    NumberForm form;
  };
  constexpr Suffix kSuffixes[] = {{"SCI", NumberForm::Scientific},
                                  {"SF", NumberForm::SignificantFigures},
                                  {"DP", NumberForm::DecimalPlaces}};
  for (const Suffix& s : kSuffixes) {
    if (!type.ends_with(s.text)) continue;
    std::string_view digits = type.substr(0, type.size() - s.text.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::uint64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) continue;
    return NumericType{s.form, n};
  }
  return std::nullopt;
}

// Rounded in the number's own decimal digits, never through a double.
std::optional<std::string> write_number(std::string_view literal, NumericType t) {
  const auto decimals = unsigned(std::min<std::uint64_t>(t.n, kMaxDecimals));
  switch (t.form) {
    case NumberForm::DecimalPlaces: return text::round_decimal_fixed(literal, decimals);
    case NumberForm::Scientific: return text::round_decimal_exponent(literal, decimals);
    case NumberForm::SignificantFigures: return text::round_decimal_sig_figs(t.n, literal);
  }
  return std::nullopt;
}

// ---- Dates ---------------------------------------------------------------------

enum class DateClass : std::uint8_t { DayFirst, YearFirst, MonthName };

struct DatePattern {
  std::string_view format;
  DateClass kind;
};

// Tried in this order; the first that reads the whole value wins.
constexpr DatePattern kDatePatterns[] = {
    {"%d/%m/%y %H:%M:%S", DateClass::DayFirst}, {"%d/%m/%y %H:%M", DateClass::DayFirst},
    {"%d/%m/%Y %H:%M:%S", DateClass::DayFirst}, {"%d/%m/%Y %H:%M", DateClass::DayFirst},
    {"%d-%m-%Y %H:%M:%S", DateClass::DayFirst}, {"%d-%m-%Y %H:%M", DateClass::DayFirst},
    {"%Y-%m-%dT%H:%M:%S", DateClass::YearFirst}, {"%Y-%m-%d %H:%M:%S", DateClass::YearFirst},
    {"%Y-%m-%dT%H:%M", DateClass::YearFirst},   {"%Y-%m-%d %H:%M", DateClass::YearFirst},
    {"%d/%m/%y", DateClass::DayFirst},          {"%d/%m/%Y", DateClass::DayFirst},
    {"%d-%m-%y", DateClass::DayFirst},          {"%d-%m-%Y", DateClass::DayFirst},
    {"%d.%m.%y", DateClass::DayFirst},          {"%d.%m.%Y", DateClass::DayFirst},
    {"%d-%b-%y", DateClass::MonthName},         {"%d-%b-%Y", DateClass::MonthName},
    {"%d %b %Y", DateClass::MonthName},         {"%d %B %Y", DateClass::MonthName},
    {"%Y-%m-%d", DateClass::YearFirst},         {"%Y/%m/%d", DateClass::YearFirst},
};

constexpr std::string_view kMonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                            "july",    "august",   "september", "october", "november", "december"};

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};


// `min` to `max` digits at `pos`.
bool read_number_field(std::string_view v, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
  std::size_t k = 0;
  int value = 0;
  while (k < max && pos + k < v.size() && is_digit(v[pos + k])) value = value * 10 + (v[pos + k++] - '0');
  if (k < min) return false;
  pos += k;
  out = value;
  return true;
}

// An English month name, full or its first three letters, in any letter case.
bool read_month_name(std::string_view v, std::size_t& pos, int& month) {
  for (std::size_t m = 0; m < std::size(kMonthNames); ++m) {
    for (std::size_t len : {kMonthNames[m].size(), std::size_t(3)}) {
      if (v.size() - pos < len) continue;
      bool same = true;
      for (std::size_t i = 0; i < len && same; ++i) {
        char c = v[pos + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        same = c == kMonthNames[m][i];
      }
      if (same) {
        pos += len;
        month = int(m) + 1;
        return true;
      }
    }
  }
  return false;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_date_time(const DateTime& d) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.month < 1 || d.month > 12 || d.day < 1) return false;
  if (d.day > kDays[d.month - 1] + (d.month == 2 && is_leap(d.year) ? 1 : 0)) return false;
  return d.hour <= 23 && d.minute <= 59 && d.second <= 59;
}

// strftime-style reading of the whole value; date-only patterns read midnight.
std::optional<DateTime> read_with(std::string_view format, std::string_view v) {
  DateTime d;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      if (pos >= v.size() || v[pos] != format[i]) return std::nullopt;
      ++pos;
      continue;
    }
    bool ok = false;
    switch (format[++i]) {
      case 'd': ok = read_number_field(v, pos, 1, 2, d.day); break;
      case 'm': ok = read_number_field(v, pos, 1, 2, d.month); break;
      case 'H': ok = read_number_field(v, pos, 1, 2, d.hour); break;
      case 'M': ok = read_number_field(v, pos, 1, 2, d.minute); break;
      case 'S': ok = read_number_field(v, pos, 1, 2, d.second); break;
      case 'Y': ok = read_number_field(v, pos, 4, 4, d.year); break;
      case 'y':
        ok = read_number_field(v, pos, 2, 2, d.year);
        d.year += d.year < 70 ? 2000 : 1900;
        break;
      case 'b':
      case 'B': ok = read_month_name(v, pos, d.month); break;
    }
    if (!ok) return std::nullopt;
  }
  if (pos != v.size() || !valid_date_time(d)) return std::nullopt;
  return d;
}

void append_two(std::string& out, int v) {
  out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

// The value written in the shape of its unit: each run of unit letters
// becomes the field it names (a year of four or two digits, two-digit month,
// day, hour, minute and second, fraction digits as zeros), every other unit
// character stands as it is. None for a unit field it cannot fill (an offset
// sign, an odd run). `dropped_time`: the value has a non-zero time field the
// unit does not show.
std::optional<std::string> write_in_unit_shape(const DateTime& d, std::string_view unit, bool& dropped_time) {
  std::string out;
  bool saw_hour = false, after_seconds_point = false;
  bool shows_hour = false, shows_minute = false, shows_second = false;
  for (std::size_t up = 0; up < unit.size();) {
    const char c = unit[up];
    if (c != 'y' && c != 'm' && c != 'd' && c != 'h' && c != 's') {
      if (c == '+') return std::nullopt;
      after_seconds_point = c == '.' && up >= 2 && unit[up - 1] == 's' && unit[up - 2] == 's';
      out.push_back(c);
      ++up;
      continue;
    }
    std::size_t run = 1;
    while (up + run < unit.size() && unit[up + run] == c) ++run;
    if (c == 's' && after_seconds_point) {
      out.append(run, '0');
    } else if (c == 'y') {
      if (run == 4 && d.year <= 9999) {
        append_two(out, d.year / 100);
        append_two(out, d.year % 100);
      } else if (run == 2) {
        append_two(out, d.year % 100);
      } else {
        return std::nullopt;
      }
    } else {
      if (run != 2) return std::nullopt;
      switch (c) {
        case 'd': append_two(out, d.day); break;
        case 'h': append_two(out, d.hour), saw_hour = shows_hour = true; break;
        case 's': append_two(out, d.second), shows_second = true; break;
        default:
          if (saw_hour) {
            append_two(out, d.minute);
            shows_minute = true;
          } else {
            append_two(out, d.month);
          }
      }
    }
    after_seconds_point = false;
    up += run;
  }
  dropped_time = (d.hour != 0 && !shows_hour) || (d.minute != 0 && !shows_minute) || (d.second != 0 && !shows_second);
  return out;
}

// ---- Rule 8 ----------------------------------------------------------------------

struct Cell {
  std::uint32_t line;
  std::pair<std::uint32_t, std::uint32_t> span;
  std::string_view text;  // the record's characters in the span, as written
  std::string_view type;  // the TYPE-row text
  std::string_view unit;  // the UNIT-row text
};

std::optional<AppliedFix> reformat_number(const Cell& cell, NumericType t) {
  auto number = write_number(unicode::trim(cell.text), t);
  if (!number || *number == cell.text || !validate::value_passes_type(*number, cell.type, cell.unit))
    return std::nullopt;
  std::string written = std::move(*number);
  std::string label = "Reformat " + unicode::quoted_literal(cell.text) + " → " + unicode::quoted_literal(written) +
                      " to match TYPE " + std::string(cell.type) + " (Rule 8)";
  return AppliedFix{std::move(label), std::string(kRule8),
                    {replace(cell.line, cell.span, std::string(cell.text), std::move(written))},
                    cell.line, false, FixKind::ReformatNumeric};
}

std::optional<AppliedFix> canonicalise_date(const Cell& cell) {
  const std::string_view unit = unicode::trim(cell.unit);
  if (unit.size() < 10 || !unit.starts_with("yyyy-mm-dd")) return std::nullopt;
  const std::string_view value = unicode::trim(cell.text);
  for (const DatePattern& p : kDatePatterns) {
    const auto d = read_with(p.format, value);
    if (!d) continue;
    bool dropped_time = false;
    auto written = write_in_unit_shape(*d, unit, dropped_time);
    if (!written || *written == value || !validate::value_passes_type(*written, cell.type, cell.unit))
      return std::nullopt;
    // A day-first date that also reads with day and month swapped is a guess.
    const bool ambiguous = p.kind == DateClass::DayFirst && d->day <= 12 && d->day != d->month;
    std::string label = "Canonicalise datetime " + unicode::quoted_literal(cell.text) + " → " +
                        unicode::quoted_literal(*written) + " (ISO 8601, Rule 8)";
    return AppliedFix{std::move(label), std::string(kRule8),
                      {replace(cell.line, cell.span, std::string(cell.text), std::move(*written))},
                      cell.line, ambiguous || dropped_time, FixKind::CanonicalizeDatetime};
  }
  return std::nullopt;
}

}  // namespace

void plan_typed_values(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  for (const validate::Finding& f : cx.under(kRule8)) {
    if (f.location.target != validate::LocationTarget::Cell || !f.line || !f.location.field_index) continue;
    const text::ParsedGroup* g = cx.parsed.group(f.group);
    if (!g) continue;
    const std::size_t index = *f.location.field_index;
    const auto field = cx.field_at(*f.line, index);
    if (!field) continue;
    const Cell cell{*f.line, field->span, field->raw,
                    index < g->types.size() ? std::string_view(g->types[index]) : std::string_view(),
                    index < g->units.size() ? std::string_view(g->units[index]) : std::string_view()};
    const std::string_view type = unicode::trim(cell.type);
    std::optional<AppliedFix> fix;
    // A count that cannot format a number (0SF) would write zeros: no fix, the finding stays.
    if (const auto numeric = numeric_type(type); numeric && text::has_usable_count(type))
      fix = reformat_number(cell, *numeric);
    else if (type == "DT")
      fix = canonicalise_date(cell);
    if (!fix) continue;
    // The value is written as the cell holds text (a date unit may bring quotes and commas).
    auto written = field_text(cx.quoted(*f.line, *field), fix->edits.front().new_text);
    if (!written) continue;
    fix->edits.front().new_text = std::move(*written);
    plan.push_back(std::move(*fix));
  }
}

namespace {

// The ASCII text of non-ASCII character `cp`: its transliteration, "?" for none.
std::string_view transliteration(char32_t cp) { return unicode::ascii_transliteration(cp).value_or("?"); }

// Whether a transliteration can stand outside double quotes as it is (see
// plan_typography); inside them every one can, its quotes doubled.
bool stands_unquoted(std::string_view transliterated) {
  return !transliterated.empty() && transliterated.find_first_of("\",\r\n") == std::string_view::npos;
}

// Whether non-ASCII character `cp` has an ASCII text in a field inside
// double quotes (always) or outside them.
bool has_ascii_text(char32_t cp, bool quoted) { return quoted || stands_unquoted(transliteration(cp)); }

// The typography edits of `record` (on `line`): one per field, over its
// non-ASCII characters from the first to the last (characters between a
// field's closing quote and the next comma are a field of their own,
// unquoted). False when a character has no ASCII text where it stands;
// `replaced` counts the characters.
bool typography_edits(std::uint32_t line, std::string_view record, std::vector<text::FieldSpan>& fields,
                      std::size_t& replaced, std::vector<TextEdit>& edits) {
  text::scan_field_spans(record, fields);
  std::uint32_t i = 0;  // the characters before `pos`
  // The characters of record[from, to), of one field (or of the text between
  // two), into one edit.
  const auto read = [&](std::size_t from, std::size_t to, bool quoted) {
    std::optional<TextEdit> edit;
    std::size_t first = 0, last = 0;  // the bytes of its range
    for (std::size_t pos = from; pos < to; ++i) {
      if (static_cast<unsigned char>(record[pos]) < 0x80) {
        ++pos;
        continue;
      }
      const std::size_t at = pos;
      const unicode::Decoded d = next_char(record, pos);
      pos += d.len;
      if (d.cp < 0x80) continue;
      if (!has_ascii_text(d.cp, quoted)) return false;
      ++replaced;
      if (!edit) {
        edit = TextEdit{{}, {}, line, i, i, quoted ? PerCharacter::Quoted : PerCharacter::Unquoted};
        first = at;
      }
      edit->end = i + 1;
      last = pos;
    }
    if (edit) {
      edit->old_text = record.substr(first, last - first);
      edits.push_back(std::move(*edit));
    }
    return true;
  };
  std::size_t outside = 0;  // where the text between fields resumes
  for (const text::FieldSpan& f : fields) {
    const bool quoted = f.start > 0 && record[f.start - 1] == '"';
    if (!read(outside, f.start, false) || !read(f.start, f.end, quoted)) return false;
    outside = f.end;
  }
  return read(outside, record.size(), false);
}

// Whether every non-ASCII character of `text`, which stands outside double
// quotes, has an ASCII text there.
bool writable_outside_quotes(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const unicode::Decoded d = next_char(text, pos);
    pos += d.len;
    if (d.cp >= 0x80 && !has_ascii_text(d.cp, false)) return false;
  }
  return true;
}

// Whether typography_edits plans the edits of `record`: every character
// inside quotes has an ASCII text there, so only those outside are read
// (unquoted fields, and what stands between a closing quote and a comma).
bool typography_writable(std::string_view record, std::vector<text::FieldSpan>& fields) {
  text::scan_field_spans(record, fields);
  std::size_t outside = 0;  // where the text outside quotes resumes
  for (const text::FieldSpan& f : fields) {
    if (f.start == 0 || record[f.start - 1] != '"') continue;
    if (!writable_outside_quotes(record.substr(outside, f.start - outside))) return false;
    outside = f.end;
  }
  return writable_outside_quotes(record.substr(outside));
}

// Calls `each(character, bytes)` for every character of `text`, ASCII
// stretches at once (as one call with character 0).
template <class Each>
void for_each_character(std::string_view text, Each&& each) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t ascii = pos;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii > pos) {
      each(char32_t(0), text.substr(pos, ascii - pos));
      pos = ascii;
      continue;
    }
    const unicode::Decoded d = next_char(text, pos);
    each(d.cp, text.substr(pos, d.len));
    pos += d.len;
  }
}

// Short texts gathered into a block, appended a block at a time: an
// append per character would cost more than the character.
class Gathered {
 public:
  explicit Gathered(std::string& out) : out_(out) {}
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  ~Gathered() { flush(); }

  // Appends `text`, each double quote doubled when `quoted` (as it is
  // written inside quotes). A text of up to eight bytes (a character's
  // transliteration, mostly) is copied as eight, without a loop whose
  // length changes from one text to the next.
  void add(std::string_view text, bool quoted) {
    const std::size_t n = text.size();
    if (n == 0) return;
    if (n > kShort) {
      add_long(text, quoted);
      return;
    }
    if (kBlock - used_ < kShort) flush();
    // Eight bytes copied whatever the length (those past it repeat its last
    // byte and are overwritten next), through locals: a byte stored through
    // a member could be the member itself.
    char* const to = block_ + used_;
    const char* const from = text.data();
    const std::size_t last = n - 1;
    bool quote = false;
    for (std::size_t k = 0; k < kShort; ++k) {
      const char c = from[k < last ? k : last];
      to[k] = c;
      quote |= c == '"';
    }
    if (quoted && quote) {
      add_long(text, quoted);
      return;
    }
    used_ += n;
  }

 private:
  static constexpr std::size_t kBlock = 1024;
  static constexpr std::size_t kShort = 8;

  void add_long(std::string_view text, bool quoted) {
    if (2 * text.size() > kBlock - used_) flush();
    if (2 * text.size() > kBlock) {
      out_.append(quoted ? double_quotes(text) : std::string(text));
      return;
    }
    std::size_t at = used_;
    for (char c : text) {
      block_[at++] = c;
      if (quoted && c == '"') block_[at++] = '"';
    }
    used_ = at;
  }
  void flush() {
    out_.append(block_, used_);
    used_ = 0;
  }
  std::string& out_;
  char block_[kBlock];
  std::size_t used_ = 0;
};

// The ASCII text of a character a per-character edit replaces, as the
// field holds it.
std::string_view replacement(char32_t cp, bool quoted) {
  const std::string_view transliterated = transliteration(cp);
  if (!quoted && !stands_unquoted(transliterated)) fault("a per-character edit holds a character it cannot write");
  return transliterated;
}

}  // namespace

void character_edits(const TextEdit& run, std::vector<TextEdit>& out) {
  const bool quoted = run.per_character == PerCharacter::Quoted;
  std::uint32_t i = run.start;
  for_each_character(run.old_text, [&](char32_t cp, std::string_view bytes) {
    if (cp < 0x80) {
      i += std::uint32_t(bytes.size());
      return;
    }
    std::string ascii;
    Gathered(ascii).add(replacement(cp, quoted), quoted);
    out.push_back(replace(run.line, {i, i + 1}, std::string(bytes), std::move(ascii)));
    ++i;
  });
}

void append_new_text(const TextEdit& e, std::string& out) {
  if (e.per_character == PerCharacter::No) {
    out.append(e.new_text);
    return;
  }
  const bool quoted = e.per_character == PerCharacter::Quoted;
  Gathered into(out);
  for_each_character(e.old_text, [&](char32_t cp, std::string_view bytes) {
    if (cp < 0x80) {
      into.add(bytes, false);
      return;
    }
    into.add(replacement(cp, quoted), quoted);
  });
}

namespace {

// The typography fix's label: the characters it makes ASCII, then `rest` (where).
std::string typography_label(std::size_t replaced, std::string_view rest) {
  return "Replace " + std::to_string(replaced) + " non-ASCII character" + std::string(plural(replaced)) +
         std::string(rest);
}

constexpr std::string_view kTypographyWhere = " with ASCII on line ";

}  // namespace

std::string typography_part_label(const AppliedFix& whole, std::span<const TextEdit> kept) {
  std::size_t replaced = 0;
  for (const TextEdit& e : kept)
    for_each_character(e.old_text, [&](char32_t cp, std::string_view) { replaced += cp >= 0x80; });
  // The place is the whole fix's: its record, as the label names it.
  const std::size_t where = whole.label.find(kTypographyWhere);
  return typography_label(replaced, where == std::string::npos ? std::string_view() : std::string_view(whole.label).substr(where));
}

// A record's characters are replaced where they stand, each as the text of
// its field: a transliteration that only quotes can hold (a double quote, a
// comma) outside quotes leaves the record to be quoted first, and so does an
// empty one there (taking a character out can put a quote at a field's
// start or right after its closing quote, which changes the fields).
void plan_typography(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  std::vector<text::FieldSpan> fields;
  const bool named = cx.typography == RiskyTypography::Named;
  for (const validate::Finding& f : cx.under(kRule1)) {
    if (!f.line) continue;
    const auto record = cx.record_at(*f.line);
    if (!record || unicode::is_ascii(*record)) continue;
    if (named) {
      if (!typography_writable(*record, fields)) continue;
      plan.push_back(AppliedFix{{}, std::string(kRule1), {}, f.line, true, FixKind::NormalizeTypography});
      return;
    }
    std::size_t replaced = 0;
    std::vector<TextEdit> edits;
    if (!typography_edits(*f.line, *record, fields, replaced, edits)) continue;
    std::string label =
        typography_label(replaced, std::string(kTypographyWhere) + std::to_string(cx.caller_line(*f.line)) + " (Rule 1)");
    plan.push_back(AppliedFix{std::move(label), std::string(kRule1), std::move(edits), f.line, true,
                              FixKind::NormalizeTypography});
  }
}

}  // namespace qdl::fix::detail
