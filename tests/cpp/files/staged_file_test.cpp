// Staged writes, each through the unnamed temporary file and through the
// named one: what the destination holds after success and after failure,
// what it keeps of the file it replaces, links written through, destinations
// refused, and no temporary file left in the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../temp_dir.hpp"
#include "files/files.hpp"

namespace fs = std::filesystem;
using namespace qdl::files;
using namespace qdl::testing;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

using Names = std::vector<std::string>;

// A temporary file's name: a fixed start, `fewest` to `most` characters that
// `allowed` takes, a fixed end. (Not a std::regex: GCC 12's draws
// -Wmaybe-uninitialized warnings from its own code in sanitizer builds.)
struct NameShape {
  std::string start;
  bool (*allowed)(char);
  std::size_t fewest, most;
  std::string end;

  bool matches(std::string_view name) const {
    if (name.size() < start.size() + end.size() || !name.starts_with(start) || !name.ends_with(end)) return false;
    const std::string_view middle = name.substr(start.size(), name.size() - start.size() - end.size());
    return middle.size() >= fewest && middle.size() <= most && std::all_of(middle.begin(), middle.end(), allowed);
  }
};

// Runs `body` in a child process and returns its exit status: for faults
// that must not touch this process (a file size limit, another user).
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Both ways of staging: the unnamed temporary file and the named fallback.
class Staging : public ::testing::TestWithParam<bool> {
 protected:
  StageOptions build() const {
    StageOptions o = kBuildStage;
    o.unnamed_temp = GetParam();
    return o;
  }
  StageOptions compat() const {
    StageOptions o = kCompatStage;
    o.unnamed_temp = GetParam();
    return o;
  }
  TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Files, Staging, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

}  // namespace

TEST_P(Staging, WritesNewAndReplacedFilesWhole) {
  const fs::path dest = dir.path / "out.ags";
  ASSERT_TRUE(write_file(dest.string(), "first", build()));
  EXPECT_EQ(slurp(dest), "first");
  EXPECT_EQ(mode_of(dest) & 07777, 0666 & ~current_umask());
  ASSERT_TRUE(write_file(dest.string(), "", build()));
  EXPECT_EQ(slurp(dest), "");

  // Streamed in pieces smaller and larger than the buffer.
  auto file = StagedFile::create(dest.string(), compat());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->unnamed(), GetParam());
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(file->put("abc"));
    expected += "abc";
  }
  const std::string big(20000, 'x');
  ASSERT_TRUE(file->put(big));
  expected += big;
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(slurp(dest), expected);
  EXPECT_EQ(dir.names(), Names{"out.ags"});

  // A new file from the compat writer is private.
  const fs::path fresh = dir.path / "fresh.ags";
  ASSERT_TRUE(write_file(fresh.string(), "x", compat()));
  EXPECT_EQ(mode_of(fresh) & 07777, 0600u);
}

TEST_P(Staging, TheTemporaryFileIsNamedOnlyInTheFallback) {
  struct Case {
    StageOptions options;
    NameShape name;
    mode_t mode;
  };
  const Case cases[] = {
      {build(),
       {".quendril-build-" + std::to_string(::getpid()) + "-", [](char c) { return c >= '0' && c <= '9'; }, 1, 9, ".tmp"},
       mode_t(0666 & ~current_umask())},
      {compat(),
       {".quendril-compat-", [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }, 6, 6, ".tmp"},
       mode_t(0600)},
  };
  for (const Case& c : cases) {
    const fs::path dest = dir.path / "out.ags";
    put_file(dest, "old");
    ASSERT_EQ(::chmod(dest.c_str(), 0644), 0);
    auto file = StagedFile::create(dest.string(), c.options);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->put("new"));
    const Names during = dir.names();
    if (GetParam()) {
      EXPECT_EQ(during, Names{"out.ags"});  // a crash now leaves nothing behind
    } else {
      ASSERT_EQ(during.size(), 2u);
      EXPECT_TRUE(c.name.matches(during[0])) << during[0];
      EXPECT_EQ(mode_of(dir.path / during[0]) & 07777, c.mode);
    }
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(slurp(dest), "new");
    EXPECT_EQ(mode_of(dest) & 07777, 0644u);
    EXPECT_EQ(dir.names(), Names{"out.ags"});
  }
}

