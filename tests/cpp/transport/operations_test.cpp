// The four operations over bytes, the error texts callers show, and the
// order of steps and the figures of the file forms.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peers.hpp"
#include "transport/transport.hpp"

namespace t = qdl::transport;
using transport_test::sample_bytes;

// The zstd and age makers take the step and the detail separately and the text joins them, so
// zstd("decode", "incomplete frame") reads "zstd decode: incomplete frame". The key recipient
// error takes no argument, as its text is fixed.
TEST(TransportErrors, DisplayTexts) {
  const struct {
    t::TransportError error;
    std::string text;
  } cases[] = {
      {t::TransportError::not_found("in/missing.ags"), "file not found: in/missing.ags"},
      {t::TransportError::read("Is a directory (os error 21)"), "read: Is a directory (os error 21)"},
      {t::TransportError::write("No such file or directory (os error 2)"),
       "write: No such file or directory (os error 2)"},
      {t::TransportError::zstd("decode", "incomplete frame"), "zstd decode: incomplete frame"},
      {t::TransportError::age("decrypt (wrong password?)", "Decryption failed"),
       "age decrypt (wrong password?): Decryption failed"},
      {t::TransportError::key_recipient(), "file is encrypted to a key recipient, not a passphrase"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::transport_error_text(c.error), c.text);
}

TEST(TransportErrors, FileSystemFailures) {
  // Only a missing file (or a missing folder on its way) is "not found", with the path as passed.
  const struct {
    // An errno value. The numbers in the expected texts are those of Linux, where ELOOP is 40, so
    // the table holds on that platform.
    int code;
    std::string text;
  } cases[] = {
      {ENOENT, "file not found: ./a b/in.ags"},
      {ENOTDIR, "file not found: ./a b/in.ags"},
      {EACCES, "read: Permission denied (os error 13)"},
      {EISDIR, "read: Is a directory (os error 21)"},
      {ELOOP, "read: Too many levels of symbolic links (os error 40)"},
  };
  // The second member of OsError stays empty, so the wording after "read: " has to come from the
  // code alone.
  for (const auto& c : cases)
    EXPECT_EQ(t::transport_error_text(t::source_failure("./a b/in.ags", qdl::OsError{c.code, {}})), c.text);
  // The same ENOENT that means "file not found" for a source is a plain write error for a
  // destination, and its text carries no path.
  EXPECT_EQ(t::transport_error_text(t::dest_failure(qdl::OsError{ENOENT, {}})),
            "write: No such file or directory (os error 2)");
}

TEST(TransportOperations, EachOperationUndoesItsPartner) {
  // Size 0 matters because packing nothing must still give a real frame: decompressing zero bytes
  // fails with "incomplete frame".
  for (std::size_t size : {0, 1, 70000}) {
    const std::string data = sample_bytes(size, 41);
    t::OperationParams params;
    params.level = 5;
    // scrypt does 2^log_n rounds of work, so 2 means 4 rounds and keeps sealing quick; the
    // accepted range is 1 to 20.
    params.log_n = 2;
    params.passphrase = "pass";
    auto packed = t::transform(t::Operation::Pack, data, params);
    ASSERT_TRUE(packed);
    auto unpacked = t::transform(t::Operation::Unpack, *packed, params);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(*unpacked, data);
    auto locked = t::transform(t::Operation::Lock, data, params);
    ASSERT_TRUE(locked);
    // A locked envelope holds exactly the zstd frame of the data.
    auto frame = t::age_decrypt(*locked, "pass");
    ASSERT_TRUE(frame);
    // Equality holds because Lock and Pack are given the same data and params.level. Two envelopes
    // could not be compared this way, since age puts fresh random values into each.
    EXPECT_EQ(*frame, *packed) << "the same level, the same frame";
    auto unlocked = t::transform(t::Operation::Unlock, *locked, params);
    ASSERT_TRUE(unlocked);
    EXPECT_EQ(*unlocked, data);
  }
}

// Locking compresses and then seals, unlocking opens and then decompresses. The prefix of the
// error text tells which of the two steps failed.
TEST(TransportOperations, FailuresOfTheTwoStepForms) {
  const std::string data = "GROUP";
  // Success gives an empty string, so an operation that wrongly succeeds fails the comparison
  // instead of reading a missing error.
  const auto failure = [](const auto& result) {
    return result ? std::string() : t::transport_error_text(result.error());
  };
  EXPECT_EQ(failure(t::lock_bytes(data, "pw", 9, 0)), "age work_factor: scrypt log_n must be 1..=20, got 0");
  EXPECT_EQ(failure(t::unlock_bytes(*t::lock_bytes(data, "pw", 9, 2), "other")),
            "age decrypt (wrong password?): Decryption failed");
  // A packed frame is not an envelope; an envelope around bytes that are not a frame fails at decoding.
  EXPECT_EQ(failure(t::unlock_bytes(sample_bytes(100, 1), "pw")), "age open: Header is invalid");
  // The text is sealed without being compressed, so the passphrase fits, opening succeeds and the
  // failure comes from the second step.
  EXPECT_EQ(failure(t::unlock_bytes(*t::age_encrypt("not a frame", "pw", 2), "pw")),
            "zstd decode: Unknown frame descriptor");
  // No bytes at all count as a frame cut short, unlike wrong leading bytes, which give "Unknown
  // frame descriptor".
  EXPECT_EQ(failure(t::zstd_decompress("")), "zstd decode: incomplete frame");
  EXPECT_EQ(failure(t::unlock_bytes(transport_test::fixture("age_cli_x25519.age"), "pw")),
            "file is encrypted to a key recipient, not a passphrase");
}

namespace {

// A file form run over an in-memory "file system": records which steps ran,
// what reached the destination and what was put in place.
struct FakeFiles {
  explicit FakeFiles(std::string bytes = {}) : source(std::move(bytes)) {}
  std::string source;
  // Set before a run. read_error makes the reader fail; write_error takes effect in commit, after
  // the destination has received its bytes.
  std::optional<qdl::OsError> read_error, write_error;
  bool read_called = false;
  // Updated by filled, not by commit, so it still shows how far a refused run got. It is a maximum
  // over all runs on this object and is never reset.
  std::size_t most_received = 0;    // the most bytes a destination received
  std::vector<std::string> written;  // what each commit put in place

  // Takes what it is given in rooms of at most 10,000 bytes, as a staged file would.
  struct Destination : t::Output {
    FakeFiles& files;
    std::string bytes;
    // Start of the latest room inside bytes; filled cuts back relative to it.
    std::size_t room_at = 0;
    explicit Destination(FakeFiles& f) : files(f) {}
    // Grows bytes and hands out the new tail. With 10,000 bytes held, room(15000) returns 10,000
    // bytes at offset 10,000. The span points into bytes, so the next resize may invalidate it.
    std::span<char> room(std::size_t most) override {
      room_at = bytes.size();
      bytes.resize(room_at + std::min<std::size_t>(most, 10000));
      return {bytes.data() + room_at, bytes.size() - room_at};
    }
    // Drops the unused end of the room: after a room at offset 10,000, filled(4000) leaves 14,000
    // bytes. Without this cut the zero padding from resize would count as output.
    void filled(std::size_t n) override {
      bytes.resize(room_at + n);
      files.most_received = std::max(files.most_received, bytes.size());
    }
    qdl::Expected<qdl::Ok, t::TransportError> commit() {
      if (files.write_error) return qdl::unexpected(t::dest_failure(*files.write_error));
      files.written.push_back(bytes);
      return qdl::Ok{};
    }
  };

  // Both lambdas hold this, so the FakeFiles must outlive the run. The source is returned as a
  // copy, which lets one object serve several runs.
  auto reader() {
    return [this]() -> qdl::Expected<std::string, t::TransportError> {
      read_called = true;
      if (read_error) return qdl::unexpected(t::source_failure("src.ags", *read_error));
      return source;
    };
  }
  // Each call makes an empty Destination, so bytes of a refused run cannot reach the next one.
  auto destination() {
    return [this] { return Destination(*this); };
  }
};

}  // namespace

TEST(FileForms, FiguresOfEachOperation) {
  t::OperationParams params;
  params.log_n = 2;
  params.passphrase = "pw";
  // An empty source: the ratio divides by 1, so it equals the bytes written.
  FakeFiles empty;
  auto stats = t::run_file_operation(t::Operation::Pack, params, empty.reader(), empty.destination());
  ASSERT_TRUE(stats);
  ASSERT_EQ(empty.written.size(), 1u);
  EXPECT_EQ(stats->bytes, empty.written[0].size());
  EXPECT_TRUE(stats->has_ratio);
  EXPECT_DOUBLE_EQ(stats->ratio, static_cast<double>(stats->bytes));
  EXPECT_GE(stats->elapsed_s, 0.0);

  FakeFiles files{std::string(100000, 'a')};
  auto packed = t::run_file_operation(t::Operation::Pack, params, files.reader(), files.destination());
  ASSERT_TRUE(packed);
  EXPECT_DOUBLE_EQ(packed->ratio, static_cast<double>(packed->bytes) / 100000.0);
  // A ratio is bytes written over bytes read, so this demands fewer than 1,000 bytes for 100,000
  // equal letters.
  EXPECT_LT(packed->ratio, 0.01);
  auto locked = t::run_file_operation(t::Operation::Lock, params, files.reader(), files.destination());
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->has_ratio);
  // Both runs use the same source and level, so the difference in size is what sealing adds. Their
  // commits are written[0] and written[1], used as sources below.
  EXPECT_GT(locked->bytes, packed->bytes) << "the envelope adds its header and tags";

  // Unpack and unlock report no ratio; they restore the source.
  FakeFiles frame{files.written[0]}, envelope{files.written[1]};
  auto unpacked = t::run_file_operation(t::Operation::Unpack, params, frame.reader(), frame.destination());
  auto unlocked = t::run_file_operation(t::Operation::Unlock, params, envelope.reader(), envelope.destination());
  ASSERT_TRUE(unpacked);
  ASSERT_TRUE(unlocked);
  EXPECT_FALSE(unpacked->has_ratio);
  EXPECT_FALSE(unlocked->has_ratio);
  EXPECT_EQ(unpacked->bytes, 100000u);
  EXPECT_EQ(frame.written.at(0), files.source);
  EXPECT_EQ(envelope.written.at(0), files.source);
}

