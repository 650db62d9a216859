// Transport envelopes: any byte string packed into one zstd frame, and
// optionally sealed in an age passphrase envelope (age v1, binary, one scrypt
// stanza) around that frame; and back again.
//
// Everything works on whole buffers in memory. Nothing here touches the file
// system: the file forms take the source's bytes and the write of the
// destination from the caller (run_file_operation), so that the caller's
// file layer decides how a file is read and a destination staged. Nothing
// here logs, and no message holds a passphrase or a key; the keys this code
// derives are wiped before a call returns. Every function may run on several
// threads at once: nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.hpp"
#include "common/os_error.hpp"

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
// zstd frames

// One standard zstd frame holding `data` (any length, zero included), made
// through the streaming interface with `level` as the only parameter (0 is
// zstd's default level; levels beyond zstd's range are clamped by zstd).
// Fails with Zstd("encode", zstd's error name).
[[nodiscard]] Expected<std::string, TransportError> zstd_compress(std::string_view data, int level);

// The contents of every zstd frame of `data`, laid end to end, in order
// (skippable frames contribute nothing). Fails with Zstd("decode", …):
// "incomplete frame" when the input is empty or stops inside a frame, else
// zstd's error name ("Unknown frame descriptor" for bytes that are not a
// frame, also after the last complete one).
[[nodiscard]] Expected<std::string, TransportError> zstd_decompress(std::string_view data);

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
  int level = 9;                      // Pack, Lock
  std::uint8_t log_n = kDefaultLogN;  // Lock
  std::string_view passphrase;        // Lock, Unlock
};

// The byte forms. lock_bytes is zstd_compress then age_encrypt; unlock_bytes
// is age_decrypt then zstd_decompress; each intermediate buffer is released
// as soon as the next step has produced its result.
[[nodiscard]] Expected<std::string, TransportError> lock_bytes(std::string_view data, std::string_view passphrase,
                                                               int level, std::uint8_t log_n);
[[nodiscard]] Expected<std::string, TransportError> unlock_bytes(std::string_view data,
                                                                 std::string_view passphrase);

// The transform of `op` over `input`: zstd_compress, zstd_decompress,
// lock_bytes or unlock_bytes.
[[nodiscard]] Expected<std::string, TransportError> transform(Operation op, std::string_view input,
                                                              const OperationParams& params);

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
// source_failure); transform; release the source; `write_dest(result)`
// (returns Expected<Ok, TransportError>, failing with dest_failure); read the
// clock again. The first failing step ends the operation, so the destination
// is not touched when reading or the transform fails. The source is read
// whole before the destination is written, so both may name one file.
template <class ReadSource, class WriteDest>
[[nodiscard]] Expected<TransportStats, TransportError> run_file_operation(Operation op, const OperationParams& params,
                                                                          ReadSource&& read_source,
                                                                          WriteDest&& write_dest) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t source_size = 0;
  Expected<std::string, TransportError> result = std::string();
  {
    auto source = read_source();
    if (!source) return unexpected(std::move(source).error());
    const std::string_view bytes(*source);
    source_size = bytes.size();
    result = transform(op, bytes, params);
  }
  if (!result) return unexpected(std::move(result).error());
  {
    auto written = write_dest(std::string_view(*result));
    if (!written) return unexpected(std::move(written).error());
  }
  TransportStats stats;
  stats.bytes = result->size();
  stats.has_ratio = op == Operation::Pack || op == Operation::Lock;
  if (stats.has_ratio)
    stats.ratio = static_cast<double>(stats.bytes) / static_cast<double>(source_size > 1 ? source_size : 1);
  stats.elapsed_s = elapsed_seconds(start, std::chrono::steady_clock::now());
  return stats;
}

}  // namespace qdl::transport
