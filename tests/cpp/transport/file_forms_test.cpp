// The file forms over real files: the source read whole under the limit of
// every read, the destination staged and put in place only after a transform
// that succeeded, and left as it was on any failure.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "peers.hpp"
#include "transport/transport.hpp"

namespace t = qdl::transport;
namespace fs = std::filesystem;
using qdl::testing::slurp;
using qdl::testing::TempDir;
using transport_test::sample_bytes;

namespace {

std::string failure(const qdl::Expected<t::TransportStats, t::TransportError>& result) {
  return result ? std::string() : t::transport_error_text(result.error());
}

t::OperationParams fast_lock(std::string_view passphrase) {
  t::OperationParams params;
  params.log_n = 2;
  params.passphrase = passphrase;
  return params;
}

}  // namespace

TEST(TransformFile, EachOperationRestoresTheFileInPlace) {
  // Source and destination may be one file: the source is read whole first.
  TempDir dir;
  const std::string path = (dir.path / "site.ags").string();
  const std::string data = sample_bytes(150000, 7);
  qdl::testing::put_file(path, data);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const t::OperationParams params = fast_lock("pw");
  for (t::Operation op : {t::Operation::Lock, t::Operation::Unlock, t::Operation::Pack, t::Operation::Unpack}) {
    auto stats = t::transform_file(op, path, path, params);
    ASSERT_TRUE(stats) << failure(stats);
    EXPECT_EQ(stats->bytes, fs::file_size(path));
  }
  EXPECT_EQ(slurp(path), data);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "an existing destination keeps its permission bits";
  EXPECT_EQ(dir.names(), std::vector<std::string>{"site.ags"});

  // A new destination gets 0666 before the umask.
  const mode_t old_mask = ::umask(027);
  auto packed = t::transform_file(t::Operation::Pack, path, (dir.path / "new.zst").string(), params);
  ::umask(old_mask);
  ASSERT_TRUE(packed) << failure(packed);
  ASSERT_EQ(::stat((dir.path / "new.zst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(TransformFile, TheSourceIsReadWholeUnderTheLimitOfEveryRead) {
  TempDir dir;
  qdl::testing::put_file(dir.path / "in.ags", "data");
  fs::create_directory(dir.path / "folder");
  // Sparse: a regular file above the limit is refused by its size, unread.
  qdl::testing::put_file(dir.path / "big", "");
  fs::resize_file(dir.path / "big", qdl::kMaxReadBytes + 1);
  const struct {
    std::string path;
    std::string text;  // empty: read whole ("data")
  } cases[] = {
      {(dir.path / "in.ags").string(), ""},
      {"no/such.ags", "file not found: no/such.ags"},
      {(dir.path / "in.ags" / "x").string(), "file not found: " + (dir.path / "in.ags" / "x").string()},
      {(dir.path / "folder").string(), "read: Is a directory (os error 21)"},
      {(dir.path / "big").string(), "read: file too large: more than 4294967295 bytes"},
  };
  for (const auto& c : cases) {
    auto source = t::read_source(c.path);
    EXPECT_EQ(source ? *source : t::transport_error_text(source.error()), c.text.empty() ? "data" : c.text)
        << c.path;
  }
}

TEST(TransformFile, AFailureLeavesTheDestinationAsItWas) {
  TempDir dir;
  const fs::path in = dir.path / "in", garbage = dir.path / "garbage.zst", dest = dir.path / "out";
  qdl::testing::put_file(in, sample_bytes(20000, 3));
  qdl::testing::put_file(garbage, "not a frame");
  qdl::testing::put_file(dest, "previous contents");
  fs::create_directory(dir.path / "folder");
  const std::string missing_folder = (dir.path / "no" / "out").string();
  const t::OperationParams params = fast_lock("pw");
  t::OperationParams refused_work = fast_lock("pw");
  refused_work.log_n = 0;
  const struct {
    t::Operation op;
    const t::OperationParams* params;
    std::string source, destination;
    rlim_t size_limit;
    std::string text;
  } cases[] = {
      {t::Operation::Pack, &params, (dir.path / "missing").string(), dest.string(), RLIM_INFINITY,
       "file not found: " + (dir.path / "missing").string()},
      {t::Operation::Lock, &refused_work, in.string(), dest.string(), RLIM_INFINITY,
       "age work_factor: scrypt log_n must be 1..=20, got 0"},
      {t::Operation::Unpack, &params, garbage.string(), dest.string(), RLIM_INFINITY,
       "zstd decode: Unknown frame descriptor"},
      // A source that cannot be transformed is reported as such, whatever the destination.
      {t::Operation::Unpack, &params, garbage.string(), missing_folder, RLIM_INFINITY,
       "zstd decode: Unknown frame descriptor"},
      // A destination fails after the whole transform has run: at its making,
      // its writing or its commit.
      {t::Operation::Pack, &params, in.string(), missing_folder, RLIM_INFINITY,
       "write: No such file or directory (os error 2)"},
      {t::Operation::Pack, &params, in.string(), (dir.path / "folder").string(), RLIM_INFINITY,
       "write: Is a directory (os error 21)"},
      {t::Operation::Pack, &params, in.string(), dest.string(), 1000, "write: File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    std::string text;
    {
      qdl::testing::FileSizeLimit limit(c.size_limit);
      text = failure(t::transform_file(c.op, c.source, c.destination, *c.params));
    }
    EXPECT_EQ(text, c.text) << c.source << " -> " << c.destination;
    EXPECT_EQ(slurp(dest), "previous contents");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder", "garbage.zst", "in", "out"}));
    EXPECT_TRUE(TempDir::names_in(dir.path / "folder").empty());
  }
}
