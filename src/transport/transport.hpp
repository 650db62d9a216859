// Transport envelopes: any byte string packed into one zstd frame, and
// optionally sealed in an age passphrase envelope (age v1, binary, one scrypt
// stanza) around that frame; and back again.
//
// Inputs are whole buffers in memory; results go to an Output, a string or a
// growing mapping for the byte forms or the staged destination for the file
// forms, into which unpacked bytes stream without being held whole. Unpacked
// output is held to the limit of every read (kMaxReadBytes), and never held
// twice on its way. Only the file forms touch the file system, through the
// file layer (files): the source read whole, the destination staged beside
// itself (transform_file); their steps are run_file_operation's. Nothing
// here logs, and no message holds a passphrase or a key; the keys this code
// derives are wiped before a call returns. Every function may run on several
// threads at once: nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.hpp"
#include "common/huge_pages.hpp"
#include "common/os_error.hpp"
#include "common/read_limit.hpp"

namespace qdl::transport {

// ---------------------------------------------------------------------------
// Errors

// Variants in declaration order; `transport_error_text` gives each one's text.
enum class TransportErrc : std::uint8_t {
  NotFound,      // the source path, as the caller passed it
  Read,          // reading the source failed: the system's text
  Write,         // writing the destination failed: the system's text
  Zstd,          // operation "encode" or "decode", and zstd's error name or "incomplete frame"
  Age,           // an operation word of sealing or opening, and the message
  KeyRecipient,  // the envelope is not for a passphrase
  Count,         // closes the enum (common/enum_table.hpp): add a code before it
};

struct TransportError {
  TransportErrc code = TransportErrc::Zstd;
  std::string_view operation;  // Zstd, Age: a static word ("encode", "open", "decrypt (wrong password?)" …)
  std::string message;         // NotFound: the path; Read, Write, Zstd, Age: the message

  static TransportError not_found(std::string_view path) { return {TransportErrc::NotFound, {}, std::string(path)}; }
  static TransportError read(std::string text) { return {TransportErrc::Read, {}, std::move(text)}; }
  static TransportError write(std::string text) { return {TransportErrc::Write, {}, std::move(text)}; }
  static TransportError zstd(std::string_view operation, std::string message) {
    return {TransportErrc::Zstd, operation, std::move(message)};
  }
  static TransportError age(std::string_view operation, std::string message) {
    return {TransportErrc::Age, operation, std::move(message)};
  }
  static TransportError key_recipient() { return {TransportErrc::KeyRecipient, {}, {}}; }
};

// The display text: "file not found: {}", "read: {}", "write: {}", "zstd {}: {}",
// "age {}: {}", "file is encrypted to a key recipient, not a passphrase".
[[nodiscard]] std::string transport_error_text(const TransportError& error);

// A failure to read the source: NotFound(path) when the system says the file
// is not there (ENOENT, ENOTDIR), else Read with the system's text.
[[nodiscard]] TransportError source_failure(std::string_view path, const OsError& error);
// A failure to write the destination: Write with the system's text.
[[nodiscard]] TransportError dest_failure(const OsError& error);

// ---------------------------------------------------------------------------
// Outputs

// Where an operation writes its result, in order: the producer asks for room
// at the end of the output, writes into it, and says how much it filled, so
// that a decoder can write straight into the memory that keeps the result.
class Output {
 public:
  virtual ~Output() = default;
  // Room at the end of the output for the next bytes: at least one byte and
  // at most `most` (which is above 0). Valid until the next call.
  virtual std::span<char> room(std::size_t most) = 0;
  // The first `n` bytes of the last room now hold output.
  virtual void filled(std::size_t n) = 0;
  // Copies `bytes` to the end of the output.
  void put(std::string_view bytes);

