// Whole-file reading: exact sizes, files that report no size or change while
// read, the limit for regular files and for streams, and the errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "../temp_dir.hpp"
#include "files/files.hpp"

namespace fs = std::filesystem;
using namespace qdl::files;
using qdl::testing::put_file;
using qdl::testing::TempDir;

namespace {

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 23);
  return bytes;
}

// Counts what the reader shows it, and runs `after_first` once, after the
// first chunk has arrived.
struct Watcher : ReadObserver {
  int prepared = 0, arrivals = 0;
  std::size_t last = 0;
  std::function<void()> after_first;
  void prepare(std::string& buffer, std::size_t expected) override {
    ++prepared;
    ReadObserver::prepare(buffer, expected);
  }
  void arrived(std::string_view so_far) override {
    EXPECT_GT(so_far.size(), last);
    last = so_far.size();
    if (arrivals++ == 0 && after_first) after_first();
  }
};

constexpr std::size_t kMiB = std::size_t(1) << 20;

}  // namespace

TEST(ReadFile, ReadsExactlyTheFile) {
  TempDir dir;
  const fs::path path = dir.path / "f.bin";
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(4095), std::size_t(4096),
                           std::size_t(4097), std::size_t(3 * kMiB)}) {
    const std::string bytes = pattern(size);
    put_file(path, bytes);
    Watcher watcher;
    auto read = read_file(path.string(), {.limit = size, .observer = &watcher});
    ASSERT_TRUE(read.has_value()) << size;
    EXPECT_EQ(*read, bytes) << size;
    EXPECT_EQ(watcher.last, size);
  }
}

