// The OOXML scanner against expat: every document the scanner reads gives
// the events expat gives (handed over whole or in pieces of any size), the
// forms producers write are read without expat, and everything else, well
// formed or not, is left to expat, whose reading the workbook reader then
// takes whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "sheet_fixtures.hpp"
#include "sheets/xml.hpp"
#include "xml_events.hpp"

namespace s = qdl::sheets;
namespace d = qdl::sheets::detail;
namespace fx = sheet_fixtures;

namespace {

using Recorder = xml_events::EventLog;

// Holds the scanner to expat's reading, with expat as the reference. Both feed an event log, and
// scanner_reads compares the logs over a range of piece sizes and tells whether the scanner took
// the document each time. The table tests sort documents by that answer and by whether expat
// accepts them. Later tests put real workbook parts and fuzz seeds through the same check, then
// move up to the zip entry and workbook readers, to see that a change of parser halfway through a
// part shows neither in the events nor in the cells, the allowance or the error message.
struct Expat {
  bool ok;
  std::string error;
  std::vector<std::string> events;
};

Expat expat_reading(std::string_view doc) {
  Recorder r;
  auto parsed = d::expat_parse_xml(doc, "part.xml", r);
  // The log is taken after a failure too, so the events stand for a whole document only when ok is
  // true.
  return {parsed.has_value(), parsed ? std::string() : parsed.error().message, r.lines()};
}

// Small pieces make the cuts fall inside names, references, line ends and multi-byte characters: a
// four-byte character arrives in four pieces at size 1 and in two at size 3.
constexpr std::size_t kPieces[] = {0, 1, 2, 3, 5, 7, 16, 64};

// Whether the scanner reads `doc` in every piece size; where it does, its
// events are expat's, and expat reads the document.
bool scanner_reads(std::string_view doc) {
  // One reading by expat serves as the reference for all the piece sizes.
  const Expat want = expat_reading(doc);
  bool read_every_time = true;
  for (const std::size_t piece : kPieces) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    // A fresh log for each size; otherwise the events of the earlier rounds would still be in it.
    Recorder r;
    const bool read = d::scan_xml(doc, r, piece) == d::ScanOutcome::Read;
    // The log is compared only after a full read, because a scanner that gives up may already have
    // delivered some events.
    if (read) {
      // This also guards the malformed cases: reading one of them at a single size fails here,
      // even though the function would still return false. EXPECT is needed because ASSERT works
      // only in functions that return void.
      EXPECT_TRUE(want.ok) << want.error;
      EXPECT_EQ(r.lines(), want.events);
    }
    // One refusal makes the answer false, but the loop goes on, so the remaining sizes are still
    // compared.
    read_every_time = read_every_time && read;
  }
  return read_every_time;
}

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Forms producers write: read by the scanner, to expat's events.
TEST(XmlScan, FormsProducersWrite) {
  // Each pair is a label for the failure trace and a document. Several make a reader change the
  // bytes it passes on. In the line end case, the four characters between c and d are LF, CR and
  // CR LF, which become three line feeds. In the CDATA case, two closing brackets end one section
  // and the greater-than sign opens the next, and the log must show them joined in a single text
  // line.
  const std::pair<const char*, std::string> cases[] = {
      {"our writer's worksheet",
       kDecl + "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension ref=\"A1:B2\"/>"
               "<sheetData><row r=\"1\" spans=\"1:2\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
               "</sheetData><pageMargins left=\"0.7\"/></worksheet>\n"},
      {"prefixed names and inline strings",
       "<x:worksheet xmlns:x=\"urn:main\"><x:sheetData><x:row><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>a</x:t></x:is>"
       "</x:c></x:row></x:sheetData></x:worksheet>"},
      {"either quote, any order, white space around =",
       "<c t = 's'\n\tr=\"A1\"  s='3' x:y = \"q'q\" z='d\"d' ><v>1</v></c>"},
      {"predefined entities in text and attributes",
       "<t a=\"&lt;&gt;&amp;&quot;&apos;\">&lt;x&gt; &amp; &quot;y&quot; &apos;z&apos;</t>"},
      {"character references", "<t a=\"&#9;&#x41;&#10;&#13;\">&#65;&#x42;&#xe9;&#x20AC;&#x1F600;&#13;&#x0D;&#0000065;</t>"},
      {"CDATA sections", "<t><![CDATA[<b>&amp;]]]]><![CDATA[>x]]><![CDATA[]]>y<![CDATA[a\r\nb\rc]]></t>"},
      {"comments anywhere", "<!-- a - b --><r><!----><t>a<!-- <x> & -->b</t></r><!-- end -->\n"},
      {"line ends in text", "<t>a\r\nb\rc\n\r\r\nd</t>"},
      {"white space in attribute values", "<t a=\"1\t2\n3\r\n4\r5  6\"/>"},
      {"byte-order mark and declarations",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?><r/>"},
      {"declaration without encoding", "<?xml version=\"1.0\" standalone='no' ?>\r\n<r/>"},
      {"no declaration", "  \n<r>  </r>  \n"},
      {"rich text runs",
       "<sst><si><r><rPr><b/><sz val=\"11\"/></rPr><t xml:space=\"preserve\"> a </t></r><r><t>b</t></r>"
       "<rPh sb=\"0\" eb=\"1\"><t>x</t></rPh><phoneticPr fontId=\"1\"/></si><si><t/></si></sst>"},
      {"empty elements and values", "<row><c r=\"A1\"/><c r=\"B1\"><v></v></c><c r=\"C1\" ><v/></c></row>"},
      {"characters of every length",
       "<t a=\"\xC2\xB5\xE4\xB8\xAD\">\xC2\xB0" "C \xE4\xB8\xAD \xF0\x9F\x98\x80 \xEF\xBB\xBF \xEF\xBF\xBD \xC2\x80"
       "\xF4\x8F\xBF\xBF</t>"},
      {"brackets that end no section", "<t>a]b]]c]>d] ]]</t>"},
      {"greater-than signs", "<t a=\">\">></t>"},
      {"names of every allowed letter", "<_a.b-c:d_9 A-1.z=\"\" _:x=\"\"/>"},
  };
  for (const auto& [what, doc] : cases) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(scanner_reads(doc));
  }
}

