// Relational: how the rows of one document relate to each other. Reports rules
// 10a (KEY headings present, KEY combinations unique), 10b (REQUIRED headings
// present and filled) and 10c (each child row has its parent row), the 10c
// warning for rows that claim no parent and the 10c FYI note on KEY fields
// owned by an undeclared group; then the record-link rules (record_links.cpp).
// Reads the document, the dictionary view with the document's own DICT, and
// the two tier switches. Adds findings only.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "dict/custom.hpp"
#include "dict/file_dict.hpp"
#include "unicode/unicode.hpp"
#include "validate/rules/families.hpp"
#include "validate/rules/repeats.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule10a = "AGS Format Rule 10a";
constexpr std::string_view kRule10b = "AGS Format Rule 10b";
constexpr std::string_view kRule10c = "AGS Format Rule 10c";
constexpr std::string_view kRule10cWarning = "Warning (Related to Rule 10c)";
constexpr std::string_view kRule10cFyi = "FYI (Related to Rule 10c)";

constexpr std::string_view kUndefined =
    "Could not check parent entries: group not defined in the standard dictionary or DICT group.";
constexpr std::string_view kBlankParent = "Parent group is left blank in the dictionary.";

// Groups whose rows are never held against a parent.
constexpr std::string_view kExempt[] = {"PROJ", "TRAN", "ABBR", "DICT", "UNIT", "TYPE",
                                        "LOCA", "FILE", "LBSG", "PREM", "STND"};

bool is_exempt(std::string_view code) {
  for (std::string_view e : kExempt)
    if (e == code) return true;
  return false;
}

using Positions = std::vector<std::uint32_t>;

// The tuple hash of no cells; each cell's hash chains from the one before.
constexpr std::uint64_t kTupleSeed = 0x9e3779b97f4a7c15ull;

// For each name, the position of the first heading equal to it (none if absent).
std::vector<std::optional<std::uint32_t>> heading_positions(const std::vector<std::string>& headings,
                                                            const std::vector<std::string>& names) {
  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(names.size());
  if (names.size() * headings.size() <= 1024) {  // the usual few: searched
    for (const std::string& name : names) {
      const auto at = std::find(headings.begin(), headings.end(), name);
      out.push_back(at == headings.end() ? std::nullopt : std::optional(std::uint32_t(at - headings.begin())));
    }
    return out;
  }
  // Many KEY headings in a wide group: looked up by name.
  std::unordered_map<std::string_view, std::uint32_t> first;
  first.reserve(headings.size());
  for (std::size_t i = 0; i < headings.size(); ++i) first.emplace(headings[i], std::uint32_t(i));
  for (const std::string& name : names) {
    const auto at = first.find(name);
    out.push_back(at == first.end() ? std::nullopt : std::optional(at->second));
  }
  return out;
}

// The KEY tuple of one row: its cells at `positions`, borrowed from the
// document.
struct TupleRef {
  const text::ParsedGroup* group;
  const text::DataRow* row;
  const Positions* positions;

  std::size_t size() const { return positions->size(); }
  std::string_view at(std::size_t j) const { return text::group_cell_or_empty(*group, *row, (*positions)[j]); }
  std::string joined() const {
    std::string out;
    for (std::size_t j = 0; j < size(); ++j) {
      if (j) out += '|';
      out += at(j);
    }
    return out;
  }
};

// Exact bytes: letter case and white space count.
struct TupleEq {
  bool operator()(const TupleRef& a, const TupleRef& b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t j = 0; j < a.size(); ++j)
      if (!detail::same_bytes(a.at(j), b.at(j))) return false;
    return true;
  }
};

// Whether two rows of a group hold the same KEY tuple.
struct SameTuple {
  const text::ParsedGroup* group;
  const Positions* positions;
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    return TupleEq{}(TupleRef{group, &group->rows[a], positions}, TupleRef{group, &group->rows[b], positions});
  }
};

