// libFuzzer target: our OOXML scanner against expat. The input's first byte
// picks the size of the pieces the scanner is handed (0: whole) and, with its
// top bit, what the rest is: the document itself, or a recipe from which a
// document is built that is well formed but for the stray bytes the recipe
// asks for (raw mutation mostly makes documents expat refuses; the recipe
// puts every form the scanner reads, and near misses, in front of it). A
// document the scanner reads to its end must be one expat reads, to the same
// events; one it leaves to expat is not judged (the workbook reader then
// takes expat's reading whole). A difference, a crash, a sanitizer report or
// a hang is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/cpp/sheets/xml_events.hpp"
#include "sheets/xml.hpp"

namespace d = qdl::sheets::detail;

namespace {

// Reads the recipe a byte at a time; zeros once it is used up.
class Recipe {
 public:
  Recipe(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
  std::uint8_t next() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  std::size_t pick(std::size_t n) { return next() % n; }
  bool done() const { return left_ == 0; }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

constexpr std::string_view kNames[] = {"c", "v", "t", "row", "is", "r", "si", "sheetData", "x:c", "x:t", "a_b.c-1"};
constexpr std::string_view kAttrNames[] = {"r", "t", "s", "xml:space", "x:id", "spans", "A1"};
// Characters of text and values: plain, markup that must be escaped or may stand, line ends,
// white space, brackets, and characters of two, three and four bytes.
constexpr std::string_view kPieces[] = {
    "a",        "Z9",       " ",        "\t",       "\n",           "\r",     "\r\n",    "]",        "]]",
    "]>",       ">",        "&lt;",     "&gt;",     "&amp;",        "&quot;", "&apos;",  "&#65;",    "&#x41;",
    "&#9;",     "&#13;",    "&#x1F600;", "&#0000065;", "\xC2\xB5", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF",
    "\xEF\xBF\xBD", "'",    "\"",       "_x0041_",  "-",            "--",     "?",       "=",        "/"};

std::string text_of(Recipe& r, char quote) {
  std::string out;
  for (std::size_t n = r.pick(6); n > 0; --n) {
    const std::uint8_t k = r.next();
    if (k == 0xFF) {
      out.push_back(char(r.next()));  // a stray byte: anything, well formed or not
      continue;
    }
    std::string_view piece = kPieces[k % std::size(kPieces)];
    if (piece.size() == 1 && piece[0] == quote) piece = quote == '"' ? "&quot;" : "&apos;";
    out += piece;
  }
  return out;
}

void element(Recipe& r, std::string& out, int depth) {
  const std::string_view name = kNames[r.pick(std::size(kNames))];
  out += "<";
  out += name;
  const std::size_t attrs = r.pick(4);
  for (std::size_t i = 0; i < attrs; ++i) {
    const char quote = r.next() & 1 ? '"' : '\'';
    out += r.next() & 1 ? " " : "\n\t ";
    out += kAttrNames[(i + r.pick(std::size(kAttrNames))) % std::size(kAttrNames)];
    out += r.next() & 1 ? "=" : " = ";
    out += quote;
    out += text_of(r, quote);
    out += quote;
  }
  if (r.pick(4) == 0) {
    out += r.next() & 1 ? "/>" : " />";
    return;
  }
  out += ">";
  for (std::size_t n = r.pick(5); n > 0 && !r.done(); --n) {
    switch (r.pick(6)) {
      case 0:
        if (depth < 6) element(r, out, depth + 1);
        break;
      case 1: out += "<![CDATA[" + text_of(r, 0) + "]]>"; break;
      case 2: out += "<!--" + std::string(r.next() & 1 ? " note " : "") + "-->"; break;
      default: out += text_of(r, 0); break;
    }
  }
  out += "</";
  out += name;
  out += r.next() & 1 ? ">" : " >";
}

std::string document(Recipe& r) {
  static constexpr std::string_view kStarts[] = {
      "", "\xEF\xBB\xBF", "<?xml version=\"1.0\"?>", "<?xml version='1.0' encoding='utf-8' standalone='yes'?>\r\n",
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "<!-- made by hand -->\n", " \n"};
  std::string out(kStarts[r.pick(std::size(kStarts))]);
  element(r, out, 0);
  if (r.next() & 1) out += "\n<!-- end -->\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kPieceSizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 13, 16, 31, 64, 100, 257, 1000, 4096};
  const std::size_t piece = kPieceSizes[data[0] % std::size(kPieceSizes)];
  std::string built;
  std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    Recipe recipe(data + 1, size - 1);
    built = document(recipe);
    doc = built;
  }
  xml_events::EventLog scanned;
  if (d::scan_xml(doc, scanned, piece) != d::ScanOutcome::Read) return 0;
  xml_events::EventLog parsed;
  if (!d::expat_parse_xml(doc, "part.xml", parsed)) std::abort();  // read what expat refuses
  if (scanned.lines() != parsed.lines()) std::abort();
  return 0;
}
