// Row order: the per-group step of every emit (columns, then rows sorted by
// the group's KEY headings when asked, DICT holding when pruning, then
// observation and writing), and the orders it sorts by: natural order for
// text keys, exact decimal order for numeric ones.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/ascii.hpp"
#include "dict/file_dict.hpp"
#include "dict/registry.hpp"
#include "emit/state.hpp"
#include "unicode/unicode.hpp"

namespace qdl::emit {
namespace {


// Appends the lower-case mapping of each character of a run, character by
// character (no context: a lone capital sigma maps to the medial form).
void lowered_code_points(std::string_view run, std::u32string& out) {
  out.clear();
  for (std::size_t i = 0; i < run.size();) {
    const unsigned char c = static_cast<unsigned char>(run[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? char32_t(c - 'A' + 'a') : char32_t(c));
      ++i;
      continue;
    }
    // Lowering one character can give several code points, so the lowered text is decoded in a
    // loop of its own and each result is appended. `d.len` counts the bytes of the source
    // character and `m.len` those of its lowered form; the two may differ.
    const unicode::Decoded d = unicode::decode_at(run, i);
    const std::string lower = unicode::to_lower(run.substr(i, d.len));
    for (std::size_t k = 0; k < lower.size();) {
      const unicode::Decoded m = unicode::decode_at(lower, k);
      out.push_back(m.cp);
      k += m.len;
    }
    i += d.len;
  }
}

// The end of the run starting at `i`: the longest stretch that is all digits or all non-digits, so
// "BH12a" from 2 gives 4. `i` must be inside the text, since `s[i]` decides the kind.
std::size_t run_end(std::string_view s, std::size_t i) {
  const bool digits = is_digit(s[i]);
  while (i < s.size() && is_digit(s[i]) == digits) ++i;
  return i;
}

}  // namespace

// Walks both texts one run at a time. "BH2" comes before "BH10": the runs "BH" are equal, then "2"
// has fewer digits than "10". "BH02" and "BH2" are equal run by run, so the byte comparison at the
// end puts "BH02" first; only identical texts compare equal.
std::strong_ordering natural_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  std::u32string la, lb;
  while (i < a.size() || j < b.size()) {
    // A text that ends while the other goes on comes first: "BH" before "BH1".
    if (i == a.size()) return std::strong_ordering::less;
    if (j == b.size()) return std::strong_ordering::greater;
    const bool da = is_digit(a[i]), db = is_digit(b[j]);
    // Where the kinds differ, the digit run comes first, so "1A" sorts before "A1".
    if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
    const std::size_t ea = run_end(a, i), eb = run_end(b, j);
    std::string_view ra = a.substr(i, ea - i), rb = b.substr(j, eb - j);
    if (da) {
      while (!ra.empty() && ra[0] == '0') ra.remove_prefix(1);
      while (!rb.empty() && rb[0] == '0') rb.remove_prefix(1);
      // With the leading zeros gone, more digits means a larger value, and equal lengths compare
      // as text. Nothing is converted to an integer, so a run of any length is compared without
      // overflow. A run of zeros alone becomes empty and is the smallest.
      if (ra.size() != rb.size()) return ra.size() <=> rb.size();
      if (auto c = ra.compare(rb); c != 0) return c <=> 0;
    } else if (unicode::is_ascii(ra) && unicode::is_ascii(rb)) {
      // Fast path: ASCII letters fold directly.
      const std::size_t n = std::min(ra.size(), rb.size());
      for (std::size_t k = 0; k < n; ++k) {
        const auto ca = static_cast<unsigned char>(ra[k] >= 'A' && ra[k] <= 'Z' ? ra[k] - 'A' + 'a' : ra[k]);
        const auto cb = static_cast<unsigned char>(rb[k] >= 'A' && rb[k] <= 'Z' ? rb[k] - 'A' + 'a' : rb[k]);
        if (ca != cb) return ca <=> cb;
      }
      if (ra.size() != rb.size()) return ra.size() <=> rb.size();
    } else {
      // Both runs are mapped even when just one holds non-ASCII characters, so that code points
      // are compared with code points. For ASCII runs this would give the same order as the fast
      // path, which keeps the two branches consistent within one sort.
      lowered_code_points(ra, la);
      lowered_code_points(rb, lb);
      if (auto c = la.compare(lb); c != 0) return c <=> 0;
    }
    i = ea;
    j = eb;
  }
  // Equal run by run: the bytes decide (unsigned; a prefix is less).
  const int c = a.compare(b);
  return c <=> 0;
}