// The distinct KEY tuples of a parent group's rows, built the first time a
// child names the parent: open addressing over 8-byte slots (a 32-bit hash
// tag and the first row holding the tuple), beside a copy of each row's KEY
// cell spans so that checking a match reads one short run of spans and the
// cells' bytes, nothing else of the parent. Cells are compared as borrowed
// views only when tags match.
class ParentKeys {
 public:
  ParentKeys(const text::ParsedGroup& parent, const Positions& positions)
      : text_(parent.text->data()), width_(positions.size()) {
    const std::size_t rows = parent.rows.size();
    spans_.resize(rows * width_);
    for (std::size_t r = 0; r < rows; ++r) {
      const text::DataRow& row = parent.rows[r];
      for (std::size_t j = 0; j < width_; ++j)
        if (positions[j] < row.cell_count) spans_[r * width_ + j] = parent.cells[row.first_cell + positions[j]];
    }
    std::size_t capacity = 16;
    while (capacity < rows * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (std::size_t r = 0; r < rows; ++r) {
      std::uint64_t h = kTupleSeed;
      for (std::size_t j = 0; j < width_; ++j) h = detail::hash_bytes(cell(std::uint32_t(r), j), h);
      const std::uint64_t tag = h >> 32;
      for (std::size_t i = std::size_t(h) & mask_;; i = (i + 1) & mask_) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) {
          slots_[i] = (tag << 32) | (std::uint64_t(r) + 1);
          break;
        }
        if ((slot >> 32) == tag && same_rows(std::uint32_t(slot) - 1, std::uint32_t(r))) break;
      }
    }
  }

  // Two steps of fetching ahead for a tuple with hash `h`, the second a few
  // rows after the first: its home slot, then the spans of the row found
  // there. Hints only.
  void fetch_slot(std::uint64_t h) const { __builtin_prefetch(&slots_[std::size_t(h) & mask_]); }
  void fetch_spans(std::uint64_t h) const {
    if (const std::uint32_t r = home_row(h)) __builtin_prefetch(&spans_[(r - 1) * width_]);
  }

  bool contains(const TupleRef& t, std::uint64_t h) const {
    const std::uint64_t tag = h >> 32;
    for (std::size_t i = std::size_t(h) & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return false;
      if ((slot >> 32) == tag && same_tuple(std::uint32_t(slot) - 1, t)) return true;
    }
  }

 private:
  std::string_view cell(std::uint32_t r, std::size_t j) const {
    const text::Span s = spans_[r * width_ + j];
    return std::string_view(text_ + s.start, s.end - s.start);
  }
  // Row + 1 of the home slot when its tag matches, else 0.
  std::uint32_t home_row(std::uint64_t h) const {
    const std::uint64_t slot = slots_[std::size_t(h) & mask_];
    return slot != 0 && (slot >> 32) == (h >> 32) ? std::uint32_t(slot) : 0;
  }
  // Exact bytes: letter case and white space count.
  bool same_rows(std::uint32_t a, std::uint32_t b) const {
    for (std::size_t j = 0; j < width_; ++j)
      if (!detail::same_bytes(cell(a, j), cell(b, j))) return false;
    return true;
  }
  bool same_tuple(std::uint32_t r, const TupleRef& t) const {
    for (std::size_t j = 0; j < width_; ++j)
      if (!detail::same_bytes(cell(r, j), t.at(j))) return false;
    return true;
  }

  const char* text_;
  std::size_t width_;
  std::vector<text::Span> spans_;
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
};

Location cell_row(std::uint32_t r) {
  Location loc;
  loc.target = LocationTarget::Cell;
  loc.data_row = r;
  return loc;
}