TEST(ReadFile, AFileWithoutAStatSizeIsReadToItsEnd) {
  // /proc files report size 0 and can be longer than one probe read.
  for (const char* path : {"/proc/self/maps", "/proc/self/status"}) {
    auto read = read_file(path);
    ASSERT_TRUE(read.has_value()) << path;
    EXPECT_FALSE(read->empty()) << path;
    EXPECT_EQ(read->back(), '\n') << path;
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  EXPECT_EQ(read_file("/proc/self/cmdline").value(),
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

TEST(ReadFile, AFileThatChangesWhileReadGivesWhatWasThereToRead) {
  TempDir dir;
  const fs::path path = dir.path / "moving.bin";
  const std::string bytes = pattern(3 * kMiB);

  // Shrinks after the first chunk: the read ends where the file now ends.
  put_file(path, bytes);
  Watcher shrink;
  shrink.after_first = [&] { ASSERT_EQ(::truncate(path.c_str(), off_t(kMiB + kMiB / 2)), 0); };
  auto shrunk = read_file(path.string(), {.observer = &shrink});
  ASSERT_TRUE(shrunk.has_value());
  EXPECT_EQ(*shrunk, bytes.substr(0, kMiB + kMiB / 2));

  // Grows after the first chunk: the new bytes are read too, under the limit.
  const std::string more = pattern(5000);
  const auto grow_by = [&] { std::ofstream(path, std::ios::binary | std::ios::app) << more; };
  put_file(path, bytes);
  Watcher grow;
  grow.after_first = grow_by;
  auto grown = read_file(path.string(), {.limit = bytes.size() + more.size(), .observer = &grow});
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(*grown, bytes + more);

  // Growing past the limit is refused as soon as it is seen.
  put_file(path, bytes);
  Watcher past;
  past.after_first = grow_by;
  auto refused = read_file(path.string(), {.limit = bytes.size() + 10, .observer = &past});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ReadErrc::TooLarge);
}

TEST(ReadFile, ARegularFileAboveTheLimitIsRefusedUnread) {
  TempDir dir;
  const fs::path path = dir.path / "big.bin";
  put_file(path, pattern(1001));
  Watcher watcher;
  auto read = read_file(path.string(), {.limit = 1000, .observer = &watcher});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, ReadErrc::TooLarge);
  EXPECT_EQ(read.error().os.code, EFBIG);
  EXPECT_EQ(read.error().text(), "file too large: more than 1000 bytes");
  EXPECT_EQ(watcher.prepared, 0);
  EXPECT_EQ(watcher.arrivals, 0);
  EXPECT_TRUE(read_file(path.string(), {.limit = 1001}).has_value());
}

// A limit by the file's first bytes: a file that begins "M" (a mark) may
// hold 3 bytes more. The head is read first and is part of what is read;
// a regular file above its limit is refused with only its head read, a
// stream when it passes its limit, and the caller's own limit still holds.
TEST(ReadFile, ALimitByTheFilesFirstBytesHoldsForFilesAndStreams) {
  TempDir dir;
  const fs::path path = dir.path / "f.bin";
  std::string heads;
  const auto by_head = [&heads](std::string_view head) -> std::uint64_t {
    heads += std::string(head) + "|";
    return head.starts_with("M") ? 10 : 7;
  };
  struct Case {
    std::string bytes;
    std::uint64_t limit;  // the caller's
    bool read;
  };
  const Case cases[] = {
      {"", kNoReadLimit, true},          {"ab", kNoReadLimit, true},        {"abcdefg", kNoReadLimit, true},
      {"abcdefgh", kNoReadLimit, false}, {"Mbcdefghij", kNoReadLimit, true}, {"Mbcdefghijk", kNoReadLimit, false},
      {"Mbcdefghij", 9, false},          {"Mb", 1, false},
  };
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    for (const bool stream : {false, true}) {
      const std::string what = c.bytes + (stream ? " as a stream" : " as a file");
      const fs::path at = stream ? dir.path / "pipe" : path;
      std::thread writer;
      if (stream) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        writer = std::thread([&] {
          const int fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd >= 0 && ::write(fd, c.bytes.data(), c.bytes.size()) >= 0) ::close(fd);
        });
      } else {
        put_file(at, c.bytes);
      }
      heads.clear();
      Watcher watcher;
      auto read = read_file(at.string(), {.limit = c.limit, .observer = &watcher, .limit_by_head = by_head});
      if (writer.joinable()) writer.join();
      fs::remove(at);
      // A regular file above the caller's own limit is refused before its head is read.
      const bool head_read = stream || c.bytes.size() <= c.limit;
      EXPECT_EQ(heads, head_read ? c.bytes.substr(0, kHeadBytes) + "|" : "") << what;
      EXPECT_EQ(read.has_value(), c.read) << what;
      if (read) {
        EXPECT_EQ(*read, c.bytes) << what;
        EXPECT_EQ(watcher.last, c.bytes.size()) << what;
      } else {
        EXPECT_EQ(read.error().code, ReadErrc::TooLarge) << what;
        EXPECT_EQ(read.error().limit, std::min<std::uint64_t>(c.limit, c.bytes.starts_with("M") ? 10 : 7)) << what;
        if (!stream) {
          EXPECT_EQ(watcher.prepared, 0) << what;
        }
      }
    }
  }
  ::signal(SIGPIPE, old_pipe);
}

TEST(ReadFile, StreamsStopAtTheLimit) {
  // /dev/zero never ends: only the limit stops it.
  auto zero = read_file("/dev/zero", {.limit = 3 * kMiB});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().code, ReadErrc::TooLarge);
  EXPECT_EQ(read_file("/dev/null", {.limit = 0}).value(), "");

  // A FIFO: read whole under the limit, refused above it while its writer
  // still has more to give.
  TempDir dir;
  const fs::path fifo = dir.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  for (std::size_t limit : {std::size_t(200000), std::size_t(50000)}) {
    const std::string bytes = pattern(100000);
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      std::string_view rest = bytes;
      while (fd >= 0 && !rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;  // the reader gave up: EPIPE
        rest.remove_prefix(std::size_t(n));
      }
      if (fd >= 0) ::close(fd);
    });
    auto read = read_file(fifo.string(), {.limit = limit});
    writer.join();
    if (limit > bytes.size()) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, bytes);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code, ReadErrc::TooLarge);
    }
  }
  ::signal(SIGPIPE, old_pipe);
}

