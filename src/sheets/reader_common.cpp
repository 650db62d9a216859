// Decoders every workbook reader needs: cell references, error literals and
// codes, date number formats, OOXML escapes, UTF-16, relationship parts.
#include <algorithm>

#include "common/ascii.hpp"
#include "sheets/reader.hpp"
#include "sheets/xml.hpp"
#include "unicode/unicode.hpp"

namespace qdl::sheets::detail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "_xHHHH_" at `i`, or -1.
int escape_at(std::string_view s, std::size_t i) {
  // The length check comes first, so an index at or past the end of the text gives -1 and no
  // character is read.
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(s[k]);
    if (h < 0) return -1;
    // Four hex digits reach at most 0xFFFF, so a decoded unit is never negative and cannot be
    // mistaken for the -1 of a failed match.
    v = v * 16 + h;
  }
  return v;
}

// Keeps a view of the owner's name and a reference to the caller's vector, so both must outlive
// the parse.
class RelationshipsHandler final : public PartHandler {
 public:
  RelationshipsHandler(std::string_view owner, std::vector<Relationship>& out) : owner_(owner), out_(out) {}
  void start(QName name, XmlAttributes attrs) override {
    if (name.local != "Relationship") return;
    const auto id = find_attr(attrs, "Id");
    const auto type = find_attr(attrs, "Type");
    const auto target = find_attr(attrs, "Target");
    const auto mode = find_attr(attrs, "TargetMode");
    // An external target names nothing inside the archive. A missing type is kept as an empty
    // string, which rel_type_is matches to no kind.
    if (!id || !target || mode == "External") return;
    out_.push_back({std::string(*id), std::string(type.value_or("")), resolve_part(owner_, *target)});
  }
  void end(QName) override {}

 private:
  void forget() override { out_.clear(); }

  std::string_view owner_;
  std::vector<Relationship>& out_;
};

}  // namespace

std::optional<CellPosition> parse_cell_reference(std::string_view ref) {
  std::size_t i = 0;
  std::uint64_t col = 0, row = 0;
  for (; i < ref.size(); ++i) {
    // The subtraction is unsigned: a character below 'A' wraps to a huge value, so one comparison
    // rejects both sides of the alphabet.
    const unsigned letter = unsigned(ascii_upper(ref[i])) - 'A';
    if (letter >= 26) break;
    // Letters count from 1, not 0, so that "A" and "AA" differ: "Z" is 26 and "AA" is 1 * 26 + 1 =
    // 27, which is column 26 once made zero-based.
    col = col * 26 + letter + 1;
    // Checking after every letter keeps the 64-bit value far from overflow, however long the
    // reference is.
    if (col > UINT32_MAX) return std::nullopt;
  }
  // Both parts are required: "7" stops at once with no letters, and "B" runs out before a digit.
  if (i == 0 || i == ref.size()) return std::nullopt;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
    row = row * 10 + std::uint64_t(ref[i] - '0');
    if (row > UINT32_MAX) return std::nullopt;
  }
  // Rows are written from 1; a row of 0 would wrap around in the subtraction below.
  if (row == 0) return std::nullopt;
  return CellPosition{std::uint32_t(row - 1), std::uint32_t(col - 1)};
}

std::optional<CellError> error_from_literal(std::string_view s) {
  if (s == "#DIV/0!") return CellError::Div0;
  if (s == "#N/A") return CellError::NA;
  if (s == "#NAME?") return CellError::Name;
  if (s == "#NULL!") return CellError::Null;
  if (s == "#NUM!") return CellError::Num;
  if (s == "#REF!") return CellError::Ref;
  if (s == "#VALUE!") return CellError::Value;
  if (s == "#GETTING_DATA") return CellError::GettingData;
  return std::nullopt;
}

// Code 0 is a real error, #NULL!, so an unknown code has to be told apart by an empty result.
std::optional<CellError> error_from_biff_code(std::uint8_t code) {
  switch (code) {
    case 0x00: return CellError::Null;
    case 0x07: return CellError::Div0;
    case 0x0F: return CellError::Value;
    case 0x17: return CellError::Ref;
    case 0x1D: return CellError::Name;
    case 0x24: return CellError::Num;
    case 0x2A: return CellError::NA;
    case 0x2B: return CellError::GettingData;
    default: return std::nullopt;
  }
}