Location heading_named(const std::string& name) {
  Location loc;
  loc.target = LocationTarget::Heading;
  loc.heading = name;
  return loc;
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

// A printable ASCII first byte (never white space) settles most cells at once.
bool blank(std::string_view s) {
  if (!s.empty() && std::uint8_t(s.front()) - 0x21u < 0x5Eu) return false;
  return unicode::trim(s).empty();
}

// The declared parent of a group: "" for a blank one, none when no
// dictionary defines the group.
std::optional<std::string> declared_parent_of(const dict::DictContext& dcx, std::string_view code) {
  if (auto def = dict::lookup_group(dcx.view, code)) return std::string(def->parent);
  if (auto p = dict::file_dict_parent(*dcx.file_dict, code)) return *p == "-" ? std::string() : std::string(*p);
  return std::nullopt;
}

// The REQUIRED headings of a group that its HEADING row holds: their
// positions (the first heading of each name), and per heading whether it is one.
struct RequiredCells {
  Positions present;
  std::vector<bool> is_required;
};

// Rule 10b of one row: when a REQUIRED cell of it is blank, the row as
// "DATA|cell|??HEADING??|..." over the heading positions only.
void report_blank_required(FindingsByRule& out, const text::ParsedGroup& g, std::uint32_t r,
                           const RequiredCells& required) {
  const text::DataRow& row = g.rows[r];
  std::vector<bool> empty_here(g.headings.size(), false);
  bool any = false;
  for (std::uint32_t p : required.present) {
    empty_here[p] = blank(text::group_cell_or_empty(g, row, p));
    any = any || empty_here[p];
  }
  if (!any) return;
  std::string shown = "DATA";
  for (std::size_t j = 0; j < g.headings.size(); ++j) {
    shown += '|';
    if (required.is_required[j] && empty_here[j]) {
      shown += "??" + g.headings[j] + "??";
    } else {
      shown += text::group_cell_or_empty(g, row, std::uint32_t(j));
    }
  }
  add_finding(out, kRule10b, row.line, g.code, "Empty REQUIRED fields: " + shown, cell_row(std::uint32_t(r + 1)));
}

class Relational {
 public:
  explicit Relational(const RuleContext& cx)
      : doc_(cx.parsed), groups_(cx.groups), options_(cx.options),
        file_dict_(dict::file_dict_definitions(cx.parsed)), dcx_{cx.view, &file_dict_} {
    scan_of_.assign(groups_.size(), kNoScan);
    for (std::size_t position = 0; position < groups_.size(); ++position) {
      GroupScan scan;
      if (!plan_scan(*groups_[position], scan)) continue;
      scan_of_[position] = std::uint32_t(scans_.size());
      scans_.push_back(std::move(scan));
    }
    // A repeat index points at its scan's KEY positions: made once the scans stay put.
    for (std::size_t position = 0; position < groups_.size(); ++position) {
      if (scan_of_[position] == kNoScan) continue;
      GroupScan& scan = scans_[scan_of_[position]];
      if (scan.keyed) scan.repeats.emplace(groups_[position]->rows.size(), SameTuple{groups_[position], &scan.keys});
    }
  }

  void rows(const text::ParsedGroup& g, std::size_t position, std::size_t begin, std::size_t end) {
    if (scan_of_[position] != kNoScan) scan_rows(g, scans_[scan_of_[position]], begin, end);
  }

  void report(FindingsByRule& out) {
    out_ = &out;
    GroupScan unplanned;
    for (std::size_t position = 0; position < groups_.size(); ++position) {
      const text::ParsedGroup& g = *groups_[position];
      // A group the walk had nothing to read for starts its report from an
      // empty scan, as a scan of its rows would have left it.
      GroupScan& scan = scan_of_[position] != kNoScan ? scans_[scan_of_[position]] : (unplanned = GroupScan{});
      check_keys_unique(g, scan);
      check_required(g, scan);
      if (is_exempt(g.code)) continue;
      check_parent_rows(g, scan);
      if (options_.include_fyi) note_undeclared_owners(g);
    }
    out_ = nullptr;
  }

 private:
  // Where a group's rows are looked up in their parent: the child's
  // positions of the parent's KEY fields and the parent's index.
  struct ParentLookup {
    Positions positions;
    const ParentKeys* index;
  };

  // A parent probe waiting for its slot to arrive.
  struct Pending {
    std::uint64_t hash;
    std::uint32_t row;
  };
  static constexpr std::size_t kWait = 8;

  // What the walk reads of one group's rows, and what it found.
  struct GroupScan {
    Positions keys;              // rule 10a: the KEY positions, when every KEY heading is present
    bool keyed = false;          // ... and the group has rows
    std::optional<ParentLookup> lookup;  // rule 10c
    std::size_t parent_prefix = 0;       // when the lookup's positions start the KEY positions: their count
    Positions required;                  // rule 10b: positions of the REQUIRED headings present
    bool scanned = false;                // the walk saw every row

    std::optional<detail::RepeatedKeys<SameTuple>> repeats;  // of the KEY tuples
    std::vector<std::uint8_t> parent_status;   // per row, with a lookup
    std::vector<std::uint32_t> blank_required;  // rows with some REQUIRED cell blank
    Pending waiting[kWait]{};
    std::size_t queued = 0;
    std::size_t previous_probed = 0;  // the row after the last one looked up in the parent
    std::uint64_t previous_hash = 0;  // ... and that row's parent hash
  };

  // The headings of `group` whose status holds `part` ("KEY", "REQUIRED"),
  // looked up once per group and part: its KEY headings as cached_key_headings
  // gives them to every caller. A group no dictionary lists headings for has
  // none, found at once and not kept: the codes of a file of many groups
  // mostly name no dictionary group.
  const std::vector<std::string>& key_headings(std::string_view group, std::string_view part) {
    static const std::vector<std::string> kNone;
    if (part == "KEY") return keys_(group);
    std::string key(part);
    key += '\n';
    key += group;
    if (auto it = status_cache_.find(key); it != status_cache_.end()) return it->second;
    if (dict::group_heading_names(dcx_.view, group).empty() &&
        dict::file_dict_group_headings(file_dict_, group).empty())
      return kNone;
    return status_cache_.emplace(std::move(key), dict::headings_with_status(dcx_, group, part)).first->second;
  }

  std::optional<std::string> declared_parent(std::string_view code) const { return declared_parent_of(dcx_, code); }

  // The KEY positions of `g`; none unless every KEY heading is present.
  std::optional<Positions> key_positions(const text::ParsedGroup& g) {
    const std::vector<std::string>& keys = key_headings(g.code, "KEY");
    if (keys.empty()) return std::nullopt;
    Positions positions;
    for (const auto& p : heading_positions(g.headings, keys)) {
      if (!p) return std::nullopt;
      positions.push_back(*p);
    }
    return positions;
  }

  // The lookup that check_parent_rows will make for `g`, when it gets that
  // far. Adds no findings.
  std::optional<ParentLookup> plan_parent_lookup(const text::ParsedGroup& g) {
    std::optional<ParentLink> link = parent_link(doc_, dcx_, g, keys_);
    if (!link) return std::nullopt;
    return ParentLookup{std::move(link->in_child), &parent_index(*link->parent, link->keys)};
  }

  // Whether the walk has anything to read for `g`. A keyed scan's repeat
  // index is left to the caller.
  bool plan_scan(const text::ParsedGroup& g, GroupScan& scan) {
    if (std::optional<Positions> keys = key_positions(g); keys && !g.rows.empty()) {
      scan.keys = std::move(*keys);
      scan.keyed = true;
    }
    if (!is_exempt(g.code)) scan.lookup = plan_parent_lookup(g);
    if (scan.lookup) {
      scan.parent_status.assign(g.rows.size(), kHasParent);
      const Positions& p = scan.lookup->positions;
      if (scan.keyed && p.size() <= scan.keys.size() && std::equal(p.begin(), p.end(), scan.keys.begin()))
        scan.parent_prefix = p.size();
    }
    const std::vector<std::string>& required = key_headings(g.code, "REQUIRED");
    if (!required.empty())
      for (const auto& p : heading_positions(g.headings, required))
        if (p) scan.required.push_back(*p);
    return scan.keyed || scan.lookup || !scan.required.empty();
  }

  // Rows [begin, end) of `g`: the KEY tuple hashes for rule 10a, the rows
  // with a blank REQUIRED cell for rule 10b and each row's parentage for
  // rule 10c; the group's answers are settled after its last row.
  void scan_rows(const text::ParsedGroup& g, GroupScan& scan, std::size_t begin, std::size_t end) {
    const char* text = g.text->data();
    const ParentLookup* lookup = scan.lookup ? &*scan.lookup : nullptr;
    const bool reads_cells = scan.keyed || lookup || !scan.required.empty();
    const std::size_t rows = g.rows.size();
    for (std::size_t r = begin; r < end; ++r) {
      if (reads_cells) fetch_ahead(g, text, r, rows);
      const RowCells cell{text, g.cells, g.rows[r]};
      const std::uint64_t parent_hash = scan.keyed ? add_key_tuple(scan, cell, r) : kTupleSeed;
      if (has_blank_required(scan, cell)) scan.blank_required.push_back(std::uint32_t(r));
      if (lookup) look_up_parent(g, scan, *lookup, cell, r, parent_hash);
    }
    if (end == rows) finish_scan(g, scan);
  }

  // The cells of one row, by heading position (empty past the row's end).
  struct RowCells {
    const char* text;
    const text::CellTable& cells;
    const text::DataRow& row;
    std::string_view operator()(std::uint32_t p) const {
      if (p >= row.cell_count) return {};
      const text::Span s = cells[row.first_cell + p];
      return std::string_view(text + s.start, s.end - s.start);
    }
  };

  // The cells of one row sit apart from those of the next, and the text
  // was last read long ago: a row some rows ahead is fetched early, its
  // cells' entries first, then its text. `rows`: the group's row count.
  static void fetch_ahead(const text::ParsedGroup& g, const char* text, std::size_t r, std::size_t rows) {
    constexpr std::size_t kAhead = 16;
    if (r + 2 * kAhead < rows) g.cells.prefetch(g.rows[r + 2 * kAhead].first_cell);
    if (r + kAhead < rows) {
      const text::DataRow& ahead = g.rows[r + kAhead];
      if (ahead.cell_count > 0) {
        const char* at = text + g.cells[ahead.first_cell].start;
        __builtin_prefetch(at);
        __builtin_prefetch(at + 64);
      }
    }
  }

  // Rule 10a: the row's KEY tuple hash into the repeat index. Returns the
  // hash of the tuple's first parent_prefix cells (the parent's KEY tuple),
  // else the seed.
  static std::uint64_t add_key_tuple(GroupScan& scan, const RowCells& cell, std::size_t r) {
    std::uint64_t parent_hash = kTupleSeed;
    std::uint64_t h = kTupleSeed;
    for (std::size_t j = 0; j < scan.keys.size(); ++j) {
      h = detail::hash_bytes(cell(scan.keys[j]), h);
      if (j + 1 == scan.parent_prefix) parent_hash = h;
    }
    scan.repeats->add(std::uint32_t(r), h);
    return parent_hash;
  }

  // Rule 10b: whether a REQUIRED cell of the row is blank.
  static bool has_blank_required(const GroupScan& scan, const RowCells& cell) {
    for (std::uint32_t p : scan.required)
      if (blank(cell(p))) return true;
    return false;
  }

  // Rule 10c: a row whose parent KEY cells are all blank claims no parent;
  // one naming the same parent as the row before takes that row's answer
  // (rows of one parent usually come together); any other waits for its
  // probe. `parent_hash`: its parent KEY tuple's hash when the KEY tuple
  // starts with it, else the seed.
  static void look_up_parent(const text::ParsedGroup& g, GroupScan& scan, const ParentLookup& lookup,
                             const RowCells& cell, std::size_t r, std::uint64_t parent_hash) {
    bool all_blank = true;
    for (std::size_t j = 0; j < lookup.positions.size() && all_blank; ++j) all_blank = blank(cell(lookup.positions[j]));
    if (all_blank) {
      scan.parent_status[r] = kClaimsNone;
      scan.previous_probed = 0;
      return;
    }
    if (!scan.parent_prefix)
      for (std::uint32_t p : lookup.positions) parent_hash = detail::hash_bytes(cell(p), parent_hash);
    if (r > 0 && scan.previous_probed == r && parent_hash == scan.previous_hash &&
        TupleEq{}(TupleRef{&g, &g.rows[r - 1], &lookup.positions}, TupleRef{&g, &cell.row, &lookup.positions})) {
      scan.parent_status[r] = kLikePrevious;
      scan.previous_probed = r + 1;
      return;
    }
    scan.previous_probed = r + 1;
    scan.previous_hash = parent_hash;
    queue_probe(g, scan, lookup, Pending{parent_hash, std::uint32_t(r)});
  }

  // A probe of the parent index waits kWait rows after its slot is fetched;
  // halfway there, the spans of the row in that slot are fetched.
  static void queue_probe(const text::ParsedGroup& g, GroupScan& scan, const ParentLookup& lookup, Pending probe) {
    lookup.index->fetch_slot(probe.hash);
    const std::size_t queued = scan.queued;
    if (queued >= kWait) settle(g, scan, lookup, scan.waiting[queued % kWait]);
    if (queued >= kWait / 2) lookup.index->fetch_spans(scan.waiting[(queued - kWait / 2) % kWait].hash);
    scan.waiting[queued % kWait] = probe;
    scan.queued = queued + 1;
  }

  static void settle(const text::ParsedGroup& g, GroupScan& scan, const ParentLookup& lookup, const Pending& p) {
    if (!lookup.index->contains(TupleRef{&g, &g.rows[p.row], &lookup.positions}, p.hash))
      scan.parent_status[p.row] = kNoParent;
  }

  // After the group's last row: the repeat index closed, the probes still
  // waiting settled, and each row like the one before given its answer.
  static void finish_scan(const text::ParsedGroup& g, GroupScan& scan) {
    if (scan.keyed) scan.repeats->finish();
    if (scan.lookup) {
      for (std::size_t k = scan.queued > kWait ? scan.queued - kWait : 0; k < scan.queued; ++k)
        settle(g, scan, *scan.lookup, scan.waiting[k % kWait]);
      for (std::size_t r = 1; r < g.rows.size(); ++r)
        if (scan.parent_status[r] == kLikePrevious) scan.parent_status[r] = scan.parent_status[r - 1];
    }
    scan.scanned = true;
  }

  // Scans a group the walk did not finish, from its first row (the walk
  // sees every group: this keeps a report from reading rows never scanned).
  void ensure_scanned(const text::ParsedGroup& g, GroupScan& scan) {
    if (scan.scanned) return;
    scan.blank_required.clear();
    scan.queued = 0;
    scan.previous_probed = 0;
    if (scan.keyed) scan.repeats.emplace(g.rows.size(), SameTuple{&g, &scan.keys});
    if (scan.lookup) scan.parent_status.assign(g.rows.size(), kHasParent);
    scan_rows(g, scan, 0, g.rows.size());
  }

  // Rule 10a.
  void check_keys_unique(const text::ParsedGroup& g, GroupScan& scan) {
    const std::vector<std::string>& keys = key_headings(g.code, "KEY");
    if (!keys.empty() && g.heading_line) {
      const auto found = heading_positions(g.headings, keys);
      for (std::size_t k = 0; k < keys.size(); ++k)
        if (!found[k])
          add_finding(*out_, kRule10a, g.heading_line, g.code, "KEY field " + keys[k] + " is not present.",
                      heading_named(keys[k]));
    }
    if (!scan.keyed) return;
    ensure_scanned(g, scan);
    const Positions& positions = scan.keys;
    if (!scan.repeats->any()) return;
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
      if (!scan.repeats->repeated(std::uint32_t(r))) continue;
      add_finding(*out_, kRule10a, g.rows[r].line, g.code,
                  "Duplicate KEY field combination: " + TupleRef{&g, &g.rows[r], &positions}.joined(),
                  cell_row(std::uint32_t(r + 1)));
    }
  }

  // Rule 10b.
  void check_required(const text::ParsedGroup& g, GroupScan& scan) {
    const std::vector<std::string>& required = key_headings(g.code, "REQUIRED");
    if (required.empty()) return;
    const auto found = heading_positions(g.headings, required);
    RequiredCells cells{{}, std::vector<bool>(g.headings.size(), false)};
    for (std::size_t q = 0; q < required.size(); ++q) {
      if (found[q]) {
        cells.is_required[*found[q]] = true;
        cells.present.push_back(*found[q]);
      } else if (g.heading_line) {
        add_finding(*out_, kRule10b, g.heading_line, g.code, "REQUIRED field " + required[q] + " is not present.",
                    heading_named(required[q]));
      }
    }
    if (cells.present.empty() || g.rows.empty()) return;
    ensure_scanned(g, scan);
    for (std::uint32_t r : scan.blank_required) report_blank_required(*out_, g, r, cells);
  }

  const ParentKeys& parent_index(const text::ParsedGroup& parent, const std::vector<std::string>& parent_keys) {
    auto it = parent_cache_.find(parent.code);
    if (it != parent_cache_.end()) return it->second;
    Positions positions;
    for (const auto& p : heading_positions(parent.headings, parent_keys)) positions.push_back(*p);
    return parent_cache_.try_emplace(parent.code, parent, positions).first->second;
  }

  // Rule 10c.
  void check_parent_rows(const text::ParsedGroup& g, GroupScan& scan) {
    const std::optional<std::string> parent = declared_parent(g.code);
    if (!parent) {
      add_finding(*out_, kRule10c, std::nullopt, g.code, std::string(kUndefined));
      return;
    }
    if (parent->empty()) {
      add_finding(*out_, kRule10c, std::nullopt, g.code, std::string(kBlankParent));
      return;
    }
    const std::string& q = *parent;
    const text::ParsedGroup* pg = doc_.group(q);
    if (!pg) {
      add_finding(*out_, kRule10c, std::nullopt, g.code, "Parent group " + q + " is not in the file.");
      return;
    }
    const std::vector<std::string>& parent_keys = key_headings(q, "KEY");
    if (parent_keys.empty()) {
      add_finding(*out_, kRule10c, std::nullopt, g.code, "No KEY fields are defined in the parent group (" + q + ").");
      return;
    }
    const std::vector<std::string>& child_keys = key_headings(g.code, "KEY");
    std::vector<std::string> not_child;
    std::optional<std::unordered_set<std::string_view>> child_has;  // many keys: looked up by name
    if (parent_keys.size() * child_keys.size() > 1024) child_has.emplace(child_keys.begin(), child_keys.end());
    for (const std::string& k : parent_keys)
      if (child_has ? !child_has->count(k) : std::find(child_keys.begin(), child_keys.end(), k) == child_keys.end())
        not_child.push_back(k);
    if (!not_child.empty()) {
      add_finding(*out_, kRule10c, std::nullopt, g.code,
                  join(not_child, ", ") + " defined as KEY field(s) in the parent group (" + q +
                      ") but not in the child group.");
      return;
    }
    const auto in_child = heading_positions(g.headings, parent_keys);
    const auto in_parent = heading_positions(pg->headings, parent_keys);
    for (std::size_t k = 0; k < parent_keys.size(); ++k) {
      if (in_child[k] && in_parent[k]) continue;
      if (g.heading_line)
        add_finding(*out_, kRule10c, g.heading_line, g.code,
                    "Could not check parent entries: KEY fields missing in " + g.code + " or " + q + " (see Rule 10a).");
      return;
    }
    Positions positions;
    for (const auto& p : in_child) positions.push_back(*p);
    if (!scan.lookup) {
      // Planned the same way; only a mismatch between the two would get here.
      scan.lookup = ParentLookup{positions, &parent_index(*pg, parent_keys)};
      scan.scanned = false;
    }
    ensure_scanned(g, scan);
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
      if (scan.parent_status[r] == kHasParent) continue;
      if (scan.parent_status[r] == kClaimsNone) {
        if (options_.include_warnings)
          add_finding(*out_, kRule10cWarning, g.rows[r].line, g.code,
                      "Parentage not checked: every " + q + " key field on this row (" + join(parent_keys, ", ") +
                          ") is empty, so the row claims no parent; a standalone record and a blanked key look the "
                          "same here.",
                      cell_row(std::uint32_t(r + 1)), Severity::Warning);
        continue;
      }
      // Looked up with the exact texts, blanks included.
      add_finding(*out_, kRule10c, g.rows[r].line, g.code,
                  "No parent entry in " + q + " for KEY combination: " +
                      TupleRef{&g, &g.rows[r], &positions}.joined(),
                  cell_row(std::uint32_t(r + 1)));
    }
  }

  // The 10c FYI note: KEY fields under another group's prefix that hold that
  // group's whole KEY set, while the declared parent is a different group.
  void note_undeclared_owners(const text::ParsedGroup& g) {
    const std::optional<std::string> parent = declared_parent(g.code);
    if (!parent || parent->empty()) return;
    const std::vector<std::string>& keys = key_headings(g.code, "KEY");
    if (keys.empty()) return;
    const auto ancestors = dict::group_lineage(dcx_, g.code);
    std::map<std::string, std::vector<std::string>> by_prefix;  // ordered by the prefix's bytes
    for (const std::string& k : keys) {
      std::size_t underscore = k.find('_');
      if (underscore == std::string::npos) continue;
      std::string prefix = k.substr(0, underscore);
      if (ancestors.count(prefix)) continue;
      by_prefix[prefix].push_back(k);
    }
    if (by_prefix.empty()) return;
    const std::unordered_set<std::string_view> key_set(keys.begin(), keys.end());
    std::vector<std::string_view> candidates;
    for (const auto& [prefix, names] : by_prefix) {
      const std::vector<std::string>& owner_keys = key_headings(prefix, "KEY");
      if (owner_keys.empty()) continue;
      bool covered = true;
      for (const std::string& k : owner_keys) covered = covered && key_set.count(k);
      if (covered) candidates.push_back(prefix);
    }
    std::vector<std::set<std::string, std::less<>>> lineages;
    lineages.reserve(candidates.size());
    for (std::string_view c : candidates) lineages.push_back(dict::group_lineage(dcx_, c));
    const std::string& q = *parent;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      bool ancestor_of_other = false;
      for (std::size_t j = 0; j < candidates.size() && !ancestor_of_other; ++j)
        ancestor_of_other = j != i && lineages[j].count(candidates[i]);
      if (ancestor_of_other) continue;
      const std::string p(candidates[i]);
      Location loc;
      loc.target = LocationTarget::Group;
      add_finding(*out_, kRule10cFyi, g.heading_line, g.code,
                  g.code + " keys on " + join(by_prefix[p], ", ") + ", owned by " + p + ", while declaring " + q +
                      " as its parent. Every KEY field of " + p + " is present in " + g.code +
                      ", so those cells identify an " + p + " row too — and Rule 10c checks the declared " + q +
                      " link only, so nothing verifies that row exists.",
                  std::move(loc), Severity::Fyi);
    }
  }

  const text::ParsedFile& doc_;
  const GroupList groups_;
  const ValidateOptions& options_;
  const dict::FileDict file_dict_;
  const dict::DictContext dcx_;
  const KeyHeadings keys_ = cached_key_headings(dcx_);
  FindingsByRule* out_ = nullptr;  // during report
  std::unordered_map<std::string, ParentKeys> parent_cache_;
  std::map<std::string, std::vector<std::string>, std::less<>> status_cache_;
  // The scans of the groups the walk reads rows for, and each position's scan in it.
  std::vector<GroupScan> scans_;
  static constexpr std::uint32_t kNoScan = ~std::uint32_t{0};
  std::vector<std::uint32_t> scan_of_;  // per position in the GroupList
  // Rule 10c's answer per row.
  // (kLikePrevious only while the walk is on the group: the row has the answer of the row before.)
  static constexpr std::uint8_t kHasParent = 0, kClaimsNone = 1, kNoParent = 2, kLikePrevious = 3;
};

