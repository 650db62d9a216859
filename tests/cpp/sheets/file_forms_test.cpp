/*
 * Runs the two path-to-path conversions, ags4_to_excel_file and excel_to_ags4_file, on real files.
 * The fixture gives each test an empty folder; put() writes the inputs, get() reads the results
 * back and names() shows whether anything extra was left behind. Results are compared with those
 * of the in-memory conversions on the same bytes. The other tests use one path for both input and
 * output, pin the error messages, and check that an old output survives a failure and is replaced
 * as a whole on success.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sheet_fixtures.hpp"

namespace s = qdl::sheets;
namespace fs = std::filesystem;
namespace fx = sheet_fixtures;
using qdl::text::core_error_message;

namespace {

class FileForms : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // folders.
    dir_ = fs::temp_directory_path() / ("sheets-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a folder under a process id that is now in use
    // again; its files would upset the names() checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string put(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a conversion. Binary mode keeps CR LF as given.
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  std::string get(const std::string& name) const { return fx::slurp(path(name)); }
  // Every name in the folder: a staged write leaves no temporary behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(FileForms, ConvertAsTheBytesFormsDo) {
  const std::string ags = fx::fixture("ags_layout.ags");
  const std::string in = put("in.ags", ags), book = path("out.xlsx"), back = path("back.ags");
  auto to_book = s::ags4_to_excel_file(in, book, std::nullopt, {});
  ASSERT_TRUE(to_book.has_value()) << core_error_message(to_book.error());
  EXPECT_EQ(to_book->sheets_written, 3u);
  EXPECT_EQ(to_book->rows_written, 4u);
  // The second pass writes over the back.ags of the first, so replacing an existing output is
  // covered too.
  for (const bool formatted : {true, false}) {
    auto to_ags = s::excel_to_ags4_file(book, back, formatted);
    ASSERT_TRUE(to_ags.has_value()) << core_error_message(to_ags.error());
    EXPECT_EQ(get("back.ags"), s::spreadsheet_to_ags4(get("out.xlsx"), formatted)->ags4);
  }
  // The keys and the reading options reach the conversion.
  const std::string repeated = put("rep.ags", "\"GROUP\",\"G\"\r\n\"HEADING\",\"A\",\"A\"\r\n\"DATA\",\"1\",\"2\"\r\n");
  // With default options a repeated heading is an error, not a warning.
  auto strict = s::ags4_to_excel_file(repeated, book, std::nullopt, {});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, qdl::text::CoreError::Kind::DuplicateHeading);
  // The true switches on the recovery that the first warning names: the second A becomes A__2.
  // Asking for group H, which the input lacks, gives a warning and does not fail the conversion.
  auto keyed = s::ags4_to_excel_file(repeated, book, std::vector<std::string>{"G", "H"}, {true});
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->warnings, (std::vector<std::string>{"G: repeated heading A renamed A__2 as "
                                                        "recover_duplicate_headings asks",
                                                        "skip H: not in parsed AGS4 input"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"back.ags", "in.ags", "out.xlsx", "rep.ags"}));
}

// The output is read whole before it is replaced: naming the input as the
// output converts the file into itself, and a failure leaves it untouched.
TEST_F(FileForms, TheInputMayBeTheOutput) {
  const std::string ags = fx::fixture("ags_layout.ags");
  const std::string one = put("one", ags);
  ASSERT_TRUE(s::ags4_to_excel_file(one, one, std::nullopt, {}).has_value());
  // An XLSX file is a ZIP archive, and those begin with the letters PK.
  EXPECT_EQ(get("one").substr(0, 2), "PK");
  ASSERT_TRUE(s::excel_to_ags4_file(one, one, false).has_value());
  // The file has been replaced twice by now, so the expected text is worked out in memory from the
  // fixture.
  EXPECT_EQ(get("one"), s::spreadsheet_to_ags4(s::ags4_to_xlsx(ags, std::nullopt, {})->workbook, false)->ags4);

  const std::string text = get("one");
  auto refused = s::excel_to_ags4_file(one, one, true);  // AGS4 text is no workbook
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(core_error_message(refused.error()), "schema error: open xlsx: Cannot detect file format");
  EXPECT_EQ(get("one"), text);
  EXPECT_EQ(names(), std::vector<std::string>{"one"});
}

TEST_F(FileForms, FailuresNameThePathAndTouchNoOutput) {
  const std::string ags = put("in.ags", fx::fixture("ags_layout.ags"));
  const std::string book = put("book.xlsx", s::ags4_to_xlsx(fx::fixture("ags_layout.ags"), std::nullopt, {})->workbook);
  // Old contents in the output path make a stray write by a failing conversion visible at the end
  // of the test.
  const std::string kept = put("kept", "old contents");
  const std::string missing = path("missing"), nowhere = path("no/such/out");
  fs::create_directory(path("folder"));
  struct Case {
    qdl::Expected<s::ExcelStats, qdl::text::CoreError> result;
    std::string message;
  };
  // The conversions run while this array is built, so they have all finished before the first
  // check. An empty key list is not the same as nullopt: it selects no group and fails, while
  // nullopt converts the whole file. Error numbers 2 and 21 are the Linux codes for a missing path
  // and for a folder used as a file.
  Case cases[] = {
      {s::ags4_to_excel_file(missing, kept, std::nullopt, {}),
       "read " + missing + ": No such file or directory (os error 2)"},
      {s::excel_to_ags4_file(missing, kept, true), "read " + missing + ": No such file or directory (os error 2)"},
      {s::excel_to_ags4_file(path("folder"), kept, true), "read " + path("folder") + ": Is a directory (os error 21)"},
      {s::ags4_to_excel_file(ags, kept, std::vector<std::string>{}, {}), "No valid AGS4 data found in input file."},
      {s::excel_to_ags4_file(ags, kept, true), "open xlsx: Cannot detect file format"},
      {s::ags4_to_excel_file(ags, nowhere, std::nullopt, {}),
       "save xlsx " + nowhere + ": No such file or directory (os error 2)"},
      {s::excel_to_ags4_file(book, nowhere, true), "create " + nowhere + ": No such file or directory (os error 2)"},
      {s::excel_to_ags4_file(book, path("folder"), true), "create " + path("folder") + ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error().kind, qdl::text::CoreError::Kind::Schema);
    EXPECT_EQ(core_error_message(c.result.error()), "schema error: " + c.message);
  }
  EXPECT_EQ(get("kept"), "old contents");
  // The two failed writes to "no/such/out" must not have created the folders on the way, nor left
  // a staged file here.
  EXPECT_EQ(names(), (std::vector<std::string>{"book.xlsx", "folder", "in.ags", "kept"}));
}

// The output is staged: the finished file is renamed over the old one, so
// another link to the old file still holds the old bytes.
TEST_F(FileForms, TheOutputIsReplacedWhole) {
  const std::string in = put("in.ags", fx::fixture("ags_layout.ags"));
  const std::string out = put("out.xlsx", "old");
  // Both names now lead to one file, so writing into it in place would show under "link" as well.
  fs::create_hard_link(out, path("link"));
  ASSERT_TRUE(s::ags4_to_excel_file(in, out, std::nullopt, {}).has_value());
  EXPECT_EQ(get("out.xlsx").substr(0, 2), "PK");
  EXPECT_EQ(get("link"), "old");
}

}  // namespace