TEST_P(Staging, AReplacedFileKeepsItsModeWithoutSetIdBitsAndItsOwner) {
  const fs::path dest = dir.path / "tool";
  put_file(dest, "old");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dest.c_str(), 12345, 23456), 0);
  }
  ASSERT_EQ(::chmod(dest.c_str(), 06750), 0);  // after the chown, which clears these bits
  ASSERT_EQ(mode_of(dest) & 07777, 06750u);
  ASSERT_TRUE(write_file(dest.string(), "new", build()));
  EXPECT_EQ(slurp(dest), "new");
  EXPECT_EQ(mode_of(dest) & 07777, 0750u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
  }
}

TEST_P(Staging, ALinkIsWrittenThroughToItsTargetAndStaysALink) {
  const fs::path elsewhere = dir.path / "elsewhere";
  fs::create_directory(elsewhere);
  put_file(elsewhere / "real.ags", "old");
  ASSERT_EQ(::chmod((elsewhere / "real.ags").c_str(), 0640), 0);
  fs::create_directory(dir.path / "links");
  // A chain: an absolute link to a relative one.
  fs::create_symlink("../elsewhere/real.ags", dir.path / "links" / "second");
  fs::create_symlink(dir.path / "links" / "second", dir.path / "first");

  auto file = StagedFile::create((dir.path / "first").string(), build());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->target(), (dir.path / "links" / "../elsewhere/real.ags").string());
  ASSERT_TRUE(file->put("new"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(slurp(elsewhere / "real.ags"), "new");
  EXPECT_EQ(mode_of(elsewhere / "real.ags") & 07777, 0640u);
  EXPECT_TRUE(fs::is_symlink(dir.path / "first"));
  EXPECT_TRUE(fs::is_symlink(dir.path / "links" / "second"));
  EXPECT_EQ(TempDir::names_in(elsewhere), Names{"real.ags"});
  EXPECT_EQ(TempDir::names_in(dir.path / "links"), Names{"second"});

  // A dangling link makes its target.
  fs::create_symlink("made.ags", dir.path / "dangling");
  ASSERT_TRUE(write_file((dir.path / "dangling").string(), "made", build()));
  EXPECT_TRUE(fs::is_symlink(dir.path / "dangling"));
  EXPECT_EQ(slurp(dir.path / "made.ags"), "made");

  // A loop is refused before anything is written.
  fs::create_symlink("loop-b", dir.path / "loop-a");
  fs::create_symlink("loop-a", dir.path / "loop-b");
  auto loop = write_file((dir.path / "loop-a").string(), "x", build());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().stage, WriteStage::Create);
  EXPECT_EQ(loop.error().os.code, ELOOP);
  EXPECT_EQ(dir.names(), (Names{"dangling", "elsewhere", "first", "links", "loop-a", "loop-b", "made.ags"}));
}

namespace {

// As the kernel with fs.protected_symlinks=1 rules, whatever this machine's
// setting: in a sticky world-writable folder a link is followed only when the
// writer or the folder's owner owns it. The tests run as root, the writer.
constexpr uid_t kOther = 54321, kFolderOwner = 43210;
struct SharedFolderCase {
  const char* name;
  mode_t folder_mode;
  uid_t folder_owner;
  uid_t link_owner;
  bool followed;
};
constexpr SharedFolderCase kSharedFolderCases[] = {
    {"another user's link, shared sticky folder", 01777, 0, kOther, false},
    {"another user's link, shared sticky folder of another", 01777, kFolderOwner, kOther, false},
    {"the writer's own link", 01777, kFolderOwner, 0, true},
    {"the folder owner's link", 01777, kFolderOwner, kFolderOwner, true},
    {"another user's link, world-writable folder, not sticky", 0777, 0, kOther, true},
    {"another user's link, sticky folder, not world-writable", 01775, 0, kOther, true},
};

// The folder `shared` made with the case's owner and permission bits.
void make_shared_folder(const fs::path& shared, const SharedFolderCase& c) {
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, 0), 0);
  ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
}

}  // namespace