// The record links (rules 11a-c) read few rows: they run in the report,
// unless the work is the key checks alone.
class RelationalWork final : public RowWork {
 public:
  RelationalWork(const RuleContext& cx, bool with_links)
      : relational_(cx), parsed_(cx.parsed), groups_(cx.groups), with_links_(with_links) {}
  void rows(const text::ParsedGroup& g, std::size_t position, std::size_t begin, std::size_t end) override {
    relational_.rows(g, position, begin, end);
  }
  void report(FindingsByRule& out) override {
    relational_.report(out);
    if (with_links_) check_record_links(parsed_, groups_, out);
  }

 private:
  Relational relational_;
  const text::ParsedFile& parsed_;
  const GroupList groups_;
  bool with_links_;
};

// The labels of the key checks; no other family files under them.
constexpr std::string_view kKeyLabels[] = {kRule10a, kRule10b, kRule10c, kRule10cWarning, kRule10cFyi};

// How the key checks of one group are taken again: kept, rule 10b of its
// edited rows (a blank REQUIRED cell; the finding shows every cell), or the
// whole group (its KEY cells changed, or its parent's).
enum class Recheck : std::uint8_t { Keep, EditedRows, Whole };

// The key checks of a document changed in some cells, from those of the
// document before, group by group: each label's findings come group by group
// in group order. None when the findings before do not come so.
class KeyRecheck {
 public:
  KeyRecheck(const RuleContext& cx, const Revision& revision)
      : cx_(cx), revision_(revision), edits_(revision.edits), file_dict_(dict::file_dict_definitions(cx.parsed)),
        dcx_{cx.view, &file_dict_} {}