TEST(ReadFile, AStreamNeverTakesMoreMemoryThanTheLimitAndOneRead) {
  // A source of unknown size is refused when it passes the limit, and its
  // buffer never grows past the limit and one read's chunk (1 MiB) on the
  // way: growing by doubling would take twice the limit first.
  struct Capacity : ReadObserver {
    const std::string* buffer = nullptr;
    std::size_t most = 0;
    void prepare(std::string& into, std::size_t expected) override {
      buffer = &into;
      ReadObserver::prepare(into, expected);
    }
    void arrived(std::string_view) override { most = std::max(most, buffer->capacity()); }
  };
  for (std::uint64_t limit : {std::uint64_t(5 * kMiB + 3), std::uint64_t(3 * kMiB), std::uint64_t(70000)}) {
    for (bool set_by_caller : {true, false}) {
      Capacity watch;
      ReadOptions options{.observer = &watch};
      (set_by_caller ? options.limit : options.unsized_limit) = limit;
      auto zero = read_file("/dev/zero", options);
      ASSERT_FALSE(zero.has_value()) << limit;
      EXPECT_EQ(zero.error().code, ReadErrc::TooLarge);
      EXPECT_EQ(zero.error().text(), "file too large: more than " + std::to_string(limit) + " bytes");
      EXPECT_GT(watch.most, 0u);
      EXPECT_LE(watch.most, limit + kMiB) << limit;
    }
  }
}

TEST(ReadFile, WithoutALimitOfTheCallersAStreamStopsAtTheFileLayersOwn) {
  // What every reader without a limit of its own (the transport sources) meets:
  // /dev/zero ends in the usual "file too large" failure, not in exhausted memory.
  auto zero = read_file("/dev/zero", {.unsized_limit = kMiB});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().code, ReadErrc::TooLarge);
  EXPECT_EQ(zero.error().os.code, EFBIG);
  EXPECT_EQ(zero.error().text(), "file too large: more than 1048576 bytes");
  // A limit the caller sets holds instead, above the file layer's or below it.
  for (std::uint64_t limit : {std::uint64_t(2 * kMiB), std::uint64_t(1000)}) {
    auto capped = read_file("/dev/zero", {.limit = limit, .unsized_limit = kMiB});
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error().limit, limit);
  }
  // A regular file is bounded by its own size, whatever that is.
  TempDir dir;
  const fs::path path = dir.path / "big.bin";
  const std::string bytes = pattern(3 * kMiB);
  put_file(path, bytes);
  EXPECT_EQ(read_file(path.string(), {.unsized_limit = kMiB}).value(), bytes);
  EXPECT_EQ(ReadOptions{}.unsized_limit, 4294967295u);
}

TEST(ReadFile, FailuresSayWhetherThePathNamesNothing) {
  TempDir dir;
  put_file(dir.path / "plain", "x");
  put_file(dir.path / "empty", "");
  struct Case {
    std::string path;
    ReadErrc code;
    int os;
  };
  const Case cases[] = {
      {(dir.path / "missing").string(), ReadErrc::NotFound, ENOENT},
      {(dir.path / "plain" / "under").string(), ReadErrc::NotFound, ENOTDIR},
      {dir.path.string(), ReadErrc::Io, EISDIR},
      {(dir.path / "pla").string() + std::string(1, '\0') + "in", ReadErrc::Io, EINVAL},
  };
  for (const Case& c : cases) {
    auto read = read_file(c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path;
    EXPECT_EQ(read.error().os.code, c.os) << c.path;
    EXPECT_EQ(read.error().text(), read.error().os.text());
  }
  EXPECT_EQ(read_file(cases[3].path).error().text(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(read_file(cases[0].path).error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file((dir.path / "empty").string(), {.limit = 0}).value(), "");
}
