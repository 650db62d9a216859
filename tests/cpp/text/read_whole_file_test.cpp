// Whole-file reading: sizes that stat reports exactly, and files whose stat
// size is zero or stale (kernel files), which must still be read to the end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "text/document.hpp"

namespace t = qdl::text;

namespace {

std::string read_with_streams(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ReadWholeFile, ReadsExactlyTheFile) {
  const std::string path = ::testing::TempDir() + "read_whole_file_test.bin";
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(4095), std::size_t(4096),
                           std::size_t(4097), std::size_t(3 << 20)}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 23);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto read = t::read_whole_file(path);
    ASSERT_TRUE(read.has_value()) << size;
    EXPECT_EQ(*read, bytes) << size;
  }
}

TEST(ReadWholeFile, AFileWithoutAStatSizeIsReadToItsEnd) {
  // /proc files report size 0 and can be longer than one probe read.
  for (const char* path : {"/proc/self/maps", "/proc/self/status"}) {
    auto read = t::read_whole_file(path);
    ASSERT_TRUE(read.has_value()) << path;
    EXPECT_FALSE(read->empty()) << path;
    EXPECT_EQ(read->back(), '\n') << path;
  }
  // The module's own mappings are stable between two reads of the same process.
  EXPECT_EQ(t::read_whole_file("/proc/self/cmdline").value(), read_with_streams("/proc/self/cmdline"));
}
