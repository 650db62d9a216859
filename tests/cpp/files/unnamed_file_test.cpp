// Unnamed files: written and read through their /proc name, never seen in
// their folder, gone when dropped; the folder's failures as the system's.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "../temp_dir.hpp"
#include "files/files.hpp"

using namespace qdl::files;
using namespace qdl::testing;

namespace {

// Each test creates an unnamed file in a fresh temporary folder, reaches it through its proc path
// with ordinary file calls, and compares the bytes read back or the error returned. The path works
// only while the owning object lives, so reads that should succeed come before it goes out of
// scope.
TEST(UnnamedFile, HoldsBytesWithoutANameInItsFolder) {
  TempDir dir;
  std::string path;
  {
    auto file = UnnamedFile::create(dir.path.string());
    ASSERT_TRUE(file.has_value()) << file.error().text();
    path = file->proc_path();
    std::ofstream(path, std::ios::binary) << "written by name";
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
    auto back = read_file(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "written by name");
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
  EXPECT_FALSE(read_file(path).has_value());  // closed with its owner
}

TEST(UnnamedFile, WritesAtAnOffsetAndSyncs) {
  TempDir dir;
  auto file = UnnamedFile::create(dir.path.string());
  ASSERT_TRUE(file.has_value());
  // Writing at 3 first leaves byte 2 untouched; "ab" then fills 0 and 1, so the gap reads back as
  // a zero byte.
  ASSERT_TRUE(file->write_at(3, "end").has_value());
  ASSERT_TRUE(file->write_at(0, "ab").has_value());
  EXPECT_TRUE(file->sync().has_value());
  EXPECT_EQ(*read_file(file->proc_path()), std::string("ab\0end", 6));
}

TEST(UnnamedFile, FolderFailuresAreTheSystems) {
  TempDir dir;
  const auto missing = UnnamedFile::create((dir.path / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  // The explicit length keeps the zero byte; without it the string would end at "a".
  const auto nul = UnnamedFile::create(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text(), std::string(kNulInPath));
}

}  // namespace
