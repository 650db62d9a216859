// Record links: TRAN's delimiter and concatenator (rules 11a, 11b) and every
// value of a column typed RL naming exactly one DATA row (rule 11c). Run last
// by the relational family. Reads the document only; no dictionary, no
// options.
//
// A link "CODE|k1|k2" matches the rows of CODE whose first two cells are k1
// and k2. Links are resolved through an index per (target group, key count),
// built on first use: one pass over the target's rows, then one hash probe per
// link, with the same answers as scanning the rows for every link.
#include <functional>
#include <span>
#include <unordered_map>

#include "unicode/unicode.hpp"
#include "validate/rules/families.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule11a = "AGS Format Rule 11a";
constexpr std::string_view kRule11b = "AGS Format Rule 11b";
constexpr std::string_view kRule11c = "AGS Format Rule 11c";

constexpr std::string_view kNoDelimiter = "TRAN_DLIM is missing.";
constexpr std::string_view kNoConcatenator = "TRAN_RCON is missing.";

// Every piece between occurrences of `sep`, empty pieces kept ("" gives one
// empty piece). `sep` is never empty here.
void split_pieces(std::string_view text, std::string_view sep, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t hit = text.find(sep, start);
    if (hit == std::string_view::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, hit - start));
    start = hit + sep.size();
  }
}

std::optional<std::size_t> first_heading(const text::ParsedGroup& g, std::string_view name) {
  for (std::size_t i = 0; i < g.headings.size(); ++i)
    if (g.headings[i] == name) return i;
  return std::nullopt;
}

// The first `n` cells of a target row, or the key values of a link; a cell
// past the row's end reads as empty, so it matches only an empty key value.
struct LinkKey {
  const text::ParsedGroup* group = nullptr;  // set for a row of the target
  const text::DataRow* row = nullptr;
  const std::string_view* values = nullptr;  // set for a link's key values
  std::size_t n = 0;

  std::string_view at(std::size_t j) const {
    if (values) return values[j];
    return text::group_cell_or_empty(*group, *row, j);
  }
};

struct LinkKeyHash {
  std::size_t operator()(const LinkKey& k) const noexcept {
    std::size_t h = 0xcbf29ce484222325ull ^ k.n;
    for (std::size_t j = 0; j < k.n; ++j)
      h = (h ^ std::hash<std::string_view>{}(k.at(j))) * 0x100000001b3ull + (h >> 31);
    return h;
  }
};

struct LinkKeyEq {
  bool operator()(const LinkKey& a, const LinkKey& b) const noexcept {
    if (a.n != b.n) return false;
    for (std::size_t j = 0; j < a.n; ++j)
      if (a.at(j) != b.at(j)) return false;
    return true;
  }
};

// Rows of one target per key combination, counted up to 2 (enough to tell
// "unresolved", "valid" and "ambiguous" apart).
using LinkIndex = std::unordered_map<LinkKey, std::uint8_t, LinkKeyHash, LinkKeyEq>;

enum class Resolved : std::uint8_t { None, One, Many };

class LinkResolver {
 public:
  explicit LinkResolver(const text::ParsedFile& doc) : doc_(doc) {}

  Resolved resolve(std::string_view code, std::span<const std::string_view> keys) {
    const text::ParsedGroup* target = doc_.group(code);
    const std::size_t n = keys.size();
    if (!target || n == 0 || n > target->headings.size() || target->rows.empty()) return Resolved::None;
    const LinkIndex& index = index_for(*target, n);
    auto it = index.find(LinkKey{nullptr, nullptr, keys.data(), n});
    if (it == index.end()) return Resolved::None;
    return it->second == 1 ? Resolved::One : Resolved::Many;
  }

 private:
  struct IndexKey {
    const text::ParsedGroup* group;
    std::size_t n;
    bool operator==(const IndexKey&) const = default;
  };
  struct IndexKeyHash {
    std::size_t operator()(const IndexKey& k) const noexcept {
      return std::hash<const void*>{}(k.group) * 31 + k.n;
    }
  };