// Well-formed documents the scanner leaves to expat: expat reads them.
TEST(XmlScan, OtherFormsGoToExpat) {
  // The UTF-16 document holds zero bytes, so its length of 10 is given outright; without it the
  // string would end at the first zero.
  const std::pair<const char*, std::string> cases[] = {
      {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t>\xE9</t>"},
      {"UTF-16", std::string("\xFF\xFE<\0r\0/\0>\0", 10)},
      {"XML 1.1", "<?xml version=\"1.1\"?><r/>"},
      {"a processing instruction", "<?mso-application progid=\"Excel.Sheet\"?><r/>"},
      {"a non-ASCII name", "<caf\xC3\xA9/>"},
      {"a name of two colons", "<a:b:c/>"},
      {"a long character reference", "<t>&#x00000000000041;</t>"},
      {"many attributes",
       [] {
         // The names a0 to a64 all differ, since a repeated attribute would make the document
         // malformed and not merely unusual.
         std::string doc = "<r";
         for (int i = 0; i < 65; ++i) doc += " a" + std::to_string(i) + "=\"\"";
         return doc + "/>";
       }()},
  };
  for (const auto& [what, doc] : cases) {
    SCOPED_TRACE(what);
    // Both checks are needed: the first shows that the document is well formed, so the scanner's
    // refusal below is a matter of form and not of a fault.
    EXPECT_TRUE(expat_reading(doc).ok) << expat_reading(doc).error;
    EXPECT_FALSE(scanner_reads(doc));
  }
}

// Documents expat refuses: never read by the scanner.
TEST(XmlScan, MalformedDocumentsGoToExpat) {
  // In some cases each tag is correct by itself and the fault shows only in the whole, as with the
  // unclosed root, the second root or the text after the root. The scanner therefore has to track
  // nesting and go on to the last byte before it may report a document as read.
  const std::pair<const char*, std::string> cases[] = {
      {"a mismatched end tag", "<a><b></a></b>"},
      {"an unclosed root", "<a><b/>"},
      {"text after the root", "<a/>x"},
      {"text before the root", "x<a/>"},
      {"a second root", "<a/><b/>"},
      {"an attribute given twice", "<a x=\"1\" x='2'/>"},
      {"no space between attributes", "<a x=\"1\"y=\"2\"/>"},
      {"markup in an attribute value", "<a x=\"<\"/>"},
      {"an unquoted value", "<a x=1/>"},
      {"an undefined entity", "<a>&nbsp;</a>"},
      {"a bare ampersand", "<a>&amp</a>"},
      {"a reference to no character", "<a>&#0;&#xD800;</a>"},
      {"a reference past Unicode", "<a>&#x110000;</a>"},
      {"a control character", "<a>\x01</a>"},
      {"a control character in a value", "<a x=\"\x1F\"/>"},
      {"U+FFFE", "<a>\xEF\xBF\xBE</a>"},
      {"an overlong form", "<a>\xC0\x80</a>"},
      {"a surrogate", "<a>\xED\xA0\x80</a>"},
      {"past U+10FFFF", "<a>\xF4\x90\x80\x80</a>"},
      {"a lone continuation byte", "<a>\x80</a>"},
      {"a character cut short", "<a>\xE4\xB8</a>"},
      {"]]> in text", "<a>x]]>y</a>"},
      {"-- in a comment", "<a><!-- x -- y --></a>"},
      {"a comment ending ---", "<a><!-- x ---></a>"},
      {"CDATA outside the root", "<![CDATA[x]]><a/>"},
      {"a declaration not at the start", " <?xml version=\"1.0\"?><a/>"},
      {"a document type", "<!DOCTYPE a><a/>"},
      {"an empty document", ""},
      {"white space only", " \n "},
      {"a name starting with a digit", "<1a/>"},
      {"a space after <", "< a/>"},
      {"an end tag of the wrong case", "<a></A>"},
      {"an end tag with attributes", "<a></a x=\"1\">"},
      {"an unfinished tag", "<a><b x=\"1\""},
  };
  for (const auto& [what, doc] : cases) {
    SCOPED_TRACE(what);
    // Confirms that the case really is malformed; a valid document that the scanner merely
    // declines would otherwise pass unnoticed.
    EXPECT_FALSE(expat_reading(doc).ok);
    EXPECT_FALSE(scanner_reads(doc));
  }
}

// Long character data, in a CDATA section or not, reaches the handler as it
// comes, in pieces, never held whole; a long tag is read whole.
TEST(XmlScan, LongTextIsHandedOverAsItComes) {
  // Measures what the handler is given and keeps none of it.
  class Sizes final : public d::XmlHandler {
   public:
    void start(d::QName, d::XmlAttributes attrs) override {
      // An attribute value arrives as one view, so its size shows whether the tag was put together
      // in full before the call.
      for (const auto& a : attrs) longest_value = std::max(longest_value, a.value.size());
    }
    void end(d::QName) override {}
    void text(std::string_view chars) override {
      // One call is one piece. The total shows whether text was lost or repeated, and the longest
      // piece shows how much was held at a time.
      ++pieces;
      longest = std::max(longest, chars.size());
      total += chars.size();
    }
    std::size_t pieces = 0, longest = 0, total = 0, longest_value = 0;
  };
  const std::string long_text(std::size_t(1) << 20, 'a');
  for (const std::string& doc : {"<t><![CDATA[" + long_text + "]]></t>", "<t>" + long_text + "</t>"}) {
    // The counters start again from zero for each document.
    Sizes sizes;
    ASSERT_EQ(d::scan_xml(doc, sizes, 4096), d::ScanOutcome::Read);
    EXPECT_EQ(sizes.total, long_text.size());
    // 1,048,576 characters in pieces of at most 4096 need at least 256 calls.
    EXPECT_GE(sizes.pieces, long_text.size() / 4096);
    EXPECT_LE(sizes.longest, 4096u);
  }
  Sizes sizes;
  // The tag is far longer than a piece, yet its value must come through uncut.
  ASSERT_EQ(d::scan_xml("<t a=\"" + long_text + "\"/>", sizes, 4096), d::ScanOutcome::Read);
  EXPECT_EQ(sizes.longest_value, long_text.size());
}

// Every XML part of every workbook fixture, and of a workbook our writer
// made, is read by the scanner, to expat's events.
TEST(XmlScan, EveryPartOfTheFixtures) {
  const std::string ags = fx::fixture("ags_layout.ags");
  auto ours = s::ags4_to_xlsx(ags, std::nullopt, {});
  ASSERT_TRUE(ours.has_value());
  // The xlsb and ods files take part as well, through whichever of their entries are XML.
  const std::pair<std::string, std::string> books[] = {
      {"ours", ours->workbook},
      {"ags_layout.xlsx", fx::fixture("ags_layout.xlsx")},
      {"kinds.xlsx", fx::fixture("kinds.xlsx")},
      {"kinds_openpyxl.xlsx", fx::fixture("kinds_openpyxl.xlsx")},
      {"far_cell.xlsx", fx::fixture("far_cell.xlsx")},
      {"kinds.xlsb", fx::fixture("kinds.xlsb")},
      {"kinds.ods", fx::fixture("kinds.ods")},
  };
  std::size_t parts = 0;
  for (const auto& [name, bytes] : books) {
    auto zip = d::ZipArchive::open(bytes);
    ASSERT_TRUE(zip.has_value()) << name;
    // Ends at the first index for which the archive has no name, which is one past its last entry.
    for (std::uint64_t i = 0; const auto part = zip->name(i); ++i) {
      // Passes over entries that are not XML by name, such as the binary sheets of an xlsb file.
      if (!part->ends_with(".xml") && !part->ends_with(".rels")) continue;
      SCOPED_TRACE(name + ": " + *part);
      auto xml = zip->read(i, *part);
      ASSERT_TRUE(xml.has_value());
      EXPECT_TRUE(scanner_reads(*xml));
      ++parts;
    }
  }
  // Keeps the test from passing on nothing, should the name filter or the archive listing stop
  // matching.
  EXPECT_GT(parts, 50u);
}

// The seeds of the differential fuzzer (a byte that picks the pieces, then
// a document) are read by the scanner.
TEST(XmlScan, FuzzSeeds) {
  std::size_t seeds = 0;
  // The order of a directory listing is not fixed, so nothing here depends on it; the trace names
  // the file that failed.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(QDL_FIXTURES_DIR) + "/xml")) {
    SCOPED_TRACE(entry.path().string());
    const std::string seed = fx::slurp(entry.path().string());
    // Taking the view from its second byte throws when there is no first one, so an empty or
    // unreadable seed has to stop the test here.
    ASSERT_FALSE(seed.empty());
    // The leading byte can be dropped because scanner_reads goes through its own list of piece
    // sizes.
    EXPECT_TRUE(scanner_reads(std::string_view(seed).substr(1)));
    ++seeds;
  }
  EXPECT_GE(seeds, 4u);
}

