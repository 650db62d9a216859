// libFuzzer target: the readers of the transport engine — zstd decoding, the
// age header parser and the chunked payload opener (under a fixed key, so no
// key derivation runs). A crash, a sanitizer report or a hang is a bug; so is
//   - decoded zstd content that does not survive compressing and decoding again;
//   - zstd content that decodes otherwise in rooms of a few bytes (the string
//     form decodes at once into one room where the headers bound the output,
//     rooms never do), or that is refused under a limit of its own size, or
//     not refused one byte below it;
//   - a header accepted with no stanza, a stanza without arguments, a MAC
//     input that is not the start of the input ending in "---", or a payload
//     offset past the input;
//   - an opened payload that does not seal back, under the same key, to
//     exactly the bytes it was opened from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "transport/age_format.hpp"
#include "transport/transport.hpp"

namespace {

using namespace qdl;

void check(bool ok) {
  if (!ok) std::abort();
}

// Gathers what it is given in rooms of at most seven bytes.
struct SmallRooms : transport::Output {
  std::string bytes;
  std::size_t room_at = 0;
  std::span<char> room(std::size_t most) override {
    room_at = bytes.size();
    bytes.resize(room_at + std::min<std::size_t>(most, 7));
    return {bytes.data() + room_at, bytes.size() - room_at};
  }
  void filled(std::size_t n) override { bytes.resize(room_at + n); }
};

// Decoding output grows up to 32768 times the input (one RLE block of 128 KiB
// per 4 bytes), and a room for the whole output up to about 43,000 times (a
// compressed block's header of 3 bytes bounds it by 128 KiB): only short
// inputs go through it, to stay within memory.
constexpr std::size_t kZstdInputLimit = 4096;

constexpr std::uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (size <= kZstdInputLimit) {
    if (auto content = transport::zstd_decompress(input)) {
      auto frame = transport::zstd_compress(*content, 1);
      check(frame.has_value());
      auto again = transport::zstd_decompress(*frame);
      check(again.has_value() && *again == *content);
      SmallRooms small;
      auto streamed = transport::zstd_decompress(input, small, kMaxReadBytes);
      check(streamed.has_value() && *streamed == content->size() && small.bytes == *content);
      auto at_limit = transport::zstd_decompress(input, content->size());
      check(at_limit.has_value() && *at_limit == *content);
      if (!content->empty()) {
        auto below = transport::zstd_decompress(input, content->size() - 1);
        check(!below.has_value() && below.error().message == too_large_text(content->size() - 1));
      }
    }
  }

  if (auto header = transport::detail::parse_header(input)) {
    check(!header->stanzas.empty());
    for (const auto& stanza : header->stanzas) check(!stanza.args.empty());
    check(header->mac_input.size() >= 3 && header->mac_input.ends_with("---"));
    check(input.starts_with(header->mac_input));
    check(header->payload_at <= size);
  }

  const std::span<const std::uint8_t, 32> key(kKey);
  std::string opened;
  if (transport::detail::open_payload(key, input, opened)) {
    std::string sealed;
    check(transport::detail::seal_payload(key, opened, sealed).has_value());
    check(sealed == input);
  } else {
    check(opened.empty());
  }
  // Any plaintext (here up to 70,000 bytes: two chunks): sealing then opening restores it.
  const std::string_view plain = input.substr(0, 70000);
  std::string sealed, back;
  check(transport::detail::seal_payload(key, plain, sealed).has_value());
  check(transport::detail::open_payload(key, sealed, back).has_value() && back == plain);
  return 0;
}
