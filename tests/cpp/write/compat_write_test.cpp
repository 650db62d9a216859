// The compat path writer over the staged file: its failure messages by stage,
// and the line writer's refusals and write failures, which leave the
// destination as it was.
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

#include "../temp_dir.hpp"
#include "write/write.hpp"

namespace fs = std::filesystem;
using namespace qdl::write;
using namespace qdl::testing;

namespace {

using Matrix = std::vector<std::vector<std::string>>;
using qdl::files::StagedFile;

auto create(const std::string& path) { return StagedFile::create(path, qdl::files::kCompatStage); }

}  // namespace

TEST(CompatWrite, FailuresNameTheirStage) {
  TempDir dir;
  // The parent directory does not exist, so staging itself fails.
  auto missing = create((dir.path / "no-such-dir" / "out.ags").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(compat_write_error_message(missing.error()),
            "compat write: temp file: No such file or directory (os error 2)");

  // The explicit length keeps the NUL; without it the string would end after "a".
  auto nul = create(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(compat_write_error_message(nul.error()),
            "compat write: temp file: file name contained an unexpected NUL byte");

  // A directory cannot be replaced by a file; nothing is staged.
  fs::create_directory(dir.path / "taken");
  { std::ofstream(dir.path / "taken" / "inside") << "x"; }
  // The refusal comes from create already, though its message names the rename stage.
  auto taken = create((dir.path / "taken").string());
  ASSERT_FALSE(taken);
  EXPECT_EQ(compat_write_error_message(taken.error()), "compat write: rename into place: Is a directory (os error 21)");
  EXPECT_EQ(compat_write_error_message({qdl::files::WriteStage::Flush, {EIO, {}}}),
            "compat write: flush: Input/output error (os error 5)");
  // The refused calls left no temporary file behind.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"taken"});
}

TEST(CompatWrite, WriteFailureBecomesAnEmitWriteError) {
  // A file size limit makes writes fail with EFBIG instead of a signal.
  TempDir dir;
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The signal's default action ends the process; ignored, the write returns EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the saved value can be set again afterwards.
  small.rlim_cur = 10000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const fs::path dest = dir.path / "out.ags";
  auto sink = create(dest.string());
  ASSERT_TRUE(sink);
  MatrixStream<StagedFile> stream(*sink);
  Matrix rows(1, std::vector<std::string>{"DATA", std::string(3000, 'v')});
  // Eight lines of 3011 bytes make about 24 KB, well past the limit of 10000.
  rows.resize(8, rows[0]);
  // The limit and the handler are put back right after this call, before the asserts on its result
  // can leave the test.
  auto r = stream.write_group("BIG", rows);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(emit_error_message(r.error()), "ags4 emit: write failed: File too large (os error 27)");
  // The limit is lifted by now, so this failure is the earlier write error kept by the sink, not a
  // new one. A commit that forgot it would put a cut file in place.
  auto committed = sink->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(compat_write_error_message(committed.error()), "compat write: flush: File too large (os error 27)");
  EXPECT_TRUE(dir.names().empty());
}

TEST(MatrixStream, RefusedCellLeavesTheDestinationUntouched) {
  TempDir dir;
  const fs::path dest = dir.path / "out.ags";
  { std::ofstream(dest) << "previous"; }
  auto sink = create(dest.string());
  ASSERT_TRUE(sink);
  {
    // The stream works on the sink, so its scope closes before the sink is moved away.
    MatrixStream<StagedFile> stream(*sink);
    ASSERT_TRUE(stream.write_group("PROJ", Matrix{{"HEADING", "PROJ_ID"}, {"DATA", "P1"}}));
    auto r = stream.write_group("LOCA", Matrix{{"HEADING", "LOCA_ID"}, {"DATA", "BH\n1"}});
    ASSERT_FALSE(r);
    // The tag is field 0, so the bad LOCA_ID cell is field 1.
    EXPECT_EQ(r.error().field, 1u);
  }
  { StagedFile dropped = std::move(*sink); }  // the caller drops it on failure
  // The first group was accepted, yet without a commit none of it reaches the destination, and
  // dropping the sink removes its temporary file.
  EXPECT_EQ(slurp(dest), "previous");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.ags"});
}
