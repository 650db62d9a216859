// zstd frames through the library's streaming interface: one compression
// context per call with the level and the content checksum as its parameters,
// and one decompression stream that starts afresh after each frame, so that
// frames laid end to end decode as their concatenation. Decoded bytes go
// straight into the caller's output, counted against the limit as they come.
// When the frame headers bound the whole output within the limit, and the
// output can give one room of that bound, every frame is decoded at once into
// it: the decoder then writes into the result itself instead of into a window
// buffer of its own that is copied out block by block.
//
// Both loops run until the library holds nothing back: a step that filled
// the room it wrote into is followed by another, input or not (unless it
// ended the frame), so output that the library kept in its own buffers is
// never mistaken for a frame cut short.
// The stable output buffer of the decoder is among zstd's experimental
// parameters; it is set through the stable call, which refuses what the
// library it runs with does not know (the decode then goes in rooms).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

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
// What the frames' headers say of their size is believed only up to a
// multiple of the input (plus a little): a forged header asks for no more
// memory than that. Decoding at once, into one room for all of it, needs the
// whole bound believed: up to this multiple, far beyond what real deliveries
// shrink by (25 times and more, rarely past 100); past it, output grows in
// rooms as it arrives.
constexpr std::uint64_t kAtOnceRatio = 1024;
// Output gathered in rooms: its first reservation believes the headers only
// up to this multiple, and a true size beyond it grows the result by doubling.
constexpr std::uint64_t kReserveRatio = 32;
constexpr std::uint64_t kReserveSlack = 64 * 1024;

// The largest window the streaming decoder accepts by default (zstd's
// ZSTD_WINDOWLOG_LIMIT_DEFAULT, 2^27): a frame that needs more is refused
// ("Frame requires too much memory for decoding"), so only frames within it
// are decoded at once, which would not look at the window.
constexpr std::uint64_t kMaxWindow = std::uint64_t{1} << 27;

constexpr std::string_view kEncode = "encode";
constexpr std::string_view kDecode = "decode";

struct ZstdFree {
  void operator()(ZSTD_CCtx* ctx) const noexcept { ZSTD_freeCCtx(ctx); }
  void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};

TransportError zstd_failure(std::string_view operation, std::size_t code) {
  return TransportError::zstd(operation, ZSTD_getErrorName(code));
}

TransportError too_large(std::uint64_t limit) { return TransportError::zstd(kDecode, too_large_text(limit)); }

TransportError corruption() {
  return TransportError::zstd(kDecode, ZSTD_getErrorString(ZSTD_error_corruption_detected));
}

std::uint32_t little_endian(std::string_view data, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= std::uint32_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
  return v;
}

// The header of the frame at `at`, read without decoding; nothing where the
// bytes there are not a whole header of a zstd or skippable frame (legacy
// frames, damage, the end of the input).
struct FrameHeader {
  std::size_t end = 0;     // where the header ends; for a skippable frame, the frame
  bool skippable = false;
  bool checksum = false;   // the frame ends with a content checksum
  std::uint64_t window = 0;  // as the decoder reckons it: a single-segment frame's is its size
  std::optional<std::uint64_t> declared;  // the content size the header states
};

std::optional<FrameHeader> frame_header(std::string_view data, std::size_t at) {
  constexpr std::uint32_t kMagic = 0xFD2FB528, kSkippable = 0x184D2A50;
  constexpr std::size_t kDictIdBytes[] = {0, 1, 2, 4};
  if (data.size() - at < 8) return std::nullopt;
  FrameHeader header;
  const std::uint32_t magic = little_endian(data, at, 4);
  if ((magic & 0xFFFFFFF0u) == kSkippable) {
    const std::uint64_t skip = little_endian(data, at + 4, 4);
    if (skip > data.size() - at - 8) return std::nullopt;
    header.end = at + 8 + static_cast<std::size_t>(skip);
    header.skippable = true;
    return header;
  }
  if (magic != kMagic) return std::nullopt;
  const auto descriptor = static_cast<unsigned char>(data[at + 4]);
  const bool single_segment = descriptor & 0x20;
  header.checksum = descriptor & 0x04;
  const unsigned size_flag = descriptor >> 6;
  const std::size_t size_bytes = size_flag == 0 ? (single_segment ? 1 : 0) : std::size_t{1} << size_flag;
  std::size_t p = at + 5;
  if (!single_segment) {
    const auto window_byte = static_cast<unsigned char>(data[p++]);
    const std::uint64_t base = std::uint64_t{1} << (10 + (window_byte >> 3));
    header.window = base + base / 8 * (window_byte & 7);
  }
  p += kDictIdBytes[descriptor & 3];
  if (p + size_bytes > data.size()) return std::nullopt;
  if (size_bytes != 0) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size_bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(data[p + i])} << (8 * i);
    header.declared = size_bytes == 2 ? v + 256 : v;
    if (single_segment) header.window = *header.declared;
  }
  header.end = p + size_bytes;
  return header;
}

