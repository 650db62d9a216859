// Building a certificate: the byte span of every GROUP section (checked on
// hand-made files and on every corpus file by slicing the bytes), the codes a
// file's DICT declares, the file identity and the refusals of the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cert/cert.hpp"
#include "cert_fixture.hpp"

namespace qdl::cert {
namespace {

using testing::group;
using testing::parse;

ValidationStamp stamp() {
  ValidationStamp s;
  s.validator = "quendril_ags4";
  s.checked_at = "now";
  return s;
}

Sidecar build(std::string_view bytes) {
  auto s = build_sidecar(bytes, parse(bytes), stamp());
  EXPECT_TRUE(s) << (s ? "" : s.error().text);
  return s ? std::move(s).value() : Sidecar{};
}

TEST(GroupIndex, SpansRunFromEachGroupRowToTheNextAndTheLastToTheEnd) {
  const std::string proj = group("PROJ", "\"HEADING\",\"PROJ_ID\"", "\"DATA\",\"P1\"\r\n\r\n");
  const std::string loca = group("LOCA", "\"HEADING\",\"LOCA_ID\"", "\"DATA\",\"A\"\r\n\"DATA\",\"B\"\r\n\r\n");
  const std::string again = group("PROJ", "\"HEADING\",\"PROJ_ID\"", "\"DATA\",\"P2\"");  // no final line end
  const std::string preamble = "\"NOTE\",\"before any group\"\r\n";
  const std::string bytes = preamble + proj + loca + again;
  const Sidecar s = build(bytes);
  const std::uint64_t p = preamble.size(), l = p + proj.size(), a = l + loca.size();
  // Bytes before the first GROUP row belong to no span; blank lines belong to the group before them.
  EXPECT_EQ(s.groups, (std::vector<GroupSpans>{{"PROJ", {{p, l}, {a, bytes.size()}}}, {"LOCA", {{l, a}}}}));
  EXPECT_EQ(s.order, (std::vector<std::string>{"PROJ", "LOCA"}));
  EXPECT_EQ(s.version, 2u);
  EXPECT_EQ(s.file.size, bytes.size());
  EXPECT_EQ(s.file.sha256, sha256_hex(bytes));
  EXPECT_FALSE(s.file.etag);
  EXPECT_EQ(s.validation, stamp());
  EXPECT_EQ(s.defines, std::vector<std::string>{});  // no DICT: measured, declares nothing

  ASSERT_EQ(index_in_order(s).size(), 2u);
  EXPECT_EQ(index_in_order(s)[0].code, "PROJ");
  EXPECT_EQ(index_in_order(s)[0].spans.size(), 2u);
}

TEST(GroupIndex, AByteOrderMarkBelongsToTheFirstSpan) {
  const std::string body = group("PROJ", "\"HEADING\",\"PROJ_ID\"", "\"DATA\",\"P1\"\n") +
                           group("TRAN", "\"HEADING\",\"TRAN_AGS\"", "\"DATA\",\"4.1\"\n");
  const std::string bytes = "\xEF\xBB\xBF" + body;
  const Sidecar s = build(bytes);
  ASSERT_EQ(s.groups.size(), 2u);
  EXPECT_EQ(s.groups[0].spans[0].start, 0u);
  EXPECT_EQ(bytes.substr(s.groups[1].spans[0].start, 15), "\"GROUP\",\"TRAN\"\r");
}

TEST(GroupIndex, DictDefinesAreTheSortedUnionOfEveryDictSection) {
  const std::string dict_heading = "\"HEADING\",\"DICT_TYPE\",\"DICT_GRP\",\"DICT_HDNG\"";
  const std::string bytes =
      group("DICT", dict_heading, "\"DATA\",\"GROUP\",\"ZZZZ\",\"\"\r\n\"DATA\",\"HEADING\",\"LOCA\",\"LOCA_XX\"\r\n") +
      group("PROJ", "\"HEADING\",\"PROJ_ID\"", "\"DATA\",\"P1\"\r\n") +
      group("DICT", dict_heading,
            "\"DATA\",\"HEADING\",\"ZZZ\",\"ZZZ_A\"\r\n\"DATA\",\"GROUP\",\"LOCA\",\"\"\r\n"
            "\"DATA\",\"HEADING\",\"\xC3\x89TRE\",\"X\"\r\n");
  // Byte order: a shorter text before a longer one it begins, ASCII before non-ASCII.
  EXPECT_EQ(build(bytes).defines, (std::vector<std::string>{"LOCA", "ZZZ", "ZZZZ", "\xC3\x89TRE"}));
}

TEST(GroupIndex, AParseThatIsNotSourceTrueIsIndexedFromAStrictReparse) {
  // UTF-8 bytes read as windows-1252: the decoded text is longer than the bytes.
  const std::string bytes = group("PROJ", "\"HEADING\",\"PROJ_NAME\"", "\"DATA\",\"Caf\xC3\xA9\"\r\n") +
                            group("LOCA", "\"HEADING\",\"LOCA_ID\"", "\"DATA\",\"A\"\r\n");
  const text::ParsedFile latin = parse(bytes, *text::resolve_encoding("windows-1252"));
  ASSERT_FALSE(latin.text_is_source);
  auto refused = index_groups(latin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text::core_error_message(refused.error()),
            "schema error: byte offsets are not source-true (encoding substitution shifted a record start)");
  auto s = build_sidecar(bytes, latin, stamp());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->groups, build(bytes).groups);