  std::optional<FindingsByRule> run() {
    check_whole(plan());
    check_edited_rows();
    FindingsByRule out;
    for (std::string_view label : kKeyLabels) {
      std::optional<std::vector<Finding>> list = merged(label);
      if (!list) return std::nullopt;
      file_list(out, label, std::move(*list));
    }
    return out;
  }

 private:
  // How each group is taken again; returns the groups taken whole.
  std::vector<const text::ParsedGroup*> plan() {
    const std::set<std::string_view> keys_edited = groups_with_keys_edited();
    std::vector<const text::ParsedGroup*> whole;
    for (const text::ParsedGroup* g : cx_.groups) {
      const std::optional<std::string> parent =
          keys_edited.empty() ? std::nullopt : declared_parent_of(dcx_, g->code);
      if (keys_edited.count(g->code) || (parent && keys_edited.count(*parent))) {
        how_.push_back(Recheck::Whole);
        whole.push_back(g);
      } else {
        how_.push_back(edits_.of(g->code).empty() ? Recheck::Keep : Recheck::EditedRows);
      }
    }
    return whole;
  }

  // The codes of the groups with an edited KEY cell.
  std::set<std::string_view> groups_with_keys_edited() const {
    std::set<std::string_view> out;
    for (const text::ParsedGroup* g : cx_.groups) {
      const std::span<const EditedRow* const> rows = edits_.of(g->code);
      if (rows.empty()) continue;
      const std::vector<bool> key = key_columns(*g, dict::headings_with_status(dcx_, g->code, "KEY"));
      const auto edits_key = [&] {
        for (const EditedRow* e : rows)
          for (std::uint32_t c : e->cells)
            if (c < key.size() && key[c]) return true;
        return false;
      };
      if (edits_key()) out.insert(g->code);
    }
    return out;
  }

