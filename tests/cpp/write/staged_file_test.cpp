#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <csignal>
#include <algorithm>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "write/write.hpp"

namespace fs = std::filesystem;
using namespace qdl::write;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qdl-compat-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(path);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Matrix = std::vector<std::vector<std::string>>;

}  // namespace

TEST(StagedFileSink, TempFileShapeAndCommit) {
  TempDir dir;
  const fs::path dest = dir.path / "out.ags";
  auto sink = StagedFileSink::create(dest.string());
  ASSERT_TRUE(sink);
  const std::string name = fs::path(sink->temp_path()).filename().string();
  ASSERT_EQ(name.size(), std::string(".quendril-compat-XXXXXX.tmp").size());
  EXPECT_EQ(name.substr(0, 17), ".quendril-compat-");
  EXPECT_EQ(name.substr(23), ".tmp");
  for (char c : name.substr(17, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  struct stat st {};
  ASSERT_EQ(::stat(sink->temp_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // More than the 8 KiB buffer, in pieces small and large.
  const std::string big(20000, 'x');
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(sink->put("abc"));
    expected += "abc";
  }
  ASSERT_TRUE(sink->put(big));
  expected += big;
  ASSERT_TRUE(sink->commit());
  EXPECT_EQ(slurp(dest), expected);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.ags"});
}

TEST(StagedFileSink, ReplacedDestinationKeepsItsModeAndUncommittedFileIsRemoved) {
  TempDir dir;
  const fs::path dest = dir.path / "out.ags";
  { std::ofstream(dest) << "old"; }
  ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
  {
    auto sink = StagedFileSink::create(dest.string());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->put("never"));
  }  // dropped without commit
  EXPECT_EQ(slurp(dest), "old");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.ags"});

  auto sink = StagedFileSink::create(dest.string());
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->put("new"));
  ASSERT_TRUE(sink->commit());
  EXPECT_EQ(slurp(dest), "new");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(StagedFileSink, FailuresNameTheirStage) {
  TempDir dir;
  auto missing = StagedFileSink::create((dir.path / "no-such-dir" / "out.ags").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(compat_write_error_message(missing.error()),
            "compat write: temp file: No such file or directory (os error 2)");

  auto nul = StagedFileSink::create(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(compat_write_error_message(nul.error()),
            "compat write: temp file: file name contained an unexpected NUL byte");

  // Renaming a file over a non-empty directory fails; the temporary file goes.
  fs::create_directory(dir.path / "taken");
  { std::ofstream(dir.path / "taken" / "inside") << "x"; }
  auto sink = StagedFileSink::create((dir.path / "taken").string());
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->put("data"));
  auto committed = sink->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().stage, CompatStage::Rename);
  EXPECT_EQ(compat_write_error_message(committed.error()).rfind("compat write: rename into place: ", 0), 0u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"taken"});
}

TEST(StagedFileSink, WriteFailureBecomesAnEmitWriteError) {
  // A file size limit makes writes fail with EFBIG instead of a signal.
  TempDir dir;
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 10000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const fs::path dest = dir.path / "out.ags";
  auto sink = StagedFileSink::create(dest.string());
  ASSERT_TRUE(sink);
  const std::string temp = sink->temp_path();
  MatrixStream<StagedFileSink> stream(*sink);
  Matrix rows(1, std::vector<std::string>{"DATA", std::string(3000, 'v')});
  rows.resize(8, rows[0]);
  auto r = stream.write_group("BIG", rows);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(emit_error_message(r.error()), "ags4 emit: write failed: File too large (os error 27)");
  auto committed = sink->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().stage, CompatStage::Flush);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(dest));
}

TEST(MatrixStream, RefusedCellLeavesTheDestinationUntouched) {
  TempDir dir;
  const fs::path dest = dir.path / "out.ags";
  { std::ofstream(dest) << "previous"; }
  auto sink = StagedFileSink::create(dest.string());
  ASSERT_TRUE(sink);
  {
    MatrixStream<StagedFileSink> stream(*sink);
    ASSERT_TRUE(stream.write_group("PROJ", Matrix{{"HEADING", "PROJ_ID"}, {"DATA", "P1"}}));
    auto r = stream.write_group("LOCA", Matrix{{"HEADING", "LOCA_ID"}, {"DATA", "BH\n1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().field, 1u);
  }
  { StagedFileSink dropped = std::move(*sink); }  // the caller drops it on failure
  EXPECT_EQ(slurp(dest), "previous");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.ags"});
}