  const LinkIndex& index_for(const text::ParsedGroup& target, std::size_t n) {
    auto [it, inserted] = indexes_.try_emplace(IndexKey{&target, n});
    if (inserted) {
      LinkIndex& index = it->second;
      index.reserve(target.rows.size());
      for (const text::DataRow& row : target.rows) {
        std::uint8_t& count = index[LinkKey{&target, &row, nullptr, n}];
        if (count < 2) ++count;
      }
    }
    return it->second;
  }

  const text::ParsedFile& doc_;
  std::unordered_map<IndexKey, LinkIndex, IndexKeyHash> indexes_;
};

Location link_cell(std::uint32_t i, std::uint32_t r) {
  Location loc;
  loc.target = LocationTarget::Cell;
  loc.field_index = i;
  loc.data_row = r;
  return loc;
}

void check_links(const text::ParsedFile& doc, GroupList groups, std::string_view delimiter,
                 std::string_view concatenator, FindingsByRule& out) {
  LinkResolver resolver(doc);
  std::vector<std::string_view> pieces, parts;
  for (const text::ParsedGroup* group : groups) {
    const text::ParsedGroup& g = *group;
    if (g.rows.empty()) continue;
    for (std::size_t i = 0; i < g.types.size(); ++i) {
      if (unicode::trim(g.types[i]) != "RL") continue;  // "rl" is not a link column
      for (std::size_t r = 0; r < g.rows.size(); ++r) {
        const text::DataRow& row = g.rows[r];
        std::optional<std::string_view> value = text::group_cell(g, row, i);
        if (!value || value->empty()) continue;
        const Location where = link_cell(std::uint32_t(i), std::uint32_t(r + 1));
        if (value->find(delimiter) == std::string_view::npos) {
          add_finding(out, kRule11c, row.line, g.code,
                      "Invalid Record Link " + unicode::quoted_literal(*value) + ": " +
                          unicode::quoted_literal(delimiter) + " must separate the GROUP and KEY fields.",
                      where);
          continue;
        }
        split_pieces(*value, concatenator, pieces);
        for (std::string_view piece : pieces) {
          split_pieces(piece, delimiter, parts);
          Resolved found = resolver.resolve(parts[0], std::span<const std::string_view>(parts).subspan(1));
          if (found == Resolved::One) continue;
          add_finding(out, kRule11c, row.line, g.code,
                      "Invalid Record Link " + unicode::quoted_literal(piece) +
                          (found == Resolved::None ? ": no such record." : ": matches more than one record."),
                      where);
        }
      }
    }
  }
}

}  // namespace

void check_record_links(const text::ParsedFile& doc, GroupList groups, FindingsByRule& out) {
  const text::ParsedGroup* tran = doc.group("TRAN");
  if (!tran || tran->rows.empty() || tran->headings.empty()) return;
  std::optional<std::size_t> dlim = first_heading(*tran, "TRAN_DLIM");
  std::optional<std::size_t> rcon = first_heading(*tran, "TRAN_RCON");
  if (!dlim || !rcon) return;
  const text::DataRow& first = tran->rows.front();
  std::optional<std::string_view> d = text::group_cell(*tran, first, *dlim);
  std::string_view c = text::group_cell_or_empty(*tran, first, *rcon);
  if (!d || d->empty()) {
    add_finding(out, kRule11a, first.line, "TRAN", std::string(kNoDelimiter));
    if (c.empty()) add_finding(out, kRule11b, first.line, "TRAN", std::string(kNoConcatenator));
    return;
  }
  if (c.empty()) {
    add_finding(out, kRule11b, first.line, "TRAN", std::string(kNoConcatenator));
    return;
  }
  check_links(doc, groups, *d, c, out);
}

}  // namespace qdl::validate