  // Per column of `g`, whether its heading is one of `keys` (a wide group's
  // many looked up by name).
  static std::vector<bool> key_columns(const text::ParsedGroup& g, const std::vector<std::string>& keys) {
    std::vector<bool> out(g.headings.size(), false);
    if (keys.size() * g.headings.size() <= 1024) {
      for (std::size_t c = 0; c < g.headings.size(); ++c)
        out[c] = std::find(keys.begin(), keys.end(), g.headings[c]) != keys.end();
      return out;
    }
    const std::unordered_set<std::string_view> names(keys.begin(), keys.end());
    for (std::size_t c = 0; c < g.headings.size(); ++c) out[c] = names.count(g.headings[c]) > 0;
    return out;
  }

  // The key checks of the groups taken whole, as a walk over them alone.
  void check_whole(std::vector<const text::ParsedGroup*> whole) {
    if (whole.empty()) return;
    const RuleContext some(cx_.parsed, cx_.view, cx_.options, std::move(whole));
    RelationalWork work(some, false);
    detail::run_alone(work, some.groups, fresh_);
  }

  // Rule 10b again on the edited rows of the other edited groups.
  void check_edited_rows() {
    for (std::size_t position = 0; position < cx_.groups.size(); ++position) {
      if (how_[position] != Recheck::EditedRows) continue;
      const text::ParsedGroup& g = *cx_.groups[position];
      const std::vector<std::string> required = dict::headings_with_status(dcx_, g.code, "REQUIRED");
      RequiredCells cells{{}, std::vector<bool>(g.headings.size(), false)};
      for (const auto& p : heading_positions(g.headings, required)) {
        if (!p) continue;
        cells.is_required[*p] = true;
        cells.present.push_back(*p);
      }
      if (cells.present.empty()) continue;
      FindingsByRule found;
      for (const EditedRow* e : edits_.of(g.code)) report_blank_required(found, g, e->row, cells);
      if (auto it = found.find(kRule10b); it != found.end()) blank_rows_.emplace(g.code, std::move(it->second));
    }
  }