  // Bytes that are not UTF-8 cannot be re-parsed strictly, though a lossy validation read them.
  std::string broken = bytes;
  broken.replace(broken.find("\xC3\xA9"), 2, "\xE9");
  auto lossy = build_sidecar(broken, parse(broken), stamp());
  ASSERT_FALSE(lossy);
  EXPECT_EQ(text::core_error_message(lossy.error()), "schema error: input is not valid UTF-8");
}

TEST(GroupIndex, RefusesWhatCannotBeIndexed) {
  auto no_code = reparse_and_index("\"GROUP\"\r\n\"HEADING\",\"X\"\r\n\"GROUP\",\"PROJ\"\r\n");
  ASSERT_FALSE(no_code);
  EXPECT_EQ(no_code.error().text, "GROUP row missing group code");
  auto no_groups = reparse_and_index("\"DATA\",\"1\"\r\n");
  ASSERT_FALSE(no_groups);
  EXPECT_EQ(no_groups.error().text, "no GROUP rows found");

  const std::string bytes = group("DICT", "\"HEADING\",\"DICT_GRP\"", "\"DATA\",\"LOCA\"\r\n");
  for (ByteSpan outside : {ByteSpan{0, bytes.size() + 1}, ByteSpan{5, 4}}) {
    auto s = scan_dict_defines(bytes, GroupIndex{{{"DICT", {outside}}}, {"DICT"}}, stamp());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "DICT span exceeds the file");
  }
}

TEST(Digest, Sha256TextIsLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Where a line starts with the GROUP tag, by a plain search: an oracle that
// shares nothing with the parser (no corpus file quotes a line break before
// a "GROUP" field).
std::vector<std::uint64_t> group_row_starts(std::string_view bytes) {
  std::vector<std::uint64_t> starts;
  const std::size_t skip = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  for (std::size_t p = skip; p < bytes.size(); ++p) {
    const bool line_start = p == skip || bytes[p - 1] == '\n' || bytes[p - 1] == '\r';
    if (line_start && bytes.substr(p, 7) == "\"GROUP\"") starts.push_back(p == skip ? 0 : p);
  }
  return starts;
}

TEST(GroupIndex, EverySpanOfEveryCorpusFileStartsAtItsGroupRow) {
  const std::filesystem::path root(QDL_CORPUS_DIR);
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  std::size_t indexed = 0, with_bom = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".ags" && ext != ".AGS")) continue;
    for (bool crlf : {false, true}) {
      std::string bytes = testing::read_file(entry.path());
      if (crlf) {
        std::string converted;
        for (char c : bytes) {
          if (c == '\n' && (converted.empty() || converted.back() != '\r')) converted += '\r';
          converted += c;
        }
        bytes = std::move(converted);
      }
      auto index = reparse_and_index(bytes);
      if (!index) continue;  // not UTF-8, or not AGS4: nothing to index
      ++indexed;
      const std::string name = entry.path().filename().string() + (crlf ? " (CR LF)" : "");
      std::vector<ByteSpan> all;
      for (const GroupSpans& g : index->groups) {
        for (const ByteSpan& span : g.spans) {
          all.push_back(span);
          std::string_view slice = std::string_view(bytes).substr(span.start, span.end - span.start);
          if (span.start == 0 && slice.substr(0, 3) == "\xEF\xBB\xBF") {
            slice.remove_prefix(3);
            ++with_bom;
          }
          const std::string_view row = slice.substr(0, slice.find_first_of("\r\n"));
          const std::vector<std::string> fields = text::split_line_fields(row);
          ASSERT_GE(fields.size(), 2u) << name << " at " << span.start;
          EXPECT_EQ(fields[0], "GROUP") << name << " at " << span.start;
          EXPECT_EQ(fields[1], g.code) << name << " at " << span.start;
        }
      }
      // Together the spans cover the bytes from the first GROUP row to the end, without a gap.
      std::sort(all.begin(), all.end(), [](ByteSpan a, ByteSpan b) { return a.start < b.start; });
      std::vector<std::uint64_t> starts;
      for (std::size_t i = 0; i < all.size(); ++i) {
        starts.push_back(all[i].start);
        EXPECT_EQ(all[i].end, i + 1 < all.size() ? all[i + 1].start : bytes.size()) << name;
      }
      EXPECT_EQ(starts, group_row_starts(bytes)) << name;
    }
  }
  EXPECT_GT(indexed, 50u);
  EXPECT_GT(with_bom, 0u);  // some deliveries start with a byte-order mark
}

}  // namespace
}  // namespace qdl::cert