  // One room of exactly `at_most` bytes (above 0) for the whole output,
  // asked for first by a producer that has bounded it before making it: it
  // will fill at least `at_least` of them (all of them when the two are
  // equal: the size is known). The producer then calls filled() once, or,
  // giving up, goes on with room() from the start as if it had not asked. An
  // empty span, the default, says that this output takes rooms only.
  virtual std::span<char> whole(std::uint64_t at_least, std::uint64_t at_most);
  // Said before the first room by a producer that can estimate the output:
  // an output that gathers it may reserve `bytes` (the default does nothing).
  virtual void expect(std::uint64_t bytes);
};

// The output gathered in one string that grows as it fills: by doubling, but
// its capacity never past `ceiling` bytes unless that much is written. What
// the string held before is dropped; its capacity is kept. Each growth copies
// the string, holding it twice for a moment: unpacked output, which may be
// large, goes to a MappedOutput instead.
class StringOutput : public Output {
 public:
  explicit StringOutput(std::string& into, std::uint64_t ceiling = UINT64_MAX);
  std::span<char> room(std::size_t most) override;
  void filled(std::size_t n) override {
    have_ += n;
    whole_given_ = false;
  }
  // The string allocated exactly to `at_most` bytes (or kept, if it holds
  // more); dropped again if the producer gives it up, so that its rooms are
  // those it would have had.
  std::span<char> whole(std::uint64_t at_least, std::uint64_t at_most) override;
  void expect(std::uint64_t bytes) override;
  // Ends the output: the string holds exactly the bytes filled.
  void finish() { into_.resize(have_); }

 private:
  void give_up_whole();

  std::string& into_;
  std::uint64_t ceiling_;
  std::size_t have_ = 0;
  bool whole_given_ = false;  // and neither filled nor given up since
};

// The output gathered in an anonymous mapping of its own, which grows by
// moving its pages (Linux mremap), not by copying them: it never holds what
// it was given twice, however large. It grows as a StringOutput does, by
// doubling, never past `ceiling` bytes unless that much is written; a page is
// taken from the system only when it is first written. The output then
// leaves it a piece at a time (hand_over), each piece's pages given back once
// it is copied, so that the mapping and the copy hold the output once and one
// piece between them. One room for a whole output of less than kMappedFrom
// bytes comes from the allocator instead, whose freed pages stay warm for the
// next call where a fresh mapping's are faulted in and cleared: that output
// is held twice as it is handed over, which is nothing beside the limit.
class MappedOutput : public Output {
 public:
  static constexpr std::size_t kMappedFrom = std::size_t(16) << 20;
  // The most hand_over holds twice of a mapping: a huge page, a multiple of
  // every page size.
  static constexpr std::size_t kPiece = kHugePageBytes;

  explicit MappedOutput(std::uint64_t ceiling = UINT64_MAX) : ceiling_(ceiling) {}
  MappedOutput(const MappedOutput&) = delete;
  MappedOutput& operator=(const MappedOutput&) = delete;
  ~MappedOutput() override { release(); }

  // These throw std::bad_alloc when there is no memory for the room.
  std::span<char> room(std::size_t most) override;
  void filled(std::size_t n) override {
    have_ += n;
    whole_given_ = false;
  }
  // Room for exactly `at_most` bytes, given back if the producer gives it up.
  std::span<char> whole(std::uint64_t at_least, std::uint64_t at_most) override;
  void expect(std::uint64_t bytes) override;

  // The bytes filled.
  [[nodiscard]] std::size_t size() const noexcept { return have_; }
  // Gives the bytes filled to `take` in order, in pieces of at most kPiece
  // bytes from a mapping, each piece's pages given back once `take` returns;
  // the output is empty afterwards.
  void hand_over(const std::function<void(std::string_view)>& take);