  // One label's findings, group by group: a group taken whole has its fresh
  // findings, a kept one those it had, an edited one those it had with its
  // edited rows' rule 10b findings in their place.
  std::optional<std::vector<Finding>> merged(std::string_view label) {
    const auto prior = revision_.prior.find(label);
    const auto now = fresh_.find(label);
    const std::span<const Finding> before =
        prior == revision_.prior.end() ? std::span<const Finding>() : std::span<const Finding>(prior->second);
    const std::span<Finding> taken = now == fresh_.end() ? std::span<Finding>() : std::span<Finding>(now->second);
    std::vector<Finding> list;
    std::size_t at = 0, from = 0;
    for (std::size_t position = 0; position < cx_.groups.size(); ++position) {
      const text::ParsedGroup& g = *cx_.groups[position];
      std::size_t end = at;
      while (end < before.size() && before[end].group == g.code) ++end;
      const std::span<const Finding> had = before.subspan(at, end - at);
      at = end;
      if (how_[position] == Recheck::Whole) {
        for (; from < taken.size() && taken[from].group == g.code; ++from) list.push_back(std::move(taken[from]));
      } else if (how_[position] == Recheck::Keep || label != kRule10b) {
        list.insert(list.end(), had.begin(), had.end());
      } else if (!merge_edited_rows(g, had, list)) {
        return std::nullopt;
      }
    }
    if (at != before.size() || from != taken.size()) return std::nullopt;
    return list;
  }

