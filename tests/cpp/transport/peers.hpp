// Helpers of the transport tests: the committed fixtures of other tools, test
// data, and the other tools themselves run through tests/fixtures/envelopes/peers.py.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace transport_test {

// The plaintext and passphrase of the committed fixtures (peers.py holds the same).
inline constexpr std::string_view kFixtureText =
    "\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"\r\n\"DATA\",\"P-1\",\"Sealed elsewhere\"\r\n";
inline constexpr std::string_view kFixturePassphrase = "correct horse battery staple";

inline std::string envelopes_dir() { return std::string(QDL_FIXTURES_DIR) + "/envelopes"; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string fixture(std::string_view name) { return read_file(envelopes_dir() + "/" + std::string(name)); }

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes of every value in an order no compressor shortens much, mixed with
// runs that it does: like real files, neither all noise nor all repeats.
inline std::string sample_bytes(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = (i / 512) % 2 == 0 ? static_cast<char>(x) : static_cast<char>('a' + (i % 7));
  }
  return s;
}

// A scratch folder of one test, removed with it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "transport-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

enum class PeerRun { Ran, Missing, Failed };

// A shell word holding `text` (single-quoted).
inline std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `peers.py <args>`: Missing when the peer is not installed (exit 77).
inline PeerRun run_peer(const std::string& args) {
  const std::string command = std::string(QDL_PYTHON) + " " + envelopes_dir() + "/peers.py " + args;
  const int status = std::system(command.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) return PeerRun::Missing;
  return code == 0 ? PeerRun::Ran : PeerRun::Failed;
}

#define QDL_RUN_PEER(args)                                                              \
  do {                                                                                 \
    const auto run_ = ::transport_test::run_peer(args);                                \
    if (run_ == ::transport_test::PeerRun::Missing) GTEST_SKIP() << "peer not installed"; \
    ASSERT_EQ(run_, ::transport_test::PeerRun::Ran) << (args);                         \
  } while (0)

}  // namespace transport_test