TEST(FileForms, TheFirstFailingStepEndsTheOperation) {
  t::OperationParams params;
  params.log_n = 0;  // refused by sealing, after reading and compressing
  params.passphrase = "pw";
  const auto failure = [](const auto& result) {
    return result ? std::string() : t::transport_error_text(result.error());
  };

  FakeFiles missing;
  missing.read_error = qdl::OsError{ENOENT, {}};
  EXPECT_EQ(failure(t::run_file_operation(t::Operation::Pack, params, missing.reader(), missing.destination())),
            "file not found: src.ags");
  EXPECT_TRUE(missing.written.empty());

  FakeFiles source{"some bytes"};
  EXPECT_EQ(failure(t::run_file_operation(t::Operation::Lock, params, source.reader(), source.destination())),
            "age work_factor: scrypt log_n must be 1..=20, got 0");
  EXPECT_TRUE(source.read_called) << "the work factor is judged by sealing, after the source is read";
  EXPECT_TRUE(source.written.empty()) << "the destination is not touched";

  FakeFiles not_a_frame{"plain text"};
  EXPECT_EQ(failure(t::run_file_operation(t::Operation::Unpack, params, not_a_frame.reader(), not_a_frame.destination())),
            "zstd decode: Unknown frame descriptor");
  EXPECT_TRUE(not_a_frame.written.empty());

  // Pack gets as far as commit although log_n is still 0, because it does not seal.
  FakeFiles unwritable{"bytes"};
  unwritable.write_error = qdl::OsError{ENOENT, {}};
  EXPECT_EQ(failure(t::run_file_operation(t::Operation::Pack, params, unwritable.reader(), unwritable.destination())),
            "write: No such file or directory (os error 2)");
}