  // The rule 10b findings of an edited group: those on its heading first,
  // then its rows in order, the edited rows' findings in the place of what
  // those rows had. False when the findings before do not come so.
  bool merge_edited_rows(const text::ParsedGroup& g, std::span<const Finding> had, std::vector<Finding>& list) {
    std::vector<std::uint32_t> changed;
    for (const EditedRow* e : edits_.of(g.code)) changed.push_back(e->row + 1);
    std::sort(changed.begin(), changed.end());
    const auto rows = blank_rows_.find(g.code);
    std::vector<Finding> none;
    std::vector<Finding>& added = rows == blank_rows_.end() ? none : rows->second;
    auto next = added.begin();
    std::uint32_t last_row = 0;
    for (const Finding& f : had) {
      if (!f.location.data_row) {
        if (last_row != 0) return false;
        list.push_back(f);
        continue;
      }
      const std::uint32_t row = *f.location.data_row;
      if (row < last_row) return false;
      last_row = row;
      for (; next != added.end() && *next->location.data_row < row; ++next) list.push_back(std::move(*next));
      if (!std::binary_search(changed.begin(), changed.end(), row)) list.push_back(f);
    }
    list.insert(list.end(), std::make_move_iterator(next), std::make_move_iterator(added.end()));
    return true;
  }

  const RuleContext& cx_;
  const Revision& revision_;
  const EditsByGroup edits_;
  const dict::FileDict file_dict_;
  const dict::DictContext dcx_;
  std::vector<Recheck> how_;  // per position in the GroupList
  FindingsByRule fresh_;      // the groups taken whole
  std::map<std::string_view, std::vector<Finding>> blank_rows_;  // rule 10b of the edited rows, by group
};

}  // namespace

std::optional<std::string> declared_parent(const dict::DictContext& dcx, std::string_view code) {
  return declared_parent_of(dcx, code);
}

KeyHeadings cached_key_headings(const dict::DictContext& dcx) {
  return [dcx, keys = std::map<std::string, std::vector<std::string>, std::less<>>()](
             std::string_view code) mutable -> const std::vector<std::string>& {
    // A group no dictionary lists headings for has none, found at once and
    // not kept: the codes of a file of many groups mostly name no dictionary group.
    static const std::vector<std::string> kNone;
    if (dict::group_heading_names(dcx.view, code).empty() &&
        (!dcx.file_dict || dict::file_dict_group_headings(*dcx.file_dict, code).empty()))
      return kNone;
    auto it = keys.find(code);
    if (it == keys.end()) it = keys.emplace(code, dict::headings_with_status(dcx, code, "KEY")).first;
    return it->second;
  };
}

std::optional<ParentLink> parent_link(const text::ParsedFile& parsed, const dict::DictContext& dcx,
                                      const text::ParsedGroup& child) {
  return parent_link(parsed, dcx, child, cached_key_headings(dcx));
}

std::optional<ParentLink> parent_link(const text::ParsedFile& parsed, const dict::DictContext& dcx,
                                      const text::ParsedGroup& child, const KeyHeadings& key_headings) {
  if (is_exempt(child.code)) return std::nullopt;
  const std::optional<std::string> parent = declared_parent_of(dcx, child.code);
  const text::ParsedGroup* pg = parent && !parent->empty() ? parsed.group(*parent) : nullptr;
  if (!pg) return std::nullopt;
  ParentLink link{pg, key_headings(*parent), {}, {}};
  if (link.keys.empty()) return std::nullopt;
  const std::vector<std::string>& child_keys = key_headings(child.code);
  if (link.keys.size() * child_keys.size() <= 1024) {  // the usual few: searched
    for (const std::string& k : link.keys)
      if (std::find(child_keys.begin(), child_keys.end(), k) == child_keys.end()) return std::nullopt;
  } else {
    const std::unordered_set<std::string_view> child_has(child_keys.begin(), child_keys.end());
    for (const std::string& k : link.keys)
      if (!child_has.count(k)) return std::nullopt;
  }
  const auto in_child = heading_positions(child.headings, link.keys);
  const auto in_parent = heading_positions(pg->headings, link.keys);
  for (std::size_t k = 0; k < link.keys.size(); ++k) {
    if (!in_child[k] || !in_parent[k]) return std::nullopt;
    link.in_child.push_back(*in_child[k]);
    link.in_parent.push_back(*in_parent[k]);
  }
  return link;
}

void recheck_relational(const RuleContext& cx, const Revision& revision, FindingsByRule& out) {
  if (std::optional<FindingsByRule> keys = KeyRecheck(cx, revision).run()) {
    for (auto& [label, list] : *keys) file_list(out, label, std::move(list));
  } else {
    RelationalWork work(cx, false);  // not filed group by group: checked whole
    detail::run_alone(work, cx.groups, out);
  }
  check_record_links(cx.parsed, cx.groups, out);
}

std::unique_ptr<RowWork> plan_relational(const RuleContext& cx) { return std::make_unique<RelationalWork>(cx, true); }

std::unique_ptr<RowWork> plan_relational_keys(const RuleContext& cx) {
  return std::make_unique<RelationalWork>(cx, false);
}

void check_relational_links(const RuleContext& cx, FindingsByRule& out) {
  check_record_links(cx.parsed, cx.groups, out);
}

void check_relational(const RuleContext& cx, FindingsByRule& out) {
  RelationalWork work(cx, true);
  detail::run_alone(work, cx.groups, out);
}

}  // namespace qdl::validate