bool is_date_format_id(std::uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// The first unquoted date letter decides: "yyyy-mm" is a date at its first character, while "0.00"
// runs to the end and is not. An "m" needs no telling apart, since months and minutes both count.
bool is_date_format_code(std::string_view code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = ascii_lower(code[i]);
    switch (c) {
      case '"': {
        const std::size_t close = code.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        i = close;
        break;
      }
      case '\\':
      case '_':
      // If this is the last character, the index passes the end and the loop simply stops.
      case '*': ++i; break;  // the next character is literal (or a fill / a width)
      case '[': {
        const std::size_t close = code.find(']', i + 1);
        if (close == std::string_view::npos) return false;
        // [h], [mm], [ss]: elapsed time; colours, conditions and locales show none.
        const std::string_view inner = code.substr(i + 1, close - i - 1);
        // Only one letter repeated counts, in either case. "[Red]" fails here and is then skipped
        // whole, or its "d" would pass for a day.
        if (!inner.empty() && std::all_of(inner.begin(), inner.end(), [&](char k) {
              const char l = ascii_lower(k);
              return l == ascii_lower(inner[0]) && (l == 'h' || l == 'm' || l == 's');
            }))
          return true;
        i = close;
        break;
      }
      case 'd':
      case 'm':
      case 'y':
      case 'h':
      case 's': return true;
      default: break;
    }
  }
  return false;
}

void DateStyles::add_format(std::uint32_t id, std::string_view code) { custom_.emplace_back(id, is_date_format_code(code)); }

// Must run after the last add_format and add_style: is_date answers from date_, which is filled
// only here. When custom formats share a number, the one added last wins.
void DateStyles::resolve() {
  date_.assign(style_formats_.size(), false);
  for (std::size_t s = 0; s < style_formats_.size(); ++s) {
    const std::uint32_t id = style_formats_[s];
    bool date = is_date_format_id(id);
    // A custom format of the same number takes the place of a built-in one.
    for (const auto& [custom_id, custom_date] : custom_)
      if (custom_id == id) date = custom_date;
    date_[s] = date;
  }
}

// Decodes in one pass and never rescans its output, so an escaped underscore protects what
// follows: "_x005F_x0041_" becomes the literal "_x0041_", not "A".
void unescape_ooxml(std::string& text) {
  // Fast path: most texts hold no escape at all.
  if (text.find("_x") == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const int unit = escape_at(text, i);
    if (unit < 0) {
      out.push_back(text[i++]);
      continue;
    }
    i += 7;
    char32_t cp = char32_t(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escape_at(text, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example, "_xD83D__xDE00_" gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Without a
        // low half the index stays put, and the next escape is decoded on its own.
        cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
        i += 7;
      } else {
        cp = unicode::kReplacementChar;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = unicode::kReplacementChar;
    }
    unicode::append_utf8(out, cp);
  }
  text = std::move(out);
}

// The caller must supply 2 * units readable bytes. Joining them one by one makes the result
// independent of alignment and host byte order.
void append_utf16le(std::string& out, const unsigned char* p, std::size_t units) {
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = char32_t(p[2 * i]) | (char32_t(p[2 * i + 1]) << 8);
    // Fast path: ASCII.
    if (u < 0x80) {
      out.push_back(char(u));
      continue;
    }
    // The bound on the next unit keeps a high surrogate at the very end from reading past the
    // buffer.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = char32_t(p[2 * i + 2]) | (char32_t(p[2 * i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unicode::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    unicode::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? unicode::kReplacementChar : u);
  }
}

// For example, "../media/a.xml" from "xl/worksheets/sheet1.xml" drops "worksheets" and gives
// "xl/media/a.xml".
std::string resolve_part(std::string_view from_part, std::string_view target) {
  std::vector<std::string_view> segments;
  const auto push_path = [&](std::string_view path) {
    while (!path.empty()) {
      const std::size_t slash = std::min(path.find('/'), path.size());
      const std::string_view seg = path.substr(0, slash);
      if (seg == "..") {
        // A ".." with nothing left to drop is ignored, so a path cannot climb above the archive
        // root.
        if (!segments.empty()) segments.pop_back();
      } else if (!seg.empty() && seg != ".") {
        segments.push_back(seg);
      }
      // The last segment has no slash after it, so the count is capped at what remains.
      path.remove_prefix(std::min(slash + 1, path.size()));
    }
  };
  if (!target.starts_with('/')) {
    const std::size_t slash = from_part.rfind('/');
    if (slash != std::string_view::npos) push_path(from_part.substr(0, slash));
  }
  push_path(target);
  std::string out;
  for (std::string_view seg : segments) {
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

std::string rels_part_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

Expected<std::vector<Relationship>, ReadError> read_relationships(ZipArchive& zip, std::string_view owner_part) {
  std::vector<Relationship> out;
  const std::string part = rels_part_of(owner_part);
  const auto index = zip.find(part);
  if (!index) return out;
  RelationshipsHandler handler(owner_part, out);
  QDL_TRY_OK(parse_xml_entry(zip, *index, part, handler));
  return out;
}

// The slash check stops a kind from matching the tail of a longer word: "sheet" does not match a
// type ending in "/worksheet". Requiring a strictly longer type keeps the index from wrapping.
bool rel_type_is(std::string_view type, std::string_view kind) {
  return type.size() > kind.size() && type.ends_with(kind) && type[type.size() - kind.size() - 1] == '/';
}

}  // namespace qdl::sheets::detail