// One block of a frame, as its header tells it.
struct BlockHeader {
  std::size_t at = 0;      // where its header stands
  unsigned type = 0;       // raw, RLE or compressed (the reserved type is never visited)
  std::uint64_t size = 0;  // raw and compressed: the bytes it stores; RLE: the bytes it gives
  bool last = false;       // it ends the frame
};
constexpr unsigned kRleBlock = 1, kCompressedBlock = 2, kReservedBlock = 3;

// Gives `visit` each block of the frame whose blocks start at `p`, in order,
// while the blocks lie whole within `data`; stops before a block of the
// reserved type. Where the frame's blocks end, after its last block; nothing
// where the walk stopped before one.
template <class Visit>
std::optional<std::size_t> walk_blocks(std::string_view data, std::size_t p, Visit&& visit) {
  while (data.size() - p >= 3) {
    const std::uint32_t word = little_endian(data, p, 3);
    const BlockHeader block{p, (word >> 1) & 3, word >> 3, (word & 1) != 0};
    if (block.type == kReservedBlock) return std::nullopt;
    const std::uint64_t stored = block.type == kRleBlock ? 1 : block.size;  // an RLE block stores one byte
    if (stored > data.size() - p - 3) return std::nullopt;
    visit(block);
    p += 3 + static_cast<std::size_t>(stored);
    if (block.last) return p;
  }
  return std::nullopt;
}

// Where the first compressed block of no bytes in the frame at `at` stands.
// Such a block is damage (a compressed block holds at least the headers of
// its literals and its sequences), and libzstd 1.5.4 says so when it decodes a
// whole frame at once into a room that holds it, but its streaming steps take
// the block for an empty one: which of the two a frame meets depends on its
// header and its neighbours. The decode refuses the block where it reaches it,
// as the whole-frame decoder does, whatever road it takes.
std::optional<std::size_t> empty_compressed_block(std::string_view data, std::size_t at) {
  const auto header = frame_header(data, at);
  if (!header || header->skippable) return std::nullopt;
  std::optional<std::size_t> first;
  walk_blocks(data, header->end, [&first](const BlockHeader& block) {
    if (!first && block.type == kCompressedBlock && block.size == 0) first = block.at;
  });
  return first;
}

// What the frames laid end to end at the start of `data` hold, read from the
// frame and block headers without decoding. `at_most`: a frame's declared
// content size, else its raw and RLE blocks' sizes plus the largest block for
// each compressed one; streaming writers fill every block but the last, so
// for their frames the bound is close. `at_least`: a frame's declared size,
// else its raw and RLE blocks' sizes, which decoding gives or the frame is
// damaged. Stops at anything else (legacy frames, damage): the rest adds
// nothing. `at_once`: the input is complete frames and nothing else, every one
// within the window the streaming decoder accepts and without a compressed
// block of no bytes, so that `at_most` bounds what a successful decode gives
// and decoding in rooms is left only the refusals.
struct ContentSize {
  std::uint64_t at_most = 0;
  std::uint64_t at_least = 0;
  bool at_once = false;
};

