// zstd frames through the library's streaming interface: one compression
// context per call with the level as its only parameter, and one
// decompression stream that starts afresh after each frame, so that frames
// laid end to end decode as their concatenation.
//
// Both loops run until the library holds nothing back: a step that filled
// the output staging buffer is followed by another, input or not, so output
// that the library kept in its own buffers is never mistaken for a frame cut
// short.
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "transport/transport.hpp"

namespace qdl::transport {
namespace {

// Compression: pieces of input handed over per step, and the staging buffer
// the library writes into.
constexpr std::size_t kCompressPiece = 8192;
constexpr std::size_t kCompressStaging = 32768;
// Decompression: the staging buffer the library writes into.
constexpr std::size_t kDecompressStaging = 8192;
// A frame header's content size is believed for reserving the result only up
// to this multiple of the input (plus a little): a forged header asks for no
// more than that, and a true one beyond it grows the result as it arrives.
constexpr std::size_t kReserveRatio = 32;
constexpr std::size_t kReserveSlack = 64 * 1024;

constexpr std::string_view kEncode = "encode";
constexpr std::string_view kDecode = "decode";

struct ZstdFree {
  void operator()(ZSTD_CCtx* ctx) const noexcept { ZSTD_freeCCtx(ctx); }
  void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};

TransportError zstd_failure(std::string_view operation, std::size_t code) {
  return TransportError::zstd(operation, ZSTD_getErrorName(code));
}

void append(std::string& out, const char* staging, const ZSTD_outBuffer& buffer) {
  if (buffer.pos != 0) out.append(staging, buffer.pos);
}

// How much of the result to reserve: the first frame's declared content size
// when it has one, never beyond the bound above.
std::size_t reserve_for(std::string_view data) {
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return 0;
  const std::size_t bound =
      data.size() > (SIZE_MAX - kReserveSlack) / kReserveRatio ? SIZE_MAX : data.size() * kReserveRatio + kReserveSlack;
  return declared < bound ? static_cast<std::size_t>(declared) : bound;
}

}  // namespace

Expected<std::string, TransportError> zstd_compress(std::string_view data, int level) {
  std::unique_ptr<ZSTD_CCtx, ZstdFree> ctx(ZSTD_createCCtx());
  if (!ctx) throw std::bad_alloc();
  if (const std::size_t r = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level); ZSTD_isError(r))
    return unexpected(zstd_failure(kEncode, r));
  if (const std::size_t r = ZSTD_CCtx_loadDictionary(ctx.get(), nullptr, 0); ZSTD_isError(r))
    return unexpected(zstd_failure(kEncode, r));

  const auto staging = std::make_unique_for_overwrite<char[]>(kCompressStaging);
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += kCompressPiece) {
    ZSTD_inBuffer in{data.data() + at, std::min(kCompressPiece, data.size() - at), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer buffer{staging.get(), kCompressStaging, 0};
      const std::size_t r = ZSTD_compressStream(ctx.get(), &buffer, &in);
      if (ZSTD_isError(r)) return unexpected(zstd_failure(kEncode, r));
      append(out, staging.get(), buffer);
    }
  }
  for (;;) {
    ZSTD_outBuffer buffer{staging.get(), kCompressStaging, 0};
    const std::size_t left = ZSTD_endStream(ctx.get(), &buffer);
    if (ZSTD_isError(left)) return unexpected(zstd_failure(kEncode, left));
    append(out, staging.get(), buffer);
    if (left == 0) break;
  }
  return out;
}

Expected<std::string, TransportError> zstd_decompress(std::string_view data) {
  std::unique_ptr<ZSTD_DCtx, ZstdFree> ctx(ZSTD_createDCtx());
  if (!ctx) throw std::bad_alloc();
  if (const std::size_t r = ZSTD_DCtx_loadDictionary(ctx.get(), nullptr, 0); ZSTD_isError(r))
    return unexpected(zstd_failure(kDecode, r));

  const std::size_t piece = ZSTD_DStreamInSize();
  const auto staging = std::make_unique_for_overwrite<char[]>(kDecompressStaging);
  std::string out;
  out.reserve(reserve_for(data));

  std::size_t at = 0;             // input consumed
  bool frame_done = false;        // the last step completed a frame (and flushed it)
  bool output_full = false;       // the last step filled the staging buffer
  bool primed = false;            // the first step, made with no input
  while (!primed || at < data.size() || output_full) {
    if (frame_done && at < data.size()) {
      ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
      frame_done = false;
    }
    ZSTD_inBuffer in{data.data() + at, primed ? std::min(piece, data.size() - at) : 0, 0};
    ZSTD_outBuffer buffer{staging.get(), kDecompressStaging, 0};
    const std::size_t r = ZSTD_decompressStream(ctx.get(), &buffer, &in);
    primed = true;
    if (ZSTD_isError(r)) return unexpected(zstd_failure(kDecode, r));
    at += in.pos;
    append(out, staging.get(), buffer);
    output_full = buffer.pos == buffer.size;
    if (r == 0) frame_done = true;
  }
  if (!frame_done) return unexpected(TransportError::zstd(kDecode, "incomplete frame"));
  return out;
}

}  // namespace qdl::transport
