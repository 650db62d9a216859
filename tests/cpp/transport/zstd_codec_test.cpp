// zstd frames: round trips across the codec's piece and staging sizes, output
// the library holds back after the last input, frames end to end, and every
// way a stream can be cut short or be wrong; other tools' frames both ways.
#include <zstd.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peers.hpp"
#include "transport/transport.hpp"

namespace t = qdl::transport;
using transport_test::fixture;
using transport_test::kFixtureText;
using transport_test::sample_bytes;

namespace {

std::string compress(std::string_view data, int level = 3) {
  auto frame = t::zstd_compress(data, level);
  EXPECT_TRUE(frame) << t::transport_error_text(frame.error());
  return frame ? *frame : std::string();
}

// The display text of a failed decompression ("" when it succeeded).
std::string decode_failure(std::string_view data, std::uint64_t limit = qdl::kMaxReadBytes) {
  auto out = t::zstd_decompress(data, limit);
  return out ? std::string() : t::transport_error_text(out.error());
}

// A hand-made frame: the magic number, the rest of the header, then one last
// block of no bytes, raw by default (block type 3 is reserved).
std::string hand_frame(std::string_view header_after_magic, int block_type = 0) {
  std::string frame("\x28\xB5\x2F\xFD", 4);
  frame += header_after_magic;
  frame += static_cast<char>(1 | block_type << 1);
  frame += std::string(2, '\0');
  return frame;
}

// A frame of `size` zero bytes in RLE blocks of 128 KiB, four bytes each,
// that declares no size (window 128 KiB).
std::string zero_frame(std::size_t size) {
  std::string frame("\x28\xB5\x2F\xFD\x00\x38", 6);
  do {
    const std::size_t n = std::min<std::size_t>(size, 128 * 1024);
    size -= n;
    const std::uint32_t header = std::uint32_t(n) << 3 | 1u << 1 | (size == 0 ? 1u : 0u);
    for (int i = 0; i < 3; ++i) frame += static_cast<char>(header >> (8 * i));
    frame += '\0';
  } while (size != 0);
  return frame;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Bytes on the line `field` of /proc/self/status ("VmHWM", "VmRSS"), given there in kB.
std::uint64_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// What `work` gave, and how far the resident memory rose above what it was
// at the start while `work` ran: measured in a child process, whose
// high-water mark starts at what it holds when it is made.
struct Peak {
  std::string outcome;
  std::uint64_t growth = 0;
};
std::optional<Peak> peak_while(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::uint64_t before = status_bytes("VmRSS");
    const std::string outcome = work();
    const std::uint64_t peak = status_bytes("VmHWM");
    const std::uint64_t growth = peak > before ? peak - before : 0;
    const bool sent = ::write(fds[1], &growth, sizeof growth) == sizeof growth &&
                      ::write(fds[1], outcome.data(), outcome.size()) == ssize_t(outcome.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Peak peak;
  bool got = ::read(fds[0], &peak.growth, sizeof peak.growth) == sizeof peak.growth;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) peak.outcome.append(buffer, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  got = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got;
  return got ? std::optional(peak) : std::nullopt;
}

// A decoded result in a few words: its size, or the failure's text.
std::string outcome_of(const qdl::Expected<std::string, t::TransportError>& result) {
  return result ? std::to_string(result->size()) + " bytes" : t::transport_error_text(result.error());
}

// Whether a frame's header descriptor (the byte after the magic number) says
// the frame ends with a content checksum.
bool checksum_flag(std::string_view frame) { return (static_cast<unsigned char>(frame.at(4)) & 0x04) != 0; }

// Counts what reaches it, keeping nothing.
struct Counter : t::Output {
  char scratch[4096];
  std::uint64_t received = 0;
  std::span<char> room(std::size_t most) override { return {scratch, std::min(most, sizeof scratch)}; }
  void filled(std::size_t n) override { received += n; }
};

// Gathers what it is given in a string and counts how: the one room for the
// whole output (given only when `gives_whole`), the rooms, the fills.
struct Watched : t::StringOutput {
  Watched(std::string& into, bool gives_whole) : StringOutput(into), gives_whole(gives_whole) {}
  std::span<char> whole(std::uint64_t at_least, std::uint64_t at_most) override {
    asked_whole.push_back({at_least, at_most});
    return gives_whole ? StringOutput::whole(at_least, at_most) : std::span<char>();
  }
  std::span<char> room(std::size_t most) override {
    ++rooms;
    return StringOutput::room(most);
  }
  void filled(std::size_t n) override {
    ++fills;
    StringOutput::filled(n);
  }
  bool gives_whole;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked_whole;
  int rooms = 0, fills = 0;
};

}  // namespace

TEST(ZstdCodec, RoundTripsAcrossPieceAndBlockSizes) {
  // Sizes around the 8 KiB input pieces and staging buffer and zstd's 128 KiB blocks.
  for (std::size_t size : {0, 1, 8191, 8192, 8193, 32768, 131072, 131075, 1000003}) {
    for (int level : {-5, 1, 9, 19}) {
      const std::string data = sample_bytes(size, static_cast<std::uint32_t>(size));
      const std::string frame = compress(data, level);
      EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size())
          << "exactly one frame, size " << size << " level " << level;
      auto back = t::zstd_decompress(frame);
      ASSERT_TRUE(back) << t::transport_error_text(back.error());
      EXPECT_EQ(*back, data) << "size " << size << " level " << level;
    }
  }
}

TEST(ZstdCodec, TheResultIsReservedFromTheFrameHeaders) {
  // Our frames carry no content size, the CLI's do: either way the result is
  // allocated once, close to its size, not grown by doubling, however well the
  // content compresses (real deliveries shrink 25 times and more).
  const std::string data = sample_bytes(3'000'001, 5);
  std::string rows;
  for (int i = 0; rows.size() < 6'000'000; ++i)
    rows += "\"DATA\",\"BH-" + std::to_string(i % 40) + "\",\"" + std::to_string(i / 40) + ".25\",\"CLAY\"\r\n";
  transport_test::ScratchDir dir;
  transport_test::write_file(dir.file("plain"), data);
  std::vector<std::string> frames = {compress(data, 3), compress(data + data, 1), compress(rows, 3)};
  ASSERT_GT(rows.size(), 40 * frames.back().size()) << "a frame that shrinks its content 40 times and more";
  if (transport_test::run_peer("compress zstd-cli " + dir.file("plain") + " " + dir.file("cli.zst")) ==
      transport_test::PeerRun::Ran)
    frames.push_back(transport_test::read_file(dir.file("cli.zst")));
  for (const std::string& frame : frames) {
    auto back = t::zstd_decompress(frame);
    ASSERT_TRUE(back);
    EXPECT_GE(back->capacity(), back->size());
    EXPECT_LE(back->capacity(), back->size() + 128 * 1024) << back->size();
  }
}

TEST(ZstdCodec, FramesTheHeadersBoundAreDecodedAtOnceIntoOneRoom) {
  const std::string data = sample_bytes(1'000'003, 13);
  std::string declared(ZSTD_compressBound(data.size()), '\0');
  declared.resize(ZSTD_compress(declared.data(), declared.size(), data.data(), data.size(), 3));
  const std::string ours = compress(data, 3);
  std::string damaged = ours;
  damaged.back() ^= 0x01;  // the checksum
  const struct {
    const char* what;
    std::string stream;
    std::uint64_t limit;
    bool at_once;              // one room for the whole output is asked for
    bool exact;                // ... of the content's exact size
    int frames;                // the bound is at most a block over for each
    std::string_view failure;  // "" when it decodes to `data` (or nothing, for an empty frame)
  } cases[] = {
      {"our frame, no size stated", ours, qdl::kMaxReadBytes, true, false, 1, ""},
      {"a frame that states its size", declared, qdl::kMaxReadBytes, true, true, 1, ""},
      {"two frames and a skippable one", compress(std::string_view(data).substr(0, 400'000)) +
                                             std::string("\x50\x2A\x4D\x18\x01\x00\x00\x00z", 9) +
                                             compress(std::string_view(data).substr(400'000)),
       qdl::kMaxReadBytes, true, false, 2, ""},
      {"the bound passes the limit", ours, data.size(), false, false, 1, ""},
      {"a damaged frame", damaged, qdl::kMaxReadBytes, true, false, 1,
       "zstd decode: Restored data doesn't match checksum"},
      {"bytes after the last frame", ours + "x", qdl::kMaxReadBytes, false, false, 1,
       "zstd decode: Unknown frame descriptor"},
      {"a frame cut short", ours.substr(0, ours.size() - 1), qdl::kMaxReadBytes, false, false, 1,
       "zstd decode: incomplete frame"},
      {"a window beyond the decoder's", hand_frame(std::string("\x00\xA8", 2)), qdl::kMaxReadBytes, false, false, 1,
       "zstd decode: Frame requires too much memory for decoding"},
      {"an empty frame", compress(""), qdl::kMaxReadBytes, false, false, 1, ""},
  };
  for (const auto& c : cases) {
    const bool empty = c.what == std::string_view("an empty frame");
    for (bool gives_whole : {true, false}) {
      std::string text;
      Watched out(text, gives_whole);
      auto decoded = t::zstd_decompress(c.stream, out, c.limit);
      const std::string failure = decoded ? "" : t::transport_error_text(decoded.error());
      EXPECT_EQ(failure, c.failure) << c.what;
      ASSERT_EQ(out.asked_whole.size(), c.at_once ? 1u : 0u) << c.what;
      EXPECT_EQ(t::zstd_room_at_once(c.stream, c.limit).has_value(), c.at_once) << c.what;
      if (c.at_once) {
        const auto [at_least, at_most] = out.asked_whole.front();
        EXPECT_LE(at_least, data.size()) << c.what;
        EXPECT_GE(at_most, data.size()) << c.what;
        EXPECT_LE(at_most, data.size() + c.frames * 128 * 1024) << c.what;
        EXPECT_EQ(at_least == at_most, c.exact) << c.what;
        EXPECT_EQ(t::zstd_room_at_once(c.stream, c.limit), std::optional(at_most)) << c.what;
      }
      if (!decoded) continue;
      out.finish();
      EXPECT_EQ(text, empty ? std::string() : data) << c.what;
      EXPECT_EQ(*decoded, text.size()) << c.what;
      // Decoded at once: one fill of the whole room and no other room.
      const bool whole = c.at_once && gives_whole;
      EXPECT_EQ(out.rooms == 0 && out.fills == 1, whole) << c.what << ", given whole: " << gives_whole;
    }
  }
}

TEST(ZstdCodec, ABoundFarBeyondTheInputIsNotGivenOneRoom) {
  // A header may state any size within the limit: past 1,024 times the input
  // it is not believed for a room of that size (a forged one would take that
  // memory), and the output is gathered in rooms that grow as it arrives.
  // Zeros in RLE blocks shrink 32,768 times.
  const std::string zeros = zero_frame(4u << 20);
  std::string text;
  Watched out(text, true);
  auto decoded = t::zstd_decompress(zeros, out, qdl::kMaxReadBytes);
  ASSERT_TRUE(decoded) << t::transport_error_text(decoded.error());
  EXPECT_TRUE(out.asked_whole.empty());
  EXPECT_GT(out.rooms, 1);
  EXPECT_EQ(t::zstd_room_at_once(zeros), std::nullopt);
  out.finish();
  EXPECT_TRUE(text.size() == 4u << 20 && text.find_first_not_of('\0') == std::string::npos);
}

TEST(ZstdCodec, AnUnpackNeverHoldsItsOutputTwice) {
  // A 4 KiB pattern repeated shrinks far beyond 1,024 times in ordinary
  // compressed blocks, and our frames state no size: the output is gathered
  // in rooms as it arrives, and only the limit stops it. At its peak the
  // process holds the output (or the limit) once and a little more, never a
  // growing buffer beside its grown copy; the same for a frame decoded at
  // once into a room of its bound, and for an envelope's frame.
  constexpr std::size_t kMiB = std::size_t(1) << 20;
  constexpr std::uint64_t kLimit = 40 * kMiB;
  constexpr std::uint64_t kSlack = 8 * kMiB;  // the decoder's window, a piece being copied, pages around
  const std::string pattern = sample_bytes(4096, 31);
  std::string repeated;
  while (repeated.size() < 96 * kMiB) repeated += pattern;
  const std::string far = compress(repeated, 1);
  ASSERT_GT(repeated.size(), 1024 * far.size());
  repeated = std::string();
  const std::string near = compress(sample_bytes(48 * kMiB, 32), 1);
  const std::string sealed = t::age_encrypt(far, "pw", 1).value();
  const std::string too_large = "zstd decode: file too large: more than 41943040 bytes";
  const struct {
    const char* what;
    std::function<std::string()> call;
    std::string outcome;
    std::uint64_t most;  // the growth allowed
  } cases[] = {
      {"beyond 1,024 times, refused at the limit", [&] { return outcome_of(t::zstd_decompress(far, kLimit)); },
       too_large, kLimit},
      {"beyond 1,024 times, within the limit", [&] { return outcome_of(t::zstd_decompress(far)); }, "100663296 bytes",
       96 * kMiB},
      {"within 1,024 times, at once", [&] { return outcome_of(t::zstd_decompress(near)); }, "50331648 bytes",
       48 * kMiB},
      {"in an envelope, refused at the limit", [&] { return outcome_of(t::unlock_bytes(sealed, "pw", kLimit)); },
       too_large, kLimit},
  };
  for (const auto& c : cases) {
    const auto peak = peak_while(c.call);
    ASSERT_TRUE(peak) << c.what;
    EXPECT_EQ(peak->outcome, c.outcome) << c.what;
    // Under AddressSanitizer the result string's shadow, an eighth of it, is resident too.
    const std::uint64_t shadow = kSanitized ? c.most / 8 : 0;
    EXPECT_LE(peak->growth, c.most + kSlack + shadow) << c.what << ": " << peak->growth / kMiB << " MiB";
  }
}

TEST(ZstdCodec, DrainsWhatTheLibraryHoldsBackAfterTheLastInput) {
  // A few hundred bytes of frame expand to many megabytes: nearly all of the
  // output comes after the last input byte has been handed over.
  const std::string zeros(24u << 20, '\0');
  const std::string frame = compress(zeros, 19);
  ASSERT_LT(frame.size(), 4096u);
  auto back = t::zstd_decompress(frame);
  ASSERT_TRUE(back) << t::transport_error_text(back.error());
  EXPECT_EQ(back->size(), zeros.size());
  EXPECT_EQ(*back, zeros);
}

TEST(ZstdCodec, EmptyInputAndEmptyContent) {
  const std::string frame = compress("");
  EXPECT_GT(frame.size(), 0u);
  EXPECT_LT(frame.size(), 16u);
  auto back = t::zstd_decompress(frame);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  EXPECT_EQ(decode_failure(""), "zstd decode: incomplete frame");
}

TEST(ZstdCodec, FramesEndToEndDecodeAsTheirConcatenation) {
  const std::string a = sample_bytes(70000, 7), b = sample_bytes(3, 8);
  // A skippable frame (magic 0x184D2A5?, a 4-byte size, that many bytes) contributes nothing.
  const std::string skippable = std::string("\x50\x2A\x4D\x18\x03\x00\x00\x00xyz", 11);
  const std::string cli = fixture("zstd_cli.zst");
  const struct {
    std::string stream, want;
  } cases[] = {
      {compress(a) + compress(b), a + b},
      {compress(a) + compress("") + compress(b), a + b},
      {compress(a) + skippable + compress(b), a + b},
      {cli + compress(a) + cli, std::string(kFixtureText) + a + std::string(kFixtureText)},
      {fixture("zstd_cli_two_frames.zst"), std::string(kFixtureText)},
  };
  for (const auto& c : cases) {
    auto back = t::zstd_decompress(c.stream);
    ASSERT_TRUE(back) << t::transport_error_text(back.error());
    EXPECT_EQ(*back, c.want);
  }
}

TEST(ZstdCodec, EveryCutShortStreamIsAnIncompleteFrame) {
  // Our frame, the CLI's (with content size and checksum), and two frames end to end:
  // every cut but one at a frame boundary.
  const std::string two = fixture("zstd_cli_two_frames.zst");
  const struct {
    std::string stream;
    std::size_t boundary;  // a cut here leaves whole frames
  } streams[] = {
      {compress(sample_bytes(20000, 3)), std::string::npos},
      {fixture("zstd_cli.zst"), std::string::npos},
      {two, ZSTD_findFrameCompressedSize(two.data(), two.size())},
  };
  for (const auto& s : streams) {
    for (std::size_t cut = 0; cut < s.stream.size(); ++cut) {
      if (cut == s.boundary) continue;
      ASSERT_EQ(decode_failure(std::string_view(s.stream).substr(0, cut)), "zstd decode: incomplete frame")
          << "cut at " << cut << " of " << s.stream.size();
    }
  }
}

TEST(ZstdCodec, BytesThatAreNotAFrameOrAreDamaged) {
  const std::string cli = fixture("zstd_cli.zst");  // carries a checksum in its last 4 bytes
  std::string bad_checksum = cli;
  bad_checksum.back() ^= 0x01;
  const std::string ours = compress(sample_bytes(5000, 4));
  const struct {
    const char* what;
    std::string stream;
    std::string_view want;
  } cases[] = {
      {"plain text", "GROUP,PROJ\r\n", "zstd decode: Unknown frame descriptor"},
      {"a frame, then bytes that are not one", ours + "not a frame", "zstd decode: Unknown frame descriptor"},
      {"a checksum that does not match", bad_checksum, "zstd decode: Restored data doesn't match checksum"},
      // Window descriptor 0xA8: a 2 GiB window, beyond the decoder's default limit.
      {"a window beyond the limit", hand_frame(std::string("\x00\xA8", 2)),
       "zstd decode: Frame requires too much memory for decoding"},
      {"a block of the reserved type", hand_frame(std::string("\x00\x58", 2), 3),
       "zstd decode: Data corruption detected"},
      // An RLE block of 256 KiB, past the largest block (128 KiB): libzstd 1.5.4
      // decodes it when handed the whole frame in one call, in a room for all of it.
      {"a block longer than the largest", std::string("\x28\xB5\x2F\xFD\x00\x58\x03\x00\x20x", 10),
       "zstd decode: Data corruption detected"},
      {"the same, its size stated", std::string("\x28\xB5\x2F\xFD\x80\x58\x00\x00\x04\x00\x03\x00\x20x", 14),
       "zstd decode: Data corruption detected"},
      // A frame stating 47 bytes that holds one compressed block of none:
      // libzstd 1.5.4 streaming takes that block for the frame's end.
      {"a frame shorter than it states", std::string("\x28\xB5\x2F\xFD\x20\x2F\x05\x00\x00", 9),
       "zstd decode: Data corruption detected"},
      // A compressed block of no bytes, which the streaming steps of libzstd
      // 1.5.4 take for an empty one, after a frame of "a" that bounds the
      // output, and in the middle of a frame.
      {"a compressed block of no bytes after a frame",
       std::string("\x28\xB5\x2F\xFD\x24\x01\x09\x00\x00\x61\x5B\x6E\x8C\xA9", 14) +
           std::string("\x28\xB5\x2F\xFD\x20\x00\x05\x00\x00", 9),
       "zstd decode: Data corruption detected"},
      {"a compressed block of no bytes before a raw one",
       std::string("\x28\xB5\x2F\xFD\x20\x01\x04\x00\x00\x09\x00\x00\x61", 13),
       "zstd decode: Data corruption detected"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failure(c.stream), c.want) << c.what;
}

TEST(ZstdCodec, ADeclaredContentSizeIsNotTrustedForMemory) {
  // A single-segment frame declaring 2^60 bytes of content but holding none:
  // refused as a bad frame, without an attempt to reserve 2^60 bytes.
  std::string header("\xE0", 1);  // single segment, 8-byte content size
  const std::uint64_t huge = std::uint64_t{1} << 60;
  for (int i = 0; i < 8; ++i) header += static_cast<char>(huge >> (8 * i));
  const std::string failure = decode_failure(hand_frame(header));
  EXPECT_TRUE(failure.starts_with("zstd decode: ")) << failure;
}

TEST(ZstdCodec, LevelsFollowZstdsRules) {
  const std::string data = sample_bytes(60000, 9);
  EXPECT_EQ(compress(data, 0), compress(data, ZSTD_defaultCLevel())) << "0 is zstd's default level";
  EXPECT_EQ(compress(data, 1000), compress(data, ZSTD_maxCLevel())) << "above the maximum is clamped";
  EXPECT_EQ(compress(data, 9), compress(data, 9)) << "deterministic";
  for (int level : {INT_MIN, -1, INT_MAX}) {
    auto back = t::zstd_decompress(compress(data, level));
    ASSERT_TRUE(back) << level;
    EXPECT_EQ(*back, data) << level;
  }
  EXPECT_LT(compress(data, 19).size(), compress(data, -50).size());
}

TEST(ZstdCodec, ReadsOtherToolsFrames) {
  for (const char* name : {"zstd_cli.zst", "zstd_cli_two_frames.zst", "zstandard_no_size.zst"}) {
    auto back = t::zstd_decompress(fixture(name));
    ASSERT_TRUE(back) << name << ": " << t::transport_error_text(back.error());
    EXPECT_EQ(*back, kFixtureText) << name;
  }
}

TEST(ZstdCodec, OtherToolsReadOurFramesAndWeReadTheirs) {
  transport_test::ScratchDir dir;
  for (const char* peer : {"zstd-cli", "zstandard"}) {
    for (std::size_t size : {0, 1, 200000}) {
      const std::string data = sample_bytes(size, 11);
      transport_test::write_file(dir.file("ours.zst"), compress(data, 9));
      QDL_RUN_PEER(std::string("decompress ") + peer + " " + dir.file("ours.zst") + " " + dir.file("back"));
      EXPECT_EQ(transport_test::read_file(dir.file("back")), data) << peer << " " << size;

      transport_test::write_file(dir.file("plain"), data);
      QDL_RUN_PEER(std::string("compress ") + peer + " " + dir.file("plain") + " " + dir.file("theirs.zst"));
      auto back = t::zstd_decompress(transport_test::read_file(dir.file("theirs.zst")));
      ASSERT_TRUE(back) << peer << ": " << t::transport_error_text(back.error());
      EXPECT_EQ(*back, data) << peer << " " << size;
    }
  }
}

TEST(ZstdCodec, OurFramesCarryTheContentChecksumAndADamagedOneNeverDecodesAsOtherBytes) {
  const std::string data = sample_bytes(3000, 12);
  const std::string frame = compress(data, 9);
  EXPECT_TRUE(checksum_flag(frame));
  // Every single flipped bit is refused, or (in a header field that changes
  // nothing, such as a larger window) gives the data back.
  std::size_t refused = 0;
  for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
    std::string damaged = frame;
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    auto back = t::zstd_decompress(damaged);
    if (!back) {
      ++refused;
      continue;
    }
    EXPECT_EQ(*back, data) << "bit " << bit;
  }
  EXPECT_GT(refused, frame.size() * 8 - 16);

  // A frame without a checksum, as this codec wrote before and zstd's one-shot
  // call still does, decodes as it did.
  std::string plain(ZSTD_compressBound(data.size()), '\0');
  plain.resize(ZSTD_compress(plain.data(), plain.size(), data.data(), data.size(), 9));
  EXPECT_FALSE(checksum_flag(plain));
  EXPECT_EQ(t::zstd_decompress(plain).value(), data);
}

TEST(ZstdCodec, TheContentIsHeldToTheLimit) {
  constexpr std::size_t kSize = 300000;
  const std::string data = sample_bytes(kSize, 21);
  std::string declared(ZSTD_compressBound(kSize), '\0');
  declared.resize(ZSTD_compress(declared.data(), declared.size(), data.data(), data.size(), 3));
  const std::string half = compress(std::string_view(data).substr(0, kSize / 2));
  const struct {
    const char* what;
    std::string stream;
    bool refused_undecoded;  // the headers say the content passes the limit
  } cases[] = {
      {"our frame, no size declared", compress(data), false},
      {"frames end to end", half + compress("") + half, false},
      {"a frame that declares its size", declared, true},
      {"RLE blocks, no size declared", zero_frame(kSize), true},
  };
  for (const auto& c : cases) {
    // At the limit: whole.
    auto whole = t::zstd_decompress(c.stream, kSize);
    ASSERT_TRUE(whole) << c.what << ": " << t::transport_error_text(whole.error());
    EXPECT_EQ(whole->size(), kSize) << c.what;
    // One byte less: refused, with at most one byte past the limit delivered.
    EXPECT_EQ(decode_failure(c.stream, kSize - 1), "zstd decode: file too large: more than 299999 bytes") << c.what;
    Counter counter;
    ASSERT_FALSE(t::zstd_decompress(c.stream, counter, kSize - 1)) << c.what;
    EXPECT_LE(counter.received, kSize) << c.what;
    if (c.refused_undecoded) {
      EXPECT_EQ(counter.received, 0u) << c.what;
    }
    // A string that gathers it never holds more than that byte past the limit.
    std::string held;
    t::StringOutput out(held, kSize);
    ASSERT_FALSE(t::zstd_decompress(c.stream, out, kSize - 1)) << c.what;
    EXPECT_LE(held.capacity(), kSize) << c.what;
  }
}

TEST(ZstdCodec, AFrameThatDecodesToAnotherSizeThanItsHeaderStatesIsRefused) {
  // A single-segment frame stating `declared` bytes, holding one raw block "abc".
  const auto frame = [](char declared) {
    return std::string("\x28\xb5\x2f\xfd\x20", 5) + declared + std::string("\x19\x00\x00" "abc", 6);
  };
  ASSERT_EQ(t::zstd_decompress(frame(3)).value(), "abc");
  // Stating more and fewer bytes than it holds, and (beyond any room at once)
  // about 1.5 GB with an empty last block.
  const std::string damaged[] = {frame(5), frame(2), std::string("\x28\xb5\x2f\xfd\x92\0\0\0\0\0\0\x5b\x01\0\0", 15)};
  for (const std::string& input : damaged) {
    auto whole = t::zstd_decompress(input);
    ASSERT_FALSE(whole);
    EXPECT_NE(t::transport_error_text(whole.error()).find("Data corruption detected"), std::string::npos)
        << t::transport_error_text(whole.error());
  }
}