 private:
  void give_up_whole() noexcept;
  void grow_to(std::uint64_t bytes);
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t length_ = 0;     // of the memory at data_
  bool mapped_ = false;        // data_ is a mapping of ours, else the allocator's (or none)
  std::size_t have_ = 0;
  std::size_t rooms_end_ = 0;  // where the rooms given so far end
  std::uint64_t ceiling_;
  bool whole_given_ = false;   // and neither filled nor given up since
};

// ---------------------------------------------------------------------------
// zstd frames

// One standard zstd frame holding `data` (any length, zero included) and the
// content checksum, so that a damaged frame never decodes as success; made
// through the streaming interface with `level` (0 is zstd's default level;
// levels beyond zstd's range are clamped by zstd). Fails with Zstd("encode",
// zstd's error name). The first form writes to `out` and gives the frame's
// length.
[[nodiscard]] Expected<std::uint64_t, TransportError> zstd_compress(std::string_view data, int level, Output& out);
[[nodiscard]] Expected<std::string, TransportError> zstd_compress(std::string_view data, int level);

// The contents of every zstd frame of `data`, laid end to end, in order
// (skippable frames contribute nothing); a frame that carries a checksum is
// checked. Fails with Zstd("decode", …): "incomplete frame" when the input is
// empty or stops inside a frame, "file too large: more than {limit} bytes"
// when the contents pass `limit` (at once when the frames' headers declare
// more: no byte is decoded then), else zstd's error name ("Unknown frame
// descriptor" for bytes that are not a frame, also after the last complete
// one; "Restored data doesn't match checksum"). The first form writes the
// contents to `out` and gives their length: at once into `out.whole()` when
// the frame and block headers bound them within `limit` and within 1,024
// times the input (what a forged header may make us reserve), and `out`
// gives that room; else streamed into rooms as they are decoded. At most
// `limit` + 1 bytes reach `out` before a refusal, and what did is the
// caller's to drop. The second form gathers them in a MappedOutput and hands
// them over to the string: at its peak it holds them once and a piece.
[[nodiscard]] Expected<std::uint64_t, TransportError> zstd_decompress(std::string_view data, Output& out,
                                                                      std::uint64_t limit);
[[nodiscard]] Expected<std::string, TransportError> zstd_decompress(std::string_view data,
                                                                    std::uint64_t limit = kMaxReadBytes);

// The length of the one room that zstd_decompress(data, out, limit) asks
// `out` for (Output::whole's `at_most`) when it decodes every frame at once:
// the headers' bound on the contents (a frame's stated size, else a whole
// block for each compressed one, less than a block over for a writer that
// fills its blocks); nothing when the output goes in rooms. A
// caller can make that room before decoding; the decode may still refuse the
// frames, or give up the room and go on in rooms.
[[nodiscard]] std::optional<std::uint64_t> zstd_room_at_once(std::string_view data,
                                                             std::uint64_t limit = kMaxReadBytes);

// ---------------------------------------------------------------------------
// The age passphrase envelope

// Work factors (log2 of the scrypt cost) accepted for sealing and opening.
inline constexpr std::uint8_t kMinLogN = 1;
inline constexpr std::uint8_t kMaxLogN = 20;
inline constexpr std::uint8_t kDefaultLogN = 18;

// An age v1 file (binary) with one scrypt stanza of work factor `log_n`
// sealing `plaintext` under `passphrase` (its bytes as they are; empty is
// allowed). Fresh file key, salt and nonce each call. A `log_n` outside 1 to
// 20 fails first, with Age("work_factor", "scrypt log_n must be 1..=20, got {}").
[[nodiscard]] Expected<std::string, TransportError> age_encrypt(std::string_view plaintext,
                                                                std::string_view passphrase, std::uint8_t log_n);

// The plaintext of an age v1 file whose header holds a single scrypt stanza.
// Failures, by the step that fails:
//   Age("open", …)  the bytes are not an age v1 header, it breaks the format's
//                   rules, or the input ends inside the header or the nonce
//                   ("Header is invalid", "failed to fill whole buffer", …);
//   KeyRecipient    no scrypt stanza (a file for public-key recipients);
//   Age("decrypt (wrong password?)", …)  a wrong passphrase ("Decryption
//                   failed"), a work factor above 20 (refused before any key
//                   derivation), a malformed scrypt stanza, a header MAC that
//                   does not match ("Header MAC is invalid");
//   Age("read", …)  the payload stops before its final chunk ("age file is
//                   truncated"), a chunk does not authenticate, or data
//                   follows the final chunk.
// Every chunk is authenticated before its plaintext joins the result; on
// failure the partial plaintext is wiped and nothing is returned.
[[nodiscard]] Expected<std::string, TransportError> age_decrypt(std::string_view envelope,
                                                                std::string_view passphrase);

// ---------------------------------------------------------------------------
// Operations

enum class Operation : std::uint8_t {
  Pack,    // compress
  Unpack,  // decompress
  Lock,    // compress, then seal
  Unlock,  // open, then decompress
};

// What an operation takes besides its input. `passphrase` is borrowed for the
// call and never copied by this code.
struct OperationParams {
  int level = 9;                               // Pack, Lock
  std::uint8_t log_n = kDefaultLogN;           // Lock
  std::string_view passphrase;                 // Lock, Unlock
  std::uint64_t output_limit = kMaxReadBytes;  // Unpack, Unlock: the most bytes unpacked
};

// The byte forms. lock_bytes is zstd_compress then age_encrypt; unlock_bytes
// is age_decrypt then zstd_decompress under `limit`; each intermediate buffer
// is released as soon as the next step has produced its result.
[[nodiscard]] Expected<std::string, TransportError> lock_bytes(std::string_view data, std::string_view passphrase,
                                                               int level, std::uint8_t log_n);
[[nodiscard]] Expected<std::string, TransportError> unlock_bytes(std::string_view data, std::string_view passphrase,
                                                                 std::uint64_t limit = kMaxReadBytes);

// The transform of `op` over `input`: zstd_compress, zstd_decompress,
// lock_bytes or unlock_bytes. The second form writes the result to `out` and
// gives its length; an unpack streams there as it is decoded.
[[nodiscard]] Expected<std::string, TransportError> transform(Operation op, std::string_view input,
                                                              const OperationParams& params);
[[nodiscard]] Expected<std::uint64_t, TransportError> transform(Operation op, std::string_view input,
                                                                const OperationParams& params, Output& out);

// The figures of a file form.
struct TransportStats {
  std::uint64_t bytes = 0;  // bytes written to the destination
  double ratio = 0.0;       // Pack, Lock: bytes / max(source length, 1); unused otherwise
  double elapsed_s = 0.0;   // from just before the source is read until the destination is written; >= 0
  bool has_ratio = false;   // Pack and Lock report a ratio
};

// Seconds between two readings of a monotonic clock; 0.0 if the second lies before the first.
[[nodiscard]] double elapsed_seconds(std::chrono::steady_clock::time_point start,
                                     std::chrono::steady_clock::time_point end) noexcept;

// A file form, in this order: read a clock; `read_source()` (returns an
// Expected of anything viewable as bytes, e.g. std::string, failing with
// source_failure); `open_dest()`, which gives the destination: an Output with
// `commit()` (returns Expected<Ok, TransportError>, failing with
// dest_failure) that puts what it received in place; transform into it;
// commit; read the clock again. The destination is made before the transform
// so that unpacked bytes stream into it, but only a transform that succeeded
// is committed: the first failing step ends the operation, and the
// destination is not touched when reading or the transform fails (a
// destination that cannot be written says so at commit, after the
// transform). The source is read whole before anything is written, so both
// may name one file.
template <class ReadSource, class OpenDest>
[[nodiscard]] Expected<TransportStats, TransportError> run_file_operation(Operation op, const OperationParams& params,
                                                                          ReadSource&& read_source,
                                                                          OpenDest&& open_dest) {
  const auto start = std::chrono::steady_clock::now();
  TransportStats stats;
  std::uint64_t source_size = 0;
  {
    QDL_TRY(source, read_source());
    const std::string_view bytes(source);
    source_size = bytes.size();
    auto dest = open_dest();
    QDL_TRY(written, transform(op, bytes, params, dest));
    QDL_TRY_OK(dest.commit());
    stats.bytes = written;
  }
  stats.has_ratio = op == Operation::Pack || op == Operation::Lock;
  if (stats.has_ratio)
    stats.ratio = static_cast<double>(stats.bytes) / static_cast<double>(source_size > 1 ? source_size : 1);
  stats.elapsed_s = elapsed_seconds(start, std::chrono::steady_clock::now());
  return stats;
}

// The source of a file form, read whole under the limit of every read: a
// regular file above it is refused unread, a FIFO or /dev/zero as soon as it
// passes it (Read, "file too large: more than 4294967295 bytes"); else
// source_failure.
[[nodiscard]] Expected<std::string, TransportError> read_source(std::string_view path);

// The file form of `op`: run_file_operation over read_source(source) and a
// file staged beside `destination` (under a random temporary name; a new
// destination gets 0666 before the umask), which the transform streams into
// and the commit puts in place; any failure leaves `destination` as it was.
// A destination that cannot be made or written fails with dest_failure, after
// the transform.
[[nodiscard]] Expected<TransportStats, TransportError> transform_file(Operation op, std::string_view source,
                                                                      std::string_view destination,
                                                                      const OperationParams& params);

}  // namespace qdl::transport