TEST(FileForms, UnpackingPastTheLimitStopsThereAndPutsNothingInPlace) {
  t::OperationParams params;
  params.log_n = 2;
  params.passphrase = "pw";
  // One byte more than the first limit below, to test the exact boundary.
  const std::string data = sample_bytes(250001, 3);
  FakeFiles frame{*t::zstd_compress(data, 3)}, envelope{*t::lock_bytes(data, "pw", 3, 2)};
  for (t::Operation op : {t::Operation::Unpack, t::Operation::Unlock}) {
    FakeFiles& files = op == t::Operation::Unpack ? frame : envelope;
    // The limit counts decompressed bytes and is inclusive: 250,000 refuses this data and 250,001
    // accepts it. It is set anew here because the previous pass left it at the larger value.
    params.output_limit = 250000;
    auto refused = t::run_file_operation(op, params, files.reader(), files.destination());
    ASSERT_FALSE(refused);
    EXPECT_EQ(t::transport_error_text(refused.error()), "zstd decode: file too large: more than 250000 bytes");
    EXPECT_TRUE(files.written.empty()) << "nothing is put in place";
    // Rooms hold at most 10,000 bytes, so passing 200,000 takes at least 21 of them.
    EXPECT_GT(files.most_received, 200000u) << "the output streamed into the destination";
    // One byte past the limit is tolerated, enough to tell an overrun from an exact fit.
    EXPECT_LE(files.most_received, 250001u);
    params.output_limit = 250001;
    auto whole = t::run_file_operation(op, params, files.reader(), files.destination());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bytes, 250001u);
    // Index 0 belongs to the second run, since the refused one committed nothing.
    EXPECT_EQ(files.written.at(0), data);
  }
}

TEST(FileForms, ElapsedSecondsNeverNegative) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_DOUBLE_EQ(t::elapsed_seconds(start, start + std::chrono::milliseconds(1500)), 1.5);
  // Fractions survive down to nanoseconds; a conversion through whole milliseconds would give 0
  // here.
  EXPECT_DOUBLE_EQ(t::elapsed_seconds(start, start + std::chrono::nanoseconds(7)), 7e-9);
  // An end one second before the start gives 0 rather than -1.
  EXPECT_EQ(t::elapsed_seconds(start + std::chrono::seconds(1), start), 0.0);
}
