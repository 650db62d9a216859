// ValidatorError texts, parse failures and source loading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "text/document.hpp"
#include "validate/validate.hpp"

namespace qdl::validate {
namespace {

// Pins the wording of validator errors and the error code each kind of failure ends up with. The
// first two tests need no files: they build errors directly, or convert parse errors, and compare
// the rendered text. The rest call parse_path on real paths inside a scratch directory that the
// fixture creates before each test and removes after it.
TEST(ValidatorErrors, Messages) {
  struct Case {
    ValidatorError error;
    std::string message;
  };
  const Case cases[] = {
      {ValidatorError::not_found("a.ags"), "file not found: a.ags"},
      {ValidatorError::io("a.ags", OsError{13, {}}), "read error on a.ags: Permission denied (os error 13)"},
      {ValidatorError::not_ags4("no GROUP rows found"), "not a parseable AGS4 file: no GROUP rows found"},
      {ValidatorError::dict("my.json", "boom"), "custom dictionary my.json: boom"},
      {ValidatorError::unsupported_edition("3.1"),
       "AGS edition 3.1 is not supported — only AGS4 editions 4.0.3/4.0.4/4.1/4.1.1/4.2 are bundled"},
      {ValidatorError::check_files_needs_source(),
       "the on-disk FILE/ check (check_files) needs a source path to look beside — it cannot be run against "
       "bytes or text"},
  };
  for (const Case& c : cases) EXPECT_EQ(validator_error_message(c.error), c.message);
}

TEST(ValidatorErrors, ParseFailuresBecomeNotAgs4OrUnsupportedEdition) {
  using text::ParseErrc;
  // Converts and renders in one go, so a wrong code and a wrong text both show up in the message.
  auto message = [](ParseErrc code, std::string text) {
    return validator_error_message(validator_error_from_parse(text::ParseError{code, std::move(text)}));
  };
  EXPECT_EQ(message(ParseErrc::NotAgs4, "no GROUP rows found"), "not a parseable AGS4 file: no GROUP rows found");
  EXPECT_EQ(message(ParseErrc::Structure, "bad"), "not a parseable AGS4 file: bad");
  // NotUtf8 and TooLarge have fixed wording of their own, while NotAgs4 and Structure above carry
  // the parser's text after the prefix.
  EXPECT_EQ(message(ParseErrc::NotUtf8, ""), "not a parseable AGS4 file: file is not valid UTF-8");
  EXPECT_EQ(message(ParseErrc::TooLarge, ""),
            "not a parseable AGS4 file: file too large: decoded text exceeds the 4 GiB span space");
  EXPECT_EQ(validator_error_from_parse(text::ParseError{ParseErrc::UnsupportedEdition, "3.1"}).code,
            ValidatorErrc::UnsupportedEdition);
}

class ParsePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("qdl-validate-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // With an error_code these calls report failure through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(ParsePath, MissingPathIsNotFoundAndADirectoryIsAnIoError) {
  auto missing = parse_path((dir_ / "nope.ags").string(), text::utf8_encoding());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ValidatorErrc::NotFound);
  auto under_file = parse_path((dir_ / "nope.ags" / "x").string(), text::utf8_encoding());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().code, ValidatorErrc::NotFound);  // ENOENT on the way there

  // The directory exists, so this is not NotFound; the message carries the system's text and
  // number, 21 being EISDIR on Linux.
  auto directory = parse_path(dir_.string(), text::utf8_encoding());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, ValidatorErrc::Io);
  EXPECT_EQ(validator_error_message(directory.error()),
            "read error on " + dir_.string() + ": Is a directory (os error 21)");
}

TEST_F(ParsePath, AFileAboveTheSpanSpaceIsNotAgs4) {
  const std::string path = (dir_ / "huge.ags").string();
  { std::ofstream create(path); }
  // One byte over the limit is the smallest size that must be refused. Resizing sets the length
  // without the test having to write that much content.
  std::filesystem::resize_file(path, text::document_byte_limit(text::utf8_encoding(), "") + 1);
  auto r = parse_path(path, text::utf8_encoding());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ValidatorErrc::NotAgs4);
  EXPECT_EQ(validator_error_message(r.error()),
            "not a parseable AGS4 file: file too large: decoded text exceeds the 4 GiB span space");
}

TEST_F(ParsePath, AnUnreadableFolderIsAnIoErrorNotNotFound) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  std::filesystem::create_directories(dir_ / "locked");
  // Without search permission the system refuses the lookup inside the folder, so the answer is Io
  // even though a.ags was never created.
  std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::none);
  auto r = parse_path((dir_ / "locked" / "a.ags").string(), text::utf8_encoding());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ValidatorErrc::Io);
}

TEST_F(ParsePath, ReadsAndParsesLossily) {
  std::string path = (dir_ / "a.ags").string();
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  // The byte 0xFF never occurs in valid UTF-8, so a successful result shows that parse_path reads
  // lossily instead of failing with NotUtf8.
  std::fputs("\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\"\r\n\"DATA\",\"\xff\"\r\n", f);
  std::fclose(f);
  auto r = parse_path(path, text::utf8_encoding());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->group_order, std::vector<std::string>{"PROJ"});

  // A file that exists but holds no bytes counts as a parse failure, not a loading one.
  std::filesystem::resize_file(path, 0);
  auto empty = parse_path(path, text::utf8_encoding());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, ValidatorErrc::NotAgs4);
}

}  // namespace
}  // namespace qdl::validate
