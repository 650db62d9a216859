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
#include <optional>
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
// What the frames' headers say of their size is believed for reserving the
// result only up to this multiple of the input (plus a little): forged
// headers ask for no more than that, and a true size beyond it grows the
// result as it arrives.
constexpr std::uint64_t kReserveRatio = 32;
constexpr std::uint64_t kReserveSlack = 64 * 1024;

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

std::uint32_t little_endian(std::string_view data, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= std::uint32_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
  return v;
}

// An upper bound of the content of the frames laid end to end at the start
// of `data`, read from the frame and block headers without decoding: a
// frame's declared content size, else its raw and RLE blocks' sizes plus the
// largest block for each compressed one. Streaming writers fill every block
// but the last, so for their frames the bound is close. Stops at anything
// else (legacy frames, damage): the rest adds nothing.
std::uint64_t content_bound(std::string_view data) {
  constexpr std::uint32_t kMagic = 0xFD2FB528, kSkippable = 0x184D2A50;
  constexpr std::uint64_t kMaxBlock = 128 * 1024;
  constexpr std::size_t kDictIdBytes[] = {0, 1, 2, 4};
  std::uint64_t total = 0;
  std::size_t at = 0;
  while (data.size() - at >= 8) {
    const std::uint32_t magic = little_endian(data, at, 4);
    if ((magic & 0xFFFFFFF0u) == kSkippable) {
      const std::uint64_t skip = little_endian(data, at + 4, 4);
      if (skip > data.size() - at - 8) break;
      at += 8 + skip;
      continue;
    }
    if (magic != kMagic) break;
    const auto descriptor = static_cast<unsigned char>(data[at + 4]);
    const bool single_segment = descriptor & 0x20, checksum = descriptor & 0x04;
    const unsigned size_flag = descriptor >> 6;
    const std::size_t size_bytes = size_flag == 0 ? (single_segment ? 1 : 0) : std::size_t{1} << size_flag;
    std::size_t p = at + 5;
    std::uint64_t block_max = kMaxBlock;
    if (!single_segment) {
      const auto window = static_cast<unsigned char>(data[p++]);
      const std::uint64_t base = std::uint64_t{1} << (10 + (window >> 3));
      block_max = std::min(kMaxBlock, base + base / 8 * (window & 7));
    }
    p += kDictIdBytes[descriptor & 3];
    if (p + size_bytes > data.size()) break;
    std::optional<std::uint64_t> declared;
    if (size_bytes != 0) {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < size_bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(data[p + i])} << (8 * i);
      declared = size_bytes == 2 ? v + 256 : v;
      if (single_segment) block_max = std::min(kMaxBlock, *declared);
    }
    p += size_bytes;
    std::uint64_t blocks = 0;
    bool last = false;
    while (!last && data.size() - p >= 3) {
      const std::uint32_t header = little_endian(data, p, 3);
      last = header & 1;
      const unsigned type = (header >> 1) & 3;
      const std::uint64_t size = header >> 3;
      if (type == 3) break;
      const std::uint64_t stored = type == 1 ? 1 : size;  // an RLE block stores one byte
      if (stored > data.size() - p - 3) break;
      blocks += type == 2 ? block_max : size;
      p += 3 + stored;
    }
    total += declared ? *declared : blocks;
    if (!last) break;
    at = p + (checksum ? 4 : 0);
    if (at > data.size()) break;
  }
  return total;
}

// How much of the result to reserve: the bound above, believed up to a
// multiple of the input.
std::size_t reserve_for(std::string_view data) {
  const std::uint64_t limit = kReserveRatio * data.size() + kReserveSlack;
  return static_cast<std::size_t>(std::min({content_bound(data), limit, std::uint64_t{SIZE_MAX}}));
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