namespace detail {
namespace {

// ---------------------------------------------------------------------------
// KEY names

constexpr std::string_view kDictColumns[8] = {"DICT_TYPE", "DICT_GRP",  "DICT_HDNG", "DICT_STAT",
                                              "DICT_DTYP", "DICT_UNIT", "DICT_PGRP", "DICT_DESC"};

// Looks for "key" anywhere in the status, in any case, so "KEY+REQUIRED" counts. Setting bit 0x20
// lowers an ASCII letter, and only the two cases of k, e and y can match here.
bool status_contains_key(std::string_view status) {
  for (std::size_t i = 0; i + 3 <= status.size(); ++i) {
    if ((status[i] | 0x20) == 'k' && (status[i + 1] | 0x20) == 'e' && (status[i + 2] | 0x20) == 'y') return true;
  }
  return false;
}

// The registry's definition wins: for a group it knows, the KEY headings a file's DICT rows add
// are not looked at. `file_dict` may be null, which leaves an unregistered group without names.
std::vector<std::string> own_key_names(const dict::FileDict* file_dict, std::string_view code) {
  if (const dict::GroupDescriptor* d = dict::registry_lookup(code)) return dict::key_heading_names(*d);
  std::vector<std::string> names;
  if (file_dict == nullptr) return names;
  for (const dict::FileHeadingDef& h : dict::file_dict_group_headings(*file_dict, code))
    if (status_contains_key(h.status)) names.push_back(h.name);
  return names;
}

// What the DICT rows captured so far define, read again only when rows were
// captured since it was read.
const dict::FileDict& captured_definitions(EmitState& state) {
  // The row count stands for the state of the captured rows, which holds while rows are only
  // appended. Changing a row in place would leave the old definitions in use. `captured_dict` must
  // be set; group_key_names checks it first.
  if (!state.captured_definitions || state.captured_definitions_rows != state.captured_dict->size()) {
    dict::FileDictReader reader;
    // The positions follow kDictColumns, the order capture_dict_rows fills a record in; the two
    // must change together.
    for (const DictRowRecord& r : *state.captured_dict) reader.add({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]});
    state.captured_definitions = std::move(reader).take();
    state.captured_definitions_rows = state.captured_dict->size();
  }
  return *state.captured_definitions;
}

// The sort keys of a group, most significant first. A group the registry lacks takes its parent's
// KEY headings, then its own that are not among them: parent keys A, B and own keys B, C give A,
// B, C. Only the direct parent is consulted. An empty result leaves the rows in input order.
std::vector<std::string> group_key_names(EmitState& state, std::string_view code) {
  if (const dict::GroupDescriptor* d = dict::registry_lookup(code)) return dict::key_heading_names(*d);
  if (!state.captured_dict || state.captured_dict->empty()) return {};
  const dict::FileDict& file_dict = captured_definitions(state);
  std::vector<std::string> names;
  if (auto parent = dict::file_dict_parent(file_dict, code); parent && !parent->empty() && *parent != "-" &&
                                                              *parent != code)
    names = own_key_names(&file_dict, *parent);
  std::vector<std::string> own = own_key_names(&file_dict, code);
  if (names.size() * own.size() <= 1024) {  // the usual few: searched
    for (std::string& name : own)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    return names;
  }
  // Same names in the same order as the search above, without its cost growing with the product of
  // the two counts.
  std::unordered_set<std::string> named(names.begin(), names.end());
  for (std::string& name : own)
    if (named.insert(name).second) names.push_back(std::move(name));
  return names;
}

// ---------------------------------------------------------------------------
// Numeric keys

// The exact value of a numeric cell: ±0.d1d2…dn × 10^exponent; zero has no
// digits and is never negative.
struct DecimalKey {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

// True for an empty text as well; parse_decimal_key tests for emptiness separately where it
// matters.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c); });
}

// Reads a cell without rounding; none when it is not a plain decimal or its exponent does not fit
// 64 bits. "-12.50e1" gives negative, digits "125" and exponent 3, that is -0.125 × 10^3 = -125.
std::optional<DecimalKey> parse_decimal_key(std::string_view cell) {
  std::string_view s = unicode::trim(cell);
  if (s.empty()) return std::nullopt;
  DecimalKey k;
  if (s[0] == '+' || s[0] == '-') {
    k.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t exponent = 0;
  if (const std::size_t e = s.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    s = s.substr(0, e);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.remove_prefix(1);
    }
    if (exp.empty() || !all_digits(exp)) return std::nullopt;
    // Accumulated toward the sign, so that the most negative value fits.
    for (char c : exp) {
      const int d = c - '0';
      if (neg ? __builtin_mul_overflow(exponent, 10, &exponent) || __builtin_sub_overflow(exponent, d, &exponent)
              : __builtin_mul_overflow(exponent, 10, &exponent) || __builtin_add_overflow(exponent, d, &exponent))
        return std::nullopt;
    }
  }
  const std::size_t point = s.find('.');
  const std::string_view int_digits = s.substr(0, point);
  const std::string_view frac_digits = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
  // A second point stays in the fraction and is refused here, so "1.2.3" is no number. "5." and
  // ".5" pass, while a lone "." fails the next test.
  if (!all_digits(int_digits) || !all_digits(frac_digits)) return std::nullopt;
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  std::string digits(int_digits);
  digits += frac_digits;
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return DecimalKey{};  // zero, whatever its sign
  const std::size_t last = digits.find_last_not_of('0');
  std::int64_t scale = 0;
  // The point moves to just before the first non-zero digit. For "0.0045" there is one integer
  // digit and three leading zeros, so the exponent is 1 - 3 = -2 and the digits "45": 0.45 ×
  // 10^-2.
  if (__builtin_add_overflow(std::int64_t(int_digits.size()) - std::int64_t(lead), exponent, &scale))
    return std::nullopt;
  k.digits = digits.substr(lead, last + 1 - lead);
  k.exponent = scale;
  return k;
}

int sign_class(const DecimalKey& k) { return k.digits.empty() ? 0 : (k.negative ? -1 : 1); }

std::strong_ordering compare_decimal(const DecimalKey& a, const DecimalKey& b) {
  const int ca = sign_class(a), cb = sign_class(b);
  if (ca != cb) return ca <=> cb;
  if (ca == 0) return std::strong_ordering::equal;
  // The first digit is never zero, so the larger exponent is the larger magnitude. At equal
  // exponents the digits are a fraction and compare as text: "125" is below "13", as 0.125 is
  // below 0.13. Trailing zeros were dropped, so equal values such as 1.5 and 1.50 have equal
  // digits.
  std::strong_ordering magnitude = a.exponent <=> b.exponent;
  if (magnitude == 0) magnitude = a.digits.compare(b.digits) <=> 0;
  // Among negative numbers the larger magnitude is the smaller value.
  if (ca < 0) return 0 <=> magnitude;
  return magnitude;
}

// ---------------------------------------------------------------------------
// Sorting

struct KeyColumn {
  std::size_t column;
  bool numeric;
};

// Whether a TYPE makes its column compare by value: "U", or digits followed by DP, SF or SCI.
// "2DP" does; "DP" without a count and "2dp" do not.
bool numeric_type(std::string_view type) {
  type = unicode::trim(type);
  if (type == "U") return true;
  std::size_t digits = 0;
  while (digits < type.size() && is_digit(type[digits])) ++digits;
  if (digits == 0) return false;
  const std::string_view suffix = type.substr(digits);
  return suffix == "DP" || suffix == "SF" || suffix == "SCI";
}

// One key cell, read once before the sort.
struct KeyCell {
  std::string_view text;  // as stored
  bool blank = false;
  std::optional<DecimalKey> number;
};

// Every row must be as wide as the headings, because key cells are read without a width check;
// order_rows makes sure of it.
void sort_rows(EmitState& state, GroupMatrix& group) {
  const std::vector<std::string> names = group_key_names(state, group.code);
  std::vector<KeyColumn> keys;
  std::optional<std::unordered_map<std::string_view, std::size_t>> first;  // many KEY headings: by name
  if (names.size() * group.headings.size() > 1024) {
    first.emplace();
    // Filled from the last column back, so that among repeated headings the leftmost one stays.
    for (std::size_t c = group.headings.size(); c-- > 0;) (*first)[group.headings[c]] = c;
  }
  for (const std::string& name : names) {
    std::optional<std::size_t> col;
    if (!first)
      col = first_heading(group, name);
    else if (const auto at = first->find(name); at != first->end())
      col = at->second;
    // A KEY heading the group lacks is skipped, and a column without a TYPE compares as text.
    if (col) keys.push_back({*col, *col < group.types.size() && numeric_type(group.types[*col])});
  }
  if (keys.empty()) return;
  const std::size_t rows = group.rows.size();
  // One flat block, row after row: key k of row r is at r * keys.size() + k. Numbers are parsed
  // once here instead of at each comparison.
  std::vector<KeyCell> cells(rows * keys.size());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      KeyCell& c = cells[r * keys.size() + k];
      c.text = group.rows.cell(r, keys[k].column);
      c.blank = unicode::trim(c.text).empty();
      if (keys[k].numeric && !c.blank) c.number = parse_decimal_key(c.text);
    }
  }
  auto compare_cells = [](const KeyCell& a, const KeyCell& b) -> std::strong_ordering {
    // Two blanks are equal, which passes the decision to the next key.
    if (a.blank || b.blank) return int(a.blank) <=> int(b.blank);  // blanks last
    if (a.number && b.number) return compare_decimal(*a.number, *b.number);
    // In a numeric column, cells that parse come before those that do not, and the latter compare
    // in natural order among themselves. Keeping the two kinds apart gives the sort one consistent
    // order.
    if (a.number || b.number) return a.number ? std::strong_ordering::less : std::strong_ordering::greater;
    return natural_compare(a.text, b.text);
  };
  std::vector<std::size_t> order(rows);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts row indices, not rows: `order[i]` is the input row that goes to place i. Stability keeps
  // rows with equal keys in input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const auto c = compare_cells(cells[a * keys.size() + k], cells[b * keys.size() + k]);
      if (c != 0) return c < 0;
    }
    return false;
  });
  for (std::size_t i = 0; i < rows; ++i)
    if (order[i] != i) {
      // Reached at the first row out of place; rows already in order are not rebuilt. The key
      // cells view the old rows, so these are replaced only once the sort is over.
      group.rows = group.rows.select_rows(order);
      return;
    }
}