// A workbook of one sheet, LOCA, with these parts; no shared strings when
// `shared_strings` is empty.
std::string one_sheet_book(const std::string& worksheet, const std::string& shared_strings = "") {
  // Deliberately sparse: there is no content types part, and the r prefix is used without being
  // declared. A reader that insisted on either would refuse this book.
  std::vector<std::pair<std::string, std::string>> parts = {
      {"_rels/.rels",
       "<Relationships><Relationship Id=\"r\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook><sheets><sheet name=\"LOCA\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Type=\"http://x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"http://x/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", worksheet},
  };
  // The relationship to the shared strings stays even when the part is left out, so the reader
  // then meets a target that is not in the archive.
  if (!shared_strings.empty()) parts.emplace_back("xl/sharedStrings.xml", shared_strings);
  return fx::stored_zip(parts);
}

// A part the scanner stops in after delivering events is read again whole by
// expat: the handler sees each event once, no cell is taken twice, and the
// part's inflated bytes and the cells' texts are taken from the workbook's
// allowance once.
TEST(XmlScan, APartLeftToExpatIsReadOnce) {
  // The processing instruction sits between the rows, so the scanner can deliver row 1 before it
  // has to stop. B2 holds index 0 into the shared strings, the other cells hold their own text.
  const std::string worksheet =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>HEADING</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>LOCA_ID</t></is></c></row><?pi here?>"
      "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>DATA</t></is></c><c r=\"B2\" t=\"s\"><v>0</v></c></row>"
      "</sheetData></worksheet>";
  {
    const std::string part = fx::stored_zip({{"sheet.xml", worksheet}});
    // Two archives over the same bytes, because each reading draws on the allowance of the archive
    // it goes through.
    auto ours = d::ZipArchive::open(part);
    auto theirs = d::ZipArchive::open(part);
    Recorder read_twice, read_by_expat;
    ASSERT_TRUE(d::parse_xml_entry(*ours, 0, "sheet.xml", read_twice).has_value());
    ASSERT_TRUE(d::expat_parse_entry(*theirs, 0, "sheet.xml", read_by_expat, false).has_value());
    // If the log were not emptied between the two attempts, the first row would stand in it twice.
    EXPECT_EQ(read_twice.lines(), read_by_expat.lines());
    // Charging the part's bytes for the scanner's attempt and again for expat's would leave less
    // in the first archive.
    EXPECT_EQ(ours->allowance().left(), theirs->allowance().left());
  }
  // Here the instruction comes before the root, so the shared strings part goes to expat as well.
  const std::string bytes = one_sheet_book(worksheet, "<?mso x?><sst><si><t>BH1</t></si></sst>");
  auto book = s::Workbook::open(bytes);
  ASSERT_TRUE(book.has_value()) << book.error().message;
  auto range = book->read_sheet(0);
  ASSERT_TRUE(range.has_value()) << range.error().message;
  // BH1 in the last cell shows that index 0 was looked up in a shared strings part that expat had
  // read.
  EXPECT_EQ(fx::cells_of(*range), (std::vector<fx::Triple>{{0, 0, "text:HEADING"}, {0, 1, "text:LOCA_ID"},
                                                           {1, 0, "text:DATA"}, {1, 1, "text:BH1"}}));
  auto ags = s::spreadsheet_to_ags4(bytes, false);
  ASSERT_TRUE(ags.has_value());
  // The sheet has no UNIT or TYPE row; the conversion supplies them, with an empty unit and the
  // type X. The group code is the sheet's name.
  EXPECT_EQ(ags->ags4,
            "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n\"DATA\",\"BH1\"\r\n");
}

// A malformed part fails with expat's own message, wherever the scanner stopped.
TEST(XmlScan, ErrorsAreExpatsOwn) {
  const std::string bytes =
      one_sheet_book("<worksheet><sheetData>\n<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>\n</worksheet>");
  auto book = s::Workbook::open(bytes);
  // Opening succeeds in spite of the broken sheet; the error comes only when that sheet is read.
  ASSERT_TRUE(book.has_value()) << book.error().message;
  auto range = book->read_sheet(0);
  ASSERT_FALSE(range.has_value());
  // Compares the whole message, so the part's path and the line number must survive the change of
  // parser as well.
  EXPECT_EQ(range.error().message, "XML error in xl/worksheets/sheet1.xml at line 3: mismatched tag");
}

}  // namespace