TEST_P(Staging, ALinkInASharedStickyFolderIsFollowedOnlyWhereTheKernelWouldProtectIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const fs::path real = dir.path / "real.ags";
  put_file(real, "old");
  for (const SharedFolderCase& c : kSharedFolderCases) {
    const fs::path shared = dir.path / "shared";
    make_shared_folder(shared, c);
    for (const char* target : {"../real.ags", "../missing.ags"}) {  // a link to a file, a dangling one
      const fs::path link = shared / "out.ags";
      fs::create_symlink(target, link);
      ASSERT_EQ(::lchown(link.c_str(), c.link_owner, 0), 0);
      auto written = write_file(link.string(), "new", build());
      EXPECT_EQ(bool(written), c.followed) << c.name << " -> " << target;
      if (!c.followed && !written) {
        EXPECT_EQ(written.error().stage, WriteStage::Create) << c.name;
        EXPECT_EQ(written.error().os.code, EACCES) << c.name;
        EXPECT_EQ(written.error().os.text(),
                  "destination is a symbolic link owned by another user in a shared sticky folder");
      }
      EXPECT_TRUE(fs::is_symlink(link)) << c.name;
      fs::remove(link);
    }
    EXPECT_EQ(slurp(real), c.followed ? "new" : "old") << c.name;
    EXPECT_EQ(fs::exists(dir.path / "missing.ags"), c.followed) << c.name;
    EXPECT_EQ(TempDir::names_in(shared), Names{}) << c.name;
    fs::remove(shared);
    fs::remove(dir.path / "missing.ags");
    put_file(real, "old");
  }

  // Every link of a chain is judged: the writer's own link to another user's.
  const fs::path shared = dir.path / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_symlink("../real.ags", shared / "planted");
  ASSERT_EQ(::lchown((shared / "planted").c_str(), kOther, 0), 0);
  fs::create_symlink(shared / "planted", dir.path / "mine");
  auto chained = write_file((dir.path / "mine").string(), "new", build());
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().os.code, EACCES);
  EXPECT_EQ(slurp(real), "old");
}

TEST_P(Staging, ALinkToAFolderOnTheWayIsJudgedAsTheLastLinkIs) {
  // The kernel judges every link it follows on a path, not only the last:
  // another user's `shared/reports -> victim` must not carry a write into
  // victim, whether the link is the destination's folder, a folder further
  // up, or reached through a link of the writer's own.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const fs::path victim = dir.path / "victim";
  fs::create_directories(victim / "sub");
  const fs::path shared = dir.path / "shared";
  const struct {
    fs::path dest, reached;
  } destinations[] = {
      {shared / "reports" / "report.ags", victim / "report.ags"},
      {shared / "reports" / "sub" / "report.ags", victim / "sub" / "report.ags"},
      {dir.path / "mine" / "report.ags", victim / "sub" / "report.ags"},
  };
  fs::create_symlink(shared / "reports" / "sub", dir.path / "mine");
  for (const SharedFolderCase& c : kSharedFolderCases) {
    make_shared_folder(shared, c);
    fs::create_symlink("../victim", shared / "reports");
    ASSERT_EQ(::lchown((shared / "reports").c_str(), c.link_owner, 0), 0);
    for (const auto& [dest, reached] : destinations) {
      put_file(victim / "report.ags", "old");
      put_file(victim / "sub" / "report.ags", "old");
      auto written = write_file(dest.string(), "new", build());
      EXPECT_EQ(bool(written), c.followed) << c.name << ": " << dest;
      if (!c.followed && !written) {
        EXPECT_EQ(written.error().stage, WriteStage::Create) << c.name;
        EXPECT_EQ(written.error().os.code, EACCES) << c.name;
        EXPECT_EQ(written.error().os.text(),
                  "a folder on the destination's path is a symbolic link owned by another user in a shared "
                  "sticky folder");
      }
      EXPECT_EQ(slurp(reached), c.followed ? "new" : "old") << c.name << ": " << dest;
    }
    EXPECT_EQ(TempDir::names_in(shared), Names{"reports"}) << c.name;
    EXPECT_EQ(TempDir::names_in(victim), (Names{"report.ags", "sub"})) << c.name;
    EXPECT_EQ(TempDir::names_in(victim / "sub"), Names{"report.ags"}) << c.name;
    fs::remove(shared / "reports");
    fs::remove(shared);
  }
}