bool never_sorted(std::string_view code) {
  return code == "TRAN" || code == "TYPE" || code == "UNIT" || code == "ABBR" || code == "DICT";
}

}  // namespace

// Appends one record per row, trimmed, in the order of kDictColumns. A missing column or a row too
// short for it leaves that field empty.
void capture_dict_rows(std::vector<DictRowRecord>& records, const GroupMatrix& g) {
  std::optional<std::size_t> columns[8];
  for (std::size_t k = 0; k < 8; ++k) columns[k] = first_heading(g, kDictColumns[k]);
  for (std::size_t r = 0; r < g.rows.size(); ++r) {
    DictRowRecord record;
    for (std::size_t k = 0; k < 8; ++k)
      if (columns[k] && *columns[k] < g.rows.width(r)) record[k] = unicode::trim(g.rows.cell(r, *columns[k]));
    records.push_back(std::move(record));
  }
}

void note_written_group(EmitState& state, const GroupMatrix& group) {
  if (!state.held_dict) return;
  state.groups_present.insert(group.code);
  for (const std::string& h : group.headings) state.headings_present.emplace(group.code, h);
}

// Takes the group over and either writes it or, for a DICT being held, sets it aside unwritten. A
// set `captured_dict` is what turns row sorting on.
Expected<Ok, EmitError> order_rows(EmitState& state, GroupMatrix group) {
  order_columns(group, state.view);
  if (state.captured_dict) {
    // Unless captured up front, DICT rows serve only the groups that come after them: an
    // unregistered group before the DICT finds no definitions and keeps its row order. The flag
    // also keeps the same rows from being captured twice.
    if (group.code == "DICT" && !state.dict_captured_up_front) capture_dict_rows(*state.captured_dict, group);
    bool rectangular = true;
    for (std::size_t r = 0; r < group.rows.size() && rectangular; ++r)
      rectangular = group.rows.width(r) == group.headings.size();
    if (group.rows.size() >= 2 && !never_sorted(group.code) && rectangular) sort_rows(state, group);
  }
  if (state.held_dict && group.code == "DICT") {
    // Returns before note_written_group, so a held DICT does not count itself among the groups
    // present.
    state.held_dict->push_back(std::move(group));
    return Ok{};
  }
  note_written_group(state, group);
  auto written = observe_and_write_group(state, group);
  // Handed over only after the write has read the rows, and whether or not it succeeded.
  state.spare_rows = std::move(group.rows);
  return written;
}

}  // namespace detail
}  // namespace qdl::emit
