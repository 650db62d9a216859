// SHA-256: known digests, and the accelerated path against OpenSSL on every
// length around the padding edges (one block holds at most 55 message bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"

using qdl::crypto::Digest;
using qdl::crypto::hex_digits;
using qdl::crypto::sha256;

namespace {

// Bytes that differ at every position and in every block.
std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

}  // namespace

TEST(Sha256, KnownDigests) {
  const struct {
    std::string message;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_digits(sha256(c.message)), c.hex) << c.message.size();
    EXPECT_EQ(hex_digits(qdl::crypto::detail::sha256_portable(c.message)), c.hex) << c.message.size();
  }
}

TEST(Sha256, MatchesOpenSslOnEveryLength) {
  if (!qdl::crypto::detail::sha256_accelerated()) GTEST_SKIP() << "no SHA instructions: sha256 is OpenSSL's";
  // Every length from 0 to 300 covers 55/56 (one or two padding blocks),
  // 63/64, 119/120 and 127/128; a few long ones cover many full blocks.
  for (std::size_t n = 0; n <= 300; ++n) {
    for (std::uint32_t seed : {1u, 2u}) {
      const std::string m = pattern(n, seed + std::uint32_t(n));
      ASSERT_EQ(sha256(m), qdl::crypto::detail::sha256_portable(m)) << "length " << n;
    }
  }
  for (std::size_t n : {1023u, 4096u, 65537u}) {
    const std::string m = pattern(n, 7);
    ASSERT_EQ(sha256(m), qdl::crypto::detail::sha256_portable(m)) << "length " << n;
  }
  // A message that does not start on an aligned address.
  const std::string base = pattern(200, 9);
  for (std::size_t skip = 1; skip < 16; ++skip) {
    const std::string_view m = std::string_view(base).substr(skip, 120);
    ASSERT_EQ(sha256(m), qdl::crypto::detail::sha256_portable(m)) << "offset " << skip;
  }
}

TEST(Sha256, EachMatchesOneByOne) {
  // Mixed lengths put one-, two- and many-block messages side by side in one
  // batch; counts around sixteen leave lanes idle in the last batch.
  std::vector<std::string> store;
  for (std::size_t i = 0; i < 120; ++i) store.push_back(pattern((i * 37) % 190 + (i % 7 == 0 ? 300 : 0), 11 + i));
  for (std::size_t count : {0u, 1u, 3u, 4u, 15u, 16u, 17u, 33u, 120u}) {
    std::vector<std::string_view> messages(store.begin(), store.begin() + std::ptrdiff_t(count));
    std::vector<Digest> got(count);
    qdl::crypto::sha256_each(messages, got.data());
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_EQ(got[i], qdl::crypto::detail::sha256_portable(messages[i])) << count << " messages, #" << i;
  }
  // Equal lengths at the padding edges, every lane busy.
  for (std::size_t n : {0u, 55u, 56u, 63u, 64u, 119u, 120u, 128u}) {
    std::vector<std::string> same;
    for (std::uint32_t k = 0; k < 16; ++k) same.push_back(pattern(n, 100 + k));
    std::vector<std::string_view> messages(same.begin(), same.end());
    std::vector<Digest> got(messages.size());
    qdl::crypto::sha256_each(messages, got.data());
    for (std::size_t i = 0; i < messages.size(); ++i)
      ASSERT_EQ(got[i], qdl::crypto::detail::sha256_portable(messages[i])) << "length " << n << ", #" << i;
  }
}

TEST(Sha256, MessageBatchIsReusedAfterClear) {
  // A caller may reuse one batch for every chunk of messages: the bytes of a
  // cleared batch's longer messages lie where the next, shorter ones end,
  // and must not leak into their padding.
  qdl::crypto::MessageBatch batch;
  std::vector<std::string> first, second;
  for (std::uint32_t i = 0; i < 20; ++i) {
    first.push_back(pattern(100 + i, i));
    second.push_back(pattern(i % 3 == 0 ? 0 : 40 + i, 50 + i));
  }
  for (const auto* round : {&first, &second}) {
    batch.clear();
    for (const std::string& m : *round) {
      std::uint8_t* at = batch.add(m.size());
      std::copy(m.begin(), m.end(), at);
    }
    ASSERT_EQ(batch.size(), round->size());
    std::vector<Digest> got(round->size());
    batch.digests(got.data());
    for (std::size_t i = 0; i < round->size(); ++i)
      ASSERT_EQ(got[i], qdl::crypto::detail::sha256_portable((*round)[i])) << i;
  }
}

