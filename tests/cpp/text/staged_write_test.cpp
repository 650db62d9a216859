/*
 * Checks staged_write_io by what it leaves on disk: the content of the file, its mode and the
 * number of entries beside it. Each test works in its own TempDir, which is removed when the test
 * ends, even if an assertion returns early. Results are read back in binary through slurp, and
 * counting directory entries shows whether a temporary file was left over.
 */
#include "text/staged_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using qdl::text::staged_write_io;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the unique name over the X's, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qdl-staged-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  size_t entries() const { return size_t(std::distance(fs::directory_iterator(path), fs::directory_iterator())); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(StagedWrite, CreatesAndReplacesWholeFiles) {
  TempDir dir;
  fs::path dest = dir.path / "out.ags";
  ASSERT_TRUE(staged_write_io(dest.string(), "first"));
  EXPECT_EQ(slurp(dest), "first");
  ASSERT_TRUE(staged_write_io(dest.string(), ""));
  EXPECT_EQ(slurp(dest), "");
  EXPECT_EQ(dir.entries(), 1u);  // no temporary file left behind
}

TEST(StagedWrite, KeepsTheModeOfAReplacedFile) {
  TempDir dir;
  fs::path dest = dir.path / "mode.ags";
  ASSERT_TRUE(staged_write_io(dest.string(), "a"));
  ::chmod(dest.c_str(), 0640);
  // 0640 differs from the 0644 a new file commonly gets under umask 022, so a replacement that did
  // not carry the mode over would show.
  ASSERT_TRUE(staged_write_io(dest.string(), "b"));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(StagedWrite, BareFileNameUsesTheCurrentDirectory) {
  TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path);
  auto result = staged_write_io("bare.txt", "x");
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // return; otherwise the process would be left in a directory that TempDir removes.
  fs::current_path(old);
  ASSERT_TRUE(result);
  EXPECT_EQ(slurp(dir.path / "bare.txt"), "x");
}

TEST(StagedWrite, FailuresLeaveNothingBehind) {
  TempDir dir;
  auto missing = staged_write_io((dir.path / "no" / "such" / "f").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_TRUE(missing.error().is_not_found());

  // The explicit length 3 keeps the NUL and the b; built from the bare literal, the string would
  // end after the a.
  auto nul = staged_write_io(std::string("a\0b", 3), "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, EINVAL);
  EXPECT_EQ(nul.error().text(), "file name contained an unexpected NUL byte");

  // The rename fails onto a non-empty directory: the destination stays and no temporary remains.
  fs::create_directories(dir.path / "taken" / "inner");
  auto onto_dir = staged_write_io((dir.path / "taken").string(), "x");
  ASSERT_FALSE(onto_dir);
  EXPECT_TRUE(fs::is_directory(dir.path / "taken" / "inner"));
  EXPECT_EQ(dir.entries(), 1u);
}
