// The four transport operations over bytes, into a string or an output, and
// the clock of the file forms.
#include <string>

#include "common/fault.hpp"
#include "transport/transport.hpp"

namespace qdl::transport {

// Compression comes first because ciphertext has no redundancy left for zstd to find. If it fails,
// its error is returned and nothing is encrypted.
Expected<std::string, TransportError> lock_bytes(std::string_view data, std::string_view passphrase, int level,
                                                 std::uint8_t log_n) {
  QDL_TRY(frame, zstd_compress(data, level));
  return age_encrypt(frame, passphrase, log_n);
}

// Undoes lock_bytes in reverse order. `limit` goes to the decompression alone; the decrypted frame
// is not measured against it here.
Expected<std::string, TransportError> unlock_bytes(std::string_view data, std::string_view passphrase,
                                                   std::uint64_t limit) {
  QDL_TRY(frame, age_decrypt(data, passphrase));
  return zstd_decompress(frame, limit);
}

Expected<std::string, TransportError> transform(Operation op, std::string_view input, const OperationParams& params) {
  switch (op) {
    case Operation::Pack: return zstd_compress(input, params.level);
    case Operation::Unpack: return zstd_decompress(input, params.output_limit);
    case Operation::Lock: return lock_bytes(input, params.passphrase, params.level, params.log_n);
    case Operation::Unlock: return unlock_bytes(input, params.passphrase, params.output_limit);
  }
  // Reached only when `op` holds a value outside the enumerators. With no default label, compilers
  // can warn about an Operation that lacks a case.
  fault("unknown transport operation");
}

Expected<std::uint64_t, TransportError> transform(Operation op, std::string_view input, const OperationParams& params,
                                                  Output& out) {
  switch (op) {
    case Operation::Pack: return zstd_compress(input, params.level, out);
    case Operation::Unpack: return zstd_decompress(input, out, params.output_limit);
    case Operation::Lock: {
      // The envelope is complete before `out` sees any of it, so a failed Lock puts nothing there.
      QDL_TRY(envelope, lock_bytes(input, params.passphrase, params.level, params.log_n));
      out.put(envelope);
      return envelope.size();
    }
    case Operation::Unlock: {
      // Decryption ends before zstd is given `out`, so a wrong passphrase fails with nothing
      // written.
      QDL_TRY(frame, age_decrypt(input, params.passphrase));
      return zstd_decompress(frame, out, params.output_limit);
    }
  }
  fault("unknown transport operation");
}

double elapsed_seconds(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end) noexcept {
  if (end < start) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  // Whole seconds and the remainder are converted apart, since a double holds integers exactly
  // only up to 2^53, about 104 days in nanoseconds. For example, 2,500,000,000 ns gives 2 + 0.5 =
  // 2.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace qdl::transport