ContentSize content_size(std::string_view data) {
  constexpr std::uint64_t kMaxBlock = 128 * 1024;
  ContentSize total;
  bool windows_accepted = true, empty_compressed = false;
  std::size_t at = 0;
  while (const auto header = frame_header(data, at)) {
    if (header->skippable) {
      at = header->end;
      continue;
    }
    windows_accepted = windows_accepted && header->window <= kMaxWindow;
    const std::uint64_t block_max = std::min(kMaxBlock, header->window);
    std::uint64_t blocks_at_most = 0, blocks_at_least = 0;
    const auto blocks_end = walk_blocks(data, header->end, [&](const BlockHeader& block) {
      const bool compressed = block.type == kCompressedBlock;
      blocks_at_most += compressed ? block_max : block.size;
      blocks_at_least += compressed ? 0 : block.size;
      empty_compressed = empty_compressed || (compressed && block.size == 0);
    });
    total.at_most += header->declared.value_or(blocks_at_most);
    total.at_least += header->declared.value_or(blocks_at_least);
    if (!blocks_end) break;
    at = *blocks_end + (header->checksum ? 4 : 0);
    if (at > data.size()) break;
  }
  total.at_once = at == data.size() && at != 0 && windows_accepted && !empty_compressed;
  return total;
}

// What the headers' bound is believed up to, for `data`: `ratio` times its
// size and a little, and never more than the limit lets arrive.
std::uint64_t believed(std::string_view data, std::uint64_t ratio, std::uint64_t limit) {
  return std::min({ratio * data.size() + kReserveSlack, limit, std::uint64_t{SIZE_MAX}});
}

// The first reservation of output gathered in rooms.
std::size_t reserve_for(std::string_view data, std::uint64_t at_most, std::uint64_t limit) {
  return static_cast<std::size_t>(std::min(at_most, believed(data, kReserveRatio, limit)));
}

// The most a decode holds before it is refused: one byte past the limit.
std::uint64_t one_past(std::uint64_t limit) { return limit == UINT64_MAX ? limit : limit + 1; }

// The room that decoding every frame of `data` at once needs: the headers'
// bound, when they bound the output and it is believed whole; nothing when
// the output is gathered in rooms.
std::optional<std::uint64_t> room_at_once(std::string_view data, const ContentSize& size, std::uint64_t limit) {
  if (!size.at_once || size.at_most == 0 || size.at_most > believed(data, kAtOnceRatio, limit)) return std::nullopt;
  return size.at_most;
}

// Every frame of `data` decoded at once into one room of `out` that holds the
// headers' bound: the decoder writes into the result itself (a stable output
// buffer, its window inside it) rather than into a buffer of its own copied
// out block by block. Nothing when there is no such bound or room, or when
// the decoder refuses the input: nothing is filled then, and decoding again
// in rooms gives the refusal in the streaming decoder's words. Each frame's
// header goes in alone, then the rest of the frame: given a whole frame with
// its header, the decoder takes a single pass that skips checks its streaming
// path makes (libzstd 1.5.4 lets an RLE block pass the largest block size
// there), and what it accepts must not depend on how the input is handed over.
std::optional<std::uint64_t> decode_at_once(ZSTD_DCtx* ctx, std::string_view data, const ContentSize& size,
                                            std::uint64_t limit, Output& out) {
  const auto bound = room_at_once(data, size, limit);
  if (!bound) return std::nullopt;
  if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx, ZSTD_d_stableOutBuffer, 1))) return std::nullopt;
  const auto give_up = [ctx]() -> std::optional<std::uint64_t> {
    ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
    ZSTD_DCtx_setParameter(ctx, ZSTD_d_stableOutBuffer, 0);
    return std::nullopt;
  };
  const std::span<char> room = out.whole(size.at_least, *bound);
  if (room.size() != *bound) return give_up();
  ZSTD_outBuffer buffer{room.data(), room.size(), 0};
  ZSTD_inBuffer in{data.data(), 0, 0};
  while (in.pos < data.size()) {
    const auto header = frame_header(data, in.pos);
    if (!header) return give_up();
    const std::size_t frame_from = buffer.pos;
    std::size_t left = 1;  // what the decoder says it still needs of the frame
    for (const std::size_t end : {header->end, header->skippable ? header->end : data.size()}) {
      in.size = end;
      while (left != 0 && in.pos < in.size) {
        const std::size_t before = in.pos + buffer.pos;
        left = ZSTD_decompressStream(ctx, &buffer, &in);
        if (ZSTD_isError(left) || in.pos + buffer.pos == before) return give_up();
      }
    }
    if (left != 0 && !header->skippable) return give_up();
    // The streaming decoder of libzstd 1.5.4 does not hold a frame to the size
    // its header states (its blocks may hold more or fewer bytes): a frame
    // that decodes to another size is left to the rooms, which refuse it.
    if (header->declared && buffer.pos - frame_from != *header->declared) return give_up();
  }
  out.filled(buffer.pos);
  return buffer.pos;
}

}  // namespace