TEST(Sha256, OpenLetsAWriterPassTheMessageEnd) {
  // A writer that copies in wide moves leaves up to 32 bytes of its own past
  // the message before seal(): the padding replaces them.
  qdl::crypto::MessageBatch batch;
  std::vector<std::string> messages;
  for (std::size_t n = 0; n < 200; ++n) {
    messages.push_back(pattern(n, static_cast<std::uint32_t>(n)));
    std::uint8_t* at = batch.open(n);
    const std::string wide = messages.back() + std::string(32, '\xA5');
    std::copy(wide.begin(), wide.end(), at);
    batch.seal();
  }
  std::vector<Digest> got(batch.size());
  batch.digests(got.data());
  for (std::size_t n = 0; n < messages.size(); ++n) EXPECT_EQ(got[n], sha256(messages[n])) << n;
}

TEST(Sha256, UuidTextsMatchEachDigest) {
  // Batches of every size up to three full sets of lanes and a part, each
  // mixing messages of one, two and three blocks: the text of message i is
  // the UUID text of its digest, and nothing is written past the slack
  // after the last.
  for (std::size_t n = 0; n <= 50; ++n) {
    qdl::crypto::MessageBatch batch;
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < n; ++i) {
      messages.push_back(pattern((i * 37 + n) % 150, static_cast<std::uint32_t>(i + 1000 * n)));
      std::uint8_t* at = batch.add(messages.back().size());
      std::copy(messages.back().begin(), messages.back().end(), at);
    }
    constexpr std::size_t kSlack = qdl::crypto::MessageBatch::kTextSlack;
    std::string got(36 * n + kSlack + 64, '#');
    batch.uuid_texts(got.data());
    for (std::size_t i = 0; i < n; ++i) {
      char expected[36];
      qdl::crypto::uuid_text_of_digest(qdl::crypto::detail::sha256_portable(messages[i]), expected);
      ASSERT_EQ(got.substr(36 * i, 36), std::string(expected, 36)) << "batch " << n << ", #" << i;
    }
    EXPECT_EQ(got.substr(36 * n + kSlack), std::string(64, '#')) << "batch " << n;
  }
}

TEST(Sha256, SharedLeadingBlocksAreHashedOnceInEveryWay) {
  // Runs of messages that begin with their head's first blocks (one, two or
  // three of them; heads and followers of one to five blocks), runs of one
  // message, messages that share nothing between them, and batches whose
  // runs straddle the parts of sixteen the lanes take: every way the
  // processor has gives each message its own digest, as the batch's digests
  // do.
  using qdl::crypto::detail::BatchPath;
  for (std::size_t variant = 0; variant < 6; ++variant) {
    qdl::crypto::MessageBatch batch;
    std::vector<std::string> messages;
    std::size_t blocks = 0;  // what the batch compresses: every block once, shared ones once a run
    auto blocks_of = [](std::size_t size) { return (size + 9 + 63) / 64; };
    std::uint32_t seed = 7000 * static_cast<std::uint32_t>(variant);
    while (messages.size() < 20 + 9 * variant) {
      const std::size_t head = messages.size();
      const std::uint32_t shared = 1 + (seed % 3);
      const std::size_t followers = (seed / 3) % 7;
      const std::string lead = pattern(64 * shared, ++seed);
      for (std::size_t f = 0; f <= followers; ++f) {
        // 0 to 200 bytes after the shared blocks: one to four more blocks with the padding.
        ++seed;
        messages.push_back(lead + pattern((seed * 31 + f * 57) % 201, seed));
        std::uint8_t* at = batch.add(messages.back().size());
        std::copy(messages.back().begin(), messages.back().end(), at);
        if (f != 0) batch.shares_blocks_with(head, shared);
        blocks += blocks_of(messages.back().size()) - (f != 0 ? shared : 0);
      }
      if (seed % 4 == 0) {  // a message of its own
        ++seed;
        messages.push_back(pattern(seed % 150, seed));
        std::uint8_t* at = batch.add(messages.back().size());
        std::copy(messages.back().begin(), messages.back().end(), at);
        blocks += blocks_of(messages.back().size());
      }
    }
    const std::size_t n = messages.size();
    std::string expected;
    for (const std::string& m : messages) {
      char text[36];
      qdl::crypto::uuid_text_of_digest(qdl::crypto::detail::sha256_portable(m), text);
      expected.append(text, 36);
    }
    for (BatchPath path : {BatchPath::Lanes, BatchPath::ShaInstructions, BatchPath::OpenSsl}) {
      if (!qdl::crypto::detail::batch_path_available(path)) continue;
      std::string got(36 * n + qdl::crypto::MessageBatch::kTextSlack, '#');
      qdl::crypto::detail::uuid_texts_by(batch, path, got.data());
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(got.substr(36 * i, 36), expected.substr(36 * i, 36))
            << "variant " << variant << ", way " << int(path) << ", #" << i;
      EXPECT_EQ(batch.blocks_hashed(), blocks) << "variant " << variant << ", way " << int(path);
    }
    std::vector<Digest> digests(n);
    batch.digests(digests.data());
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(digests[i], qdl::crypto::detail::sha256_portable(messages[i])) << "variant " << variant << ", #" << i;
  }
}
