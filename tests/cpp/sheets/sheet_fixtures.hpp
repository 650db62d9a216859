// Test helpers: fixture files, reading a sheet back as (position, text)
// triples, and small XLSX workbooks made by hand (a stored zip of inline
// cells) for layouts our own writer never makes.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sheets/sheets.hpp"

namespace sheet_fixtures {

// Gives the sheet tests their input bytes and a form of the result that is easy to compare.
// Fixture files come in as raw byte strings, and a range that was read goes out as a plain vector,
// so one equality check covers a whole sheet. Workbooks are built in memory from the top down:
// hand_xlsx turns strings into XML parts, stored_zip frames them as an archive, and the
// little-endian writers and the checksum serve stored_zip. The functions share no changing state.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, just as an empty file does; no error is
  // raised here.
  ss << in.rdbuf();
  return ss.str();
}

inline std::string fixture(const std::string& name) { return slurp(std::string(QDL_FIXTURES_DIR) + "/sheets/" + name); }

using Triple = std::tuple<std::uint32_t, std::uint32_t, std::string>;

// Every stored cell as (row, column, kind letter + ":" + text).
inline std::vector<Triple> cells_of(const qdl::sheets::SheetRange& range) {
  // Indexed by the numeric value of the cell's kind, so the order must follow that enumeration.
  // The word in front keeps a number 1 apart from a text "1".
  static constexpr const char* kKinds[] = {"empty", "int", "float", "text", "bool", "date", "iso", "duration", "error"};
  std::vector<Triple> out;
  for (const qdl::sheets::Cell& c : range.cells()) {
    const auto v = range.value(c);
    out.emplace_back(c.row, c.col, std::string(kKinds[int(v.kind)]) + ":" + qdl::sheets::cell_text(v));
  }
  return out;
}

// ---- hand-made XLSX -------------------------------------------------------

inline std::uint32_t crc32(const std::string& data) {
  // Holds, for each byte value, the effect of eight single-bit steps, so the loop below can take a
  // whole byte at a time. Filled once, on the first call.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // The low bit shifted out decides whether the polynomial is folded in. For i = 128, seven
      // plain shifts lead to 1 and the eighth step gives 0xEDB88320, which becomes t[128].
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Zip checksums start from all ones and are inverted at the end; empty data therefore gives 0.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Low byte first, as zip wants it. Bits above the sixteenth are dropped without notice.
inline void put16(std::string& s, std::uint32_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char((v >> 8) & 0xFF));
}
inline void put32(std::string& s, std::uint32_t v) {
  // Low half first: 0x04034b50 comes out as the bytes 50 4B 03 04.
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A zip archive of stored (uncompressed) entries.
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Both halves grow in step, one record each per entry; the directory can only be appended once
  // all the local entries are in place.
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // Taken before this entry adds anything to the output, so it points at the entry's local
    // header; the first is 0.
    const std::uint32_t offset = std::uint32_t(out.size()), crc = crc32(data);
    // The 26 bytes that the local header and the directory record have in common, in the same
    // order, so they are built once and cannot disagree.
    std::string common;
    put16(common, 20);  // version needed
    put16(common, 0);   // flags
    put16(common, 0);   // stored
    put32(common, 0);   // time, date
    put32(common, crc);
    // Compressed and original size are the same number because the data is stored as it is.
    put32(common, std::uint32_t(data.size()));
    put32(common, std::uint32_t(data.size()));
    put16(common, std::uint32_t(name.size()));
    put16(common, 0);  // extra
    put32(out, 0x04034b50);
    out += common + name + data;
    put32(central, 0x02014b50);
    put16(central, 20);  // version made by
    central += common;
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += name;
  }
  // Must be read before the directory is appended, while the output still ends where the directory
  // will begin.
  const std::uint32_t central_offset = std::uint32_t(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Written twice, for this disk and for the whole archive. Only 16 bits fit: 70000 entries are
  // recorded as 4464.
  put16(out, std::uint32_t(entries.size()));
  put16(out, std::uint32_t(entries.size()));
  put32(out, std::uint32_t(central.size()));
  put32(out, central_offset);
  // The empty archive comment. With it the two counts lie exactly 14 bytes before the end, where
  // the entry count test overwrites them.
  put16(out, 0);
  return out;
}

inline std::string xml_escape(const std::string& s) {
  std::string out;
  // Works character by character, so the ampersand of a replacement is never escaped again.
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

inline std::string column_letters(std::size_t col) {
  std::string s;
  // Letters have no zero digit, hence the c - 1 in both places. Column 27: c = 28 gives B, then c
  // = 1 gives A in front, then c = 0 stops, so the result is AB. Column 25 is Z and 26 is AA.
  for (std::size_t c = col + 1; c > 0; c = (c - 1) / 26) s.insert(s.begin(), char('A' + (c - 1) % 26));
  return s;
}

// One sheet: its name and rows of cells. A cell "" is absent; "#n:1.5" is a
// number, "#b:1" a boolean, "#e:#N/A" an error; anything else an inline text.
struct HandSheet {
  std::string name;
  // The indexes are the position: rows[1][2] becomes cell C2. Rows may differ in length.
  std::vector<std::vector<std::string>> rows;
};

inline std::string hand_xlsx(const std::vector<HandSheet>& sheets) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("[Content_Types].xml",
                       "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                       "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>");
  entries.emplace_back("_rels/.rels",
                       "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                       "Target=\"xl/workbook.xml\"/></Relationships>");
  std::string workbook =
      "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  std::string rels = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // One number ties together the sheet id, the relationship id and the part's file name; they
    // have to change together.
    const std::string n = std::to_string(i + 1);
    workbook += "<sheet name=\"" + xml_escape(sheets[i].name) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" + n + ".xml\"/>";
    std::string data =
        "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    for (std::size_t r = 0; r < sheets[i].rows.size(); ++r) {
      data += "<row r=\"" + std::to_string(r + 1) + "\">";
      for (std::size_t c = 0; c < sheets[i].rows[r].size(); ++c) {
        const std::string& v = sheets[i].rows[r][c];
        // Leaves a gap rather than an empty cell. Later cells keep their place because the
        // reference comes from the index, not from a count of written cells.
        if (v.empty()) continue;
        const std::string ref = column_letters(c) + std::to_string(r + 1);
        // Matches at the start of the text only. What follows the three-character mark goes in
        // unescaped, so it must hold no markup characters.
        if (v.rfind("#n:", 0) == 0) data += "<c r=\"" + ref + "\"><v>" + v.substr(3) + "</v></c>";
        else if (v.rfind("#b:", 0) == 0) data += "<c r=\"" + ref + "\" t=\"b\"><v>" + v.substr(3) + "</v></c>";
        else if (v.rfind("#e:", 0) == 0) data += "<c r=\"" + ref + "\" t=\"e\"><v>" + v.substr(3) + "</v></c>";
        else data += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xml_escape(v) + "</t></is></c>";
      }
      data += "</row>";
    }
    data += "</sheetData></worksheet>";
    entries.emplace_back("xl/worksheets/sheet" + n + ".xml", data);
  }
  // Added after the loop, since both lists gain an element with every sheet.
  entries.emplace_back("xl/workbook.xml", workbook + "</sheets></workbook>");
  entries.emplace_back("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  return stored_zip(entries);
}

}  // namespace sheet_fixtures