TEST_P(Staging, ADestinationThatIsNotARegularFileIsRefusedUntouched) {
  ASSERT_EQ(::mkfifo((dir.path / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir.path / "empty-dir");
  fs::create_directories(dir.path / "full-dir" / "inner");
  fs::create_symlink("/dev/null", dir.path / "device");
  struct Case {
    const char* name;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"pipe", EINVAL, "destination exists and is not a regular file"},
      {"device", EINVAL, "destination exists and is not a regular file"},
      {"empty-dir", EISDIR, "Is a directory (os error 21)"},
      {"full-dir", EISDIR, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto refused = StagedFile::create((dir.path / c.name).string(), build());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().stage, WriteStage::Place) << c.name;
    EXPECT_EQ(refused.error().os.code, c.code) << c.name;
    EXPECT_EQ(refused.error().os.text(), c.text) << c.name;
  }
  EXPECT_TRUE(S_ISFIFO(mode_of(dir.path / "pipe")));
  EXPECT_TRUE(fs::is_symlink(dir.path / "device"));
  EXPECT_TRUE(fs::is_directory(dir.path / "full-dir" / "inner"));
  EXPECT_EQ(dir.names(), (Names{"device", "empty-dir", "full-dir", "pipe"}));
}

TEST_P(Staging, AFailedWriteLeavesTheDestinationAndItsFolderAsTheyWere) {
  const fs::path dest = dir.path / "data.ags";
  const std::string old = "the only copy";
  put_file(dest, old);

  // Dropped without a commit.
  {
    auto file = StagedFile::create(dest.string(), compat());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->put("never"));
  }
  EXPECT_EQ(slurp(dest), old);
  EXPECT_EQ(dir.names(), Names{"data.ags"});

  // The disk refuses part-way: the file size limit makes a write fail
  // (EFBIG) after some of the data went out. The source of the new content
  // is the destination itself, read first.
  const StageOptions options = build();
  const int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small {};
    ::getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 10000;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 10;
    auto source = read_file(dest.string());
    if (!source) return 11;
    std::string grown = *source;
    while (grown.size() < 50000) grown += *source;
    auto r = write_file(dest.string(), grown, options);
    if (r) return 12;
    if (r.error().stage != WriteStage::Flush || r.error().os.code != EFBIG) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slurp(dest), old);
  EXPECT_EQ(dir.names(), Names{"data.ags"});

  // A folder the writer may not write in: the temporary file cannot be made.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0555), 0);
  const int denied = in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    auto r = write_file(dest.string(), "new", options);
    if (r) return 12;
    if (r.error().stage != WriteStage::Create || r.error().os.code != EACCES) return 13;
    return 0;
  });
  ASSERT_EQ(::chmod(dir.path.c_str(), 0700), 0);
  EXPECT_EQ(denied, 0);
  EXPECT_EQ(slurp(dest), old);
  EXPECT_EQ(dir.names(), Names{"data.ags"});
}

TEST_P(Staging, PathsThatCannotBeStaged) {
  auto missing = write_file((dir.path / "no" / "such" / "f").string(), "x", build());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, WriteStage::Create);
  EXPECT_EQ(missing.error().os.code, ENOENT);

  auto nul = write_file((dir.path / "a").string() + std::string(1, '\0') + "b", "x", build());
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().stage, WriteStage::Create);
  EXPECT_EQ(nul.error().os.code, EINVAL);
  EXPECT_EQ(nul.error().os.text(), "file name contained an unexpected NUL byte");
  EXPECT_TRUE(dir.names().empty());

  // A bare file name is staged in the current folder.
  const fs::path old = fs::current_path();
  fs::current_path(dir.path);
  auto bare = write_file("bare.txt", "x", build());
  fs::current_path(old);
  ASSERT_TRUE(bare);
  EXPECT_EQ(dir.names(), Names{"bare.txt"});
}