std::span<char> Output::whole(std::uint64_t, std::uint64_t) { return {}; }

void Output::expect(std::uint64_t) {}

void Output::put(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> room = this->room(bytes.size());
    std::memcpy(room.data(), bytes.data(), room.size());
    filled(room.size());
    bytes.remove_prefix(room.size());
  }
}

StringOutput::StringOutput(std::string& into, std::uint64_t ceiling) : into_(into), ceiling_(ceiling) {
  into_.clear();
}

std::span<char> StringOutput::whole(std::uint64_t, std::uint64_t at_most) {
  if (into_.capacity() < at_most) {
    std::string exact;  // a fresh string reserves exactly what it is asked for
    exact.reserve(static_cast<std::size_t>(at_most));
    into_.swap(exact);
  }
  into_.resize(static_cast<std::size_t>(at_most));
  whole_given_ = true;
  return {into_.data(), into_.size()};
}

void StringOutput::give_up_whole() {
  if (!whole_given_) return;
  std::string().swap(into_);
  whole_given_ = false;
}

void StringOutput::expect(std::uint64_t bytes) {
  give_up_whole();
  grow_within(into_, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX)), ceiling_);
}

std::span<char> StringOutput::room(std::size_t most) {
  // The first room is large enough that a small result is one allocation.
  constexpr std::size_t kFirstRoom = 64 * 1024;
  give_up_whole();
  if (have_ == into_.size()) {
    grow_within(into_, have_ + std::min(most, kFirstRoom), ceiling_);
    into_.resize(into_.capacity());
  }
  return {into_.data() + have_, std::min(most, into_.size() - have_)};
}

Expected<std::uint64_t, TransportError> zstd_compress(std::string_view data, int level, Output& out) {
  std::unique_ptr<ZSTD_CCtx, ZstdFree> ctx(ZSTD_createCCtx());
  if (!ctx) throw std::bad_alloc();
  for (const auto& [parameter, value] : {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1}})
    if (const std::size_t r = ZSTD_CCtx_setParameter(ctx.get(), parameter, value); ZSTD_isError(r))
      return unexpected(zstd_failure(kEncode, r));
  if (const std::size_t r = ZSTD_CCtx_loadDictionary(ctx.get(), nullptr, 0); ZSTD_isError(r))
    return unexpected(zstd_failure(kEncode, r));

  const auto staging = std::make_unique_for_overwrite<char[]>(kCompressStaging);
  std::uint64_t written = 0;
  const auto pass_on = [&](const ZSTD_outBuffer& buffer) {
    out.put({staging.get(), buffer.pos});
    written += buffer.pos;
  };
  for (std::size_t at = 0; at < data.size(); at += kCompressPiece) {
    ZSTD_inBuffer in{data.data() + at, std::min(kCompressPiece, data.size() - at), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer buffer{staging.get(), kCompressStaging, 0};
      const std::size_t r = ZSTD_compressStream(ctx.get(), &buffer, &in);
      if (ZSTD_isError(r)) return unexpected(zstd_failure(kEncode, r));
      pass_on(buffer);
    }
  }
  for (;;) {
    ZSTD_outBuffer buffer{staging.get(), kCompressStaging, 0};
    const std::size_t left = ZSTD_endStream(ctx.get(), &buffer);
    if (ZSTD_isError(left)) return unexpected(zstd_failure(kEncode, left));
    pass_on(buffer);
    if (left == 0) break;
  }
  return written;
}

Expected<std::string, TransportError> zstd_compress(std::string_view data, int level) {
  std::string frame;
  StringOutput out(frame);
  QDL_TRY_OK(zstd_compress(data, level, out));
  out.finish();
  return frame;
}

Expected<std::uint64_t, TransportError> zstd_decompress(std::string_view data, Output& out, std::uint64_t limit) {
  const ContentSize size = content_size(data);
  // Frames whose headers declare more than the limit are refused undecoded.
  if (size.at_least > limit) return unexpected(too_large(limit));
  std::unique_ptr<ZSTD_DCtx, ZstdFree> ctx(ZSTD_createDCtx());
  if (!ctx) throw std::bad_alloc();
  if (const std::size_t r = ZSTD_DCtx_loadDictionary(ctx.get(), nullptr, 0); ZSTD_isError(r))
    return unexpected(zstd_failure(kDecode, r));
  if (const auto decoded = decode_at_once(ctx.get(), data, size, limit, out)) return *decoded;

  out.expect(reserve_for(data, size.at_most, limit));

  const std::size_t piece = ZSTD_DStreamInSize();
  std::uint64_t written = 0;
  std::size_t at = 0;             // input consumed
  bool frame_done = false;        // the last step completed a frame (and flushed it)
  bool output_full = false;       // the last step filled its room and may hold more back
  bool primed = false;            // the first step, made with no input
  std::size_t frame_at = 0;       // where the frame being decoded starts
  std::uint64_t frame_from = 0;   // what was written before it
  // Where a compressed block of no bytes in that frame stands: the input is
  // handed over up to it, and the frame refused once the decoder reaches it.
  std::size_t damaged_at = empty_compressed_block(data, 0).value_or(SIZE_MAX);
  while (!primed || at < data.size() || output_full) {
    if (frame_done && at < data.size()) {
      ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
      frame_done = false;
      frame_at = at;
      frame_from = written;
      damaged_at = empty_compressed_block(data, at).value_or(SIZE_MAX);
    }
    if (at == damaged_at) return unexpected(corruption());
    // Room for no more than one byte past the limit: that byte refuses the rest.
    const std::uint64_t allowed = one_past(limit) - written;
    const std::span<char> room = out.room(static_cast<std::size_t>(std::min<std::uint64_t>(allowed, SIZE_MAX)));
    ZSTD_inBuffer in{data.data() + at, primed ? std::min({piece, data.size() - at, damaged_at - at}) : 0, 0};
    ZSTD_outBuffer buffer{room.data(), room.size(), 0};
    const std::size_t r = ZSTD_decompressStream(ctx.get(), &buffer, &in);
    primed = true;
    if (ZSTD_isError(r)) return unexpected(zstd_failure(kDecode, r));
    at += in.pos;
    out.filled(buffer.pos);
    written += buffer.pos;
    if (written > limit) return unexpected(too_large(limit));
    output_full = buffer.pos == buffer.size && r != 0;
    if (r == 0) {
      frame_done = true;
      // libzstd 1.5.4's streaming decoder does not hold a frame to the size
      // its header states: a frame that decodes to another size is damaged.
      const auto header = frame_header(data, frame_at);
      if (header && !header->skippable && header->declared && written - frame_from != *header->declared)
        return unexpected(corruption());
    }
  }
  if (!frame_done) return unexpected(TransportError::zstd(kDecode, "incomplete frame"));
  return written;
}

Expected<std::string, TransportError> zstd_decompress(std::string_view data, std::uint64_t limit) {
  MappedOutput out(one_past(limit));
  QDL_TRY(length, zstd_decompress(data, out, limit));
  std::string contents;
  contents.reserve(static_cast<std::size_t>(length));
  out.hand_over([&contents](std::string_view piece) { contents.append(piece); });
  return contents;
}

std::optional<std::uint64_t> zstd_room_at_once(std::string_view data, std::uint64_t limit) {
  return room_at_once(data, content_size(data), limit);
}

}  // namespace qdl::transport
