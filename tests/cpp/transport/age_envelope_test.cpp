// The passphrase envelope: round trips at the 64 KiB chunk edges, the shape of
// what is written, every malformed header refused at the step the format
// fixes, wrong passphrases and damaged, cut or extended payloads refused
// without releasing plaintext, the work-factor limit applied before any key
// derivation, and other age implementations both ways.
#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peers.hpp"
#include "crypto/crypto.hpp"
#include "transport/transport.hpp"

namespace t = qdl::transport;
using transport_test::fixture;
using transport_test::kFixturePassphrase;
using transport_test::kFixtureText;
using transport_test::sample_bytes;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A full chunk as stored: the plaintext plus its 16-byte Poly1305 tag. This is the distance from
// one chunk to the next in the payload.
constexpr std::size_t kSealedChunk = kChunk + 16;

// The default work factor 2 means scrypt with N = 4, which keeps the many seals here quick. A
// failure is recorded and an empty string returned, so a caller's own checks still run; the error
// text is built only when the expectation fails.
std::string seal(std::string_view plaintext, std::string_view passphrase = "pw", std::uint8_t log_n = 2) {
  auto envelope = t::age_encrypt(plaintext, passphrase, log_n);
  EXPECT_TRUE(envelope) << t::transport_error_text(envelope.error());
  return envelope ? *envelope : std::string();
}

// The display text of a failed opening; "" when it opened.
std::string open_failure(std::string_view envelope, std::string_view passphrase = "pw") {
  auto opened = t::age_decrypt(envelope, passphrase);
  return opened ? std::string() : t::transport_error_text(opened.error());
}

// An envelope taken apart: its four header lines (version, stanza, body, MAC)
// without their line feeds, and the binary rest (nonce and payload).
struct Parts {
  std::vector<std::string> lines;
  std::string rest;

  // Expects an envelope with one stanza whose body fits on one line, as a 32-byte body (43
  // characters) does. Splitting stops after four line feeds because the binary rest may contain
  // that byte too.
  explicit Parts(const std::string& envelope) {
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
      const std::size_t lf = envelope.find('\n', at);
      lines.push_back(envelope.substr(at, lf - at));
      at = lf + 1;
    }
    rest = envelope.substr(at);
  }
  // Puts back the line feeds the constructor removed, so an unedited envelope rebuilds byte for
  // byte, and a test can change one line and leave the rest alone.
  std::string header() const {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }
  std::string joined() const { return header() + rest; }
};

// Rounds up: 65537 bytes give (65537 + 65535) / 65536 = 2 chunks. Empty plaintext still takes one
// chunk, which holds nothing but its tag.
std::size_t chunks_of(std::size_t n) { return n == 0 ? 1 : (n + kChunk - 1) / kChunk; }

// Writes no padding, as the age header requires. Missing bytes of the last group count as zero, so
// the unused low bits are zero and the text is canonical.
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    // One byte left gives 4 / 3 + 1 = 2 characters and two give 8 / 3 + 1 = 3; three or more are
    // capped at 4. So 16 bytes become 22 characters and 32 become 43.
    const std::size_t chars = std::min<std::size_t>(4, (bytes.size() - i) * 4 / 3 + 1);
    for (std::size_t k = 0; k < chars; ++k) out += kAlphabet[(v >> (18 - 6 * k)) & 63];
  }
  return out;
}

// An envelope made step by step from the format's description with the
// crypto primitives (work factor 2, fixed keys), holding the given chunks
// under the given last-chunk flags: payloads the sealing code never writes.
std::string craft_envelope(std::string_view passphrase, const std::vector<std::pair<std::string, bool>>& chunks) {
  namespace c = qdl::crypto;
  const std::array<std::uint8_t, 16> file_key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::array<std::uint8_t, 16> salt{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  const std::array<std::uint8_t, 16> nonce{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  // The scrypt salt is this fixed label followed by the 16 random-looking bytes; the header
  // carries just those 16.
  std::string label = "age-encryption.org/v1/scrypt";
  label.append(salt.begin(), salt.end());
  std::array<std::uint8_t, 32> wrap{}, body{}, mac_key{}, payload_key{};
  // N is 4, that is 2^2, and must match the work factor 2 written into the stanza below, or the
  // reader would derive another wrap key.
  EXPECT_TRUE(c::scrypt(c::byte_view(passphrase), c::byte_view(label), 4, 8, 1, c::scrypt_memory(4, 8, 1), wrap));
  // Sealing the 16-byte file key adds a 16-byte tag, which fills the 32-byte body.
  EXPECT_TRUE(c::ChaCha20Poly1305::with_key(wrap)->seal({}, file_key, body));
  std::string out = "age-encryption.org/v1\n-> scrypt " + base64(salt) + " 2\n" + base64(body) + "\n---";
  EXPECT_TRUE(c::hkdf_sha256(file_key, {}, c::byte_view("header"), mac_key));
  // The MAC covers the header up to and including the three dashes, but not the space after them.
  // The right-hand side is computed before anything is appended, so out still ends at the dashes
  // when it is hashed.
  out += " " + base64(*c::hmac_sha256(mac_key, c::byte_view(out))) + "\n";
  out.append(nonce.begin(), nonce.end());
  // The payload key depends on the nonce as well as the file key, so the nonce has to stand in the
  // clear ahead of the chunks.
  EXPECT_TRUE(c::hkdf_sha256(file_key, nonce, c::byte_view("payload"), payload_key));
  auto aead = c::ChaCha20Poly1305::with_key(payload_key);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    c::ChaCha20Poly1305::Nonce chunk_nonce{};
    // The 12-byte chunk nonce is a big-endian counter in its first eleven bytes and the last-chunk
    // flag in the twelfth. Setting one counter byte is enough for up to 256 chunks: chunk 1 as the
    // last has bytes 10 and 11 both equal to 1.
    chunk_nonce[10] = static_cast<std::uint8_t>(i);
    chunk_nonce[11] = chunks[i].second ? 1 : 0;
    std::vector<std::uint8_t> sealed(chunks[i].first.size() + 16);
    EXPECT_TRUE(aead->seal(chunk_nonce, c::byte_view(chunks[i].first), sealed));
    out.append(sealed.begin(), sealed.end());
  }
  return out;
}

}  // namespace

// The sizes lie on and beside multiples of the chunk size, where an error in counting chunks or
// flagging the last one would appear. The empty passphrase and one with non-ASCII letters and a
// trailing tab must work like any other.
TEST(AgeEnvelope, RoundTripsAtChunkEdgesAndHasTheFormatsShape) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 2 * kChunk + 1,
                           5 * kChunk + 77}) {
    for (std::string_view passphrase : {"pw", "", "pässwörd with spaces\t"}) {
      const std::string plaintext = sample_bytes(size, static_cast<std::uint32_t>(size));
      const std::string envelope = seal(plaintext, passphrase, 3);
      const Parts parts(envelope);
      EXPECT_EQ(parts.lines[0], "age-encryption.org/v1");
      ASSERT_TRUE(parts.lines[1].starts_with("-> scrypt ")) << parts.lines[1];
      EXPECT_TRUE(parts.lines[1].ends_with(" 3"));
      // The salt takes 22 characters without padding, and the last 2 are the space and the digit
      // 3.
      EXPECT_EQ(parts.lines[1].size(), std::string("-> scrypt ").size() + 22 + 2) << "a 16-byte salt";
      EXPECT_EQ(parts.lines[2].size(), 43u) << "a 32-byte body";
      EXPECT_EQ(parts.lines[3].size(), 4u + 43u);
      // The nonce, then one 16-byte tag per chunk: an exact multiple of 64 KiB
      // ends with a full last chunk, not an empty one.
      EXPECT_EQ(parts.rest.size(), 16 + size + 16 * chunks_of(size)) << size;
      auto opened = t::age_decrypt(envelope, passphrase);
      ASSERT_TRUE(opened) << size << ": " << t::transport_error_text(opened.error());
      EXPECT_EQ(*opened, plaintext) << size;
    }
  }
}

TEST(AgeEnvelope, EachSealIsFresh) {
  // The same plaintext and passphrase are sealed twice; equal output would mean that the salt or
  // the keys were reused.
  const std::string a = seal("same bytes"), b = seal("same bytes");
  EXPECT_NE(a, b);
  EXPECT_NE(Parts(a).lines[1], Parts(b).lines[1]) << "a fresh salt";
  EXPECT_EQ(open_failure(a), "");
  EXPECT_EQ(open_failure(b), "");
}

TEST(AgeEnvelope, WorkFactorLimitsOfSealing) {
  // Both sides of the permitted range and the largest byte value. The loop variable is an int so
  // that to_string writes the number; 1, the lowest permitted factor, is tried after the loop.
  for (int log_n : {0, 21, 255}) {
    auto sealed = t::age_encrypt("x", "pw", static_cast<std::uint8_t>(log_n));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(t::transport_error_text(sealed.error()),
              "age work_factor: scrypt log_n must be 1..=20, got " + std::to_string(log_n));
  }
  EXPECT_EQ(open_failure(seal("x", "pw", 1)), "");
}

TEST(AgeEnvelope, TheLargestWorkFactorSealsAndOpens) {
  // 2^20: 1 GiB of scrypt memory each way, the bound given to scrypt.
  const std::string envelope = seal("at the limit", "pw", 20);
  EXPECT_TRUE(Parts(envelope).lines[1].ends_with(" 20"));
  EXPECT_EQ(open_failure(envelope), "");
}

TEST(AgeEnvelope, WrongPassphrase) {
  const std::string envelope = seal("secret", "right");
  // The near misses differ by a trailing space or by case, so the passphrase must be used exactly
  // as given, with no trimming or folding.
  for (std::string_view wrong : {"wrong", "", "right ", "Right"})
    EXPECT_EQ(open_failure(envelope, wrong), "age decrypt (wrong password?): Decryption failed") << wrong;
}

TEST(AgeEnvelope, AWorkFactorAboveTheLimitIsRefusedBeforeAnyKeyDerivation) {
  Parts parts(seal("x"));
  // Everything up to and including the last space, so that another factor can be put after it.
  const std::string stanza = parts.lines[1].substr(0, parts.lines[1].rfind(' ') + 1);
  // The last factor is too long for a 64-bit integer and must still be reported as excessive, not
  // as a malformed number. Changing the factor also makes the header MAC wrong, but that can be
  // checked only after a derivation, so it must not be the error seen.
  for (std::string_view factor : {"21", "22", "64", "999", "123456789012345678901234567890"}) {
    parts.lines[1] = stanza + std::string(factor);
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = open_failure(parts.joined());
    const auto took = std::chrono::steady_clock::now() - start;
    // The refusal names the work factor, not scrypt's memory bound: no derivation ran.
    EXPECT_TRUE(failure.starts_with("age decrypt (wrong password?): Excessive work parameter for passphrase.\n"))
        << failure;
    // 2^21 alone would take seconds and 2 GiB.
    EXPECT_LT(took, std::chrono::milliseconds(250)) << factor;
  }
}

TEST(AgeEnvelope, MalformedHeadersAreRefusedAtOpening) {
  const Parts good(seal("payload"));
  const std::string& stanza = good.lines[1];
  const std::string& body = good.lines[2];
  const std::string& mac = good.lines[3];
  // Lets a case change the stanza line alone and keep everything after it intact.
  const std::string tail = "\n" + body + "\n" + mac + "\n" + good.rest;  // after the stanza line
  const std::string v1 = "age-encryption.org/v1\n";
  // The same text with the lowest unused bit of its last character set: not canonical.
  auto bump_last = [](std::string s) {
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    s.back() = alphabet[alphabet.find(s.back()) ^ 1];
    return s;
  };
  const std::string kInvalid = "age open: Header is invalid";
  // Expected when the input ends before the header or nonce is complete; kInvalid is for bytes
  // that already break the format. The prefix with its slash is 19 bytes long, so 18 correct bytes
  // are merely short, while 19 wrong ones are invalid.
  const std::string kShort = "age open: failed to fill whole buffer";
  // Each case breaks one rule and leaves the rest of the envelope good. A body line of 64
  // characters is full and promises another line, so the body must end with a shorter one; 64
  // characters followed by the MAC are therefore refused.
  const struct {
    const char* what;
    std::string envelope;
    std::string want;
  } cases[] = {
      {"empty", "", kShort},
      {"18 bytes", "age-encryption.org", kShort},
      {"19 bytes of something else", "19 bytes, not age!!", kInvalid},
      {"random bytes", sample_bytes(4000, 5), kInvalid},
      {"ASCII armour", fixture("age_cli_armored.age"), kInvalid},
      {"no line feed after the version", "age-encryption.org/v1", kShort},
      {"another version", "age-encryption.org/v2\n" + good.rest,
       "age open: unsupported age format version (only v1 is read)"},
      {"CR LF line ends", "age-encryption.org/v1\r\n" + stanza + tail, kInvalid},
      {"empty version", "age-encryption.org/\n", kInvalid},
      {"no stanza", v1 + mac + "\n" + good.rest, kInvalid},
      {"an unknown line", v1 + "garbage\n" + stanza + tail, kInvalid},
      {"arrow without space", v1 + "->" + stanza.substr(3) + tail, kInvalid},
      {"arrow without arguments", v1 + "-> \n" + body + "\n" + mac + "\n", kInvalid},
      {"two spaces between arguments", v1 + "-> scrypt  " + stanza.substr(10) + tail, kInvalid},
      {"a trailing space", v1 + stanza + " " + tail, kInvalid},
      {"a tab in an argument", v1 + "-> scr\tpt" + stanza.substr(9) + tail, kInvalid},
      {"a byte above ASCII in an argument", v1 + "-> scr\xC3\xA9pt" + stanza.substr(9) + tail, kInvalid},
      {"body with padding", v1 + stanza + "\n" + body + "=\n" + mac + "\n" + good.rest, kInvalid},
      {"body not canonical", v1 + stanza + "\n" + bump_last(body) + "\n" + mac + "\n" + good.rest, kInvalid},
      {"body line of 65", v1 + stanza + "\n" + std::string(65, 'A') + "\n" + mac + "\n" + good.rest, kInvalid},
      {"a full body line without a final short one",
       v1 + stanza + "\n" + std::string(64, 'A') + "\n" + mac + "\n" + good.rest, kInvalid},
      {"body of 1 modulo 4", v1 + stanza + "\n" + body.substr(0, 41) + "\n" + mac + "\n" + good.rest, kInvalid},
      {"MAC line alone", v1 + stanza + "\n" + body + "\n---\n" + good.rest, kInvalid},
      {"MAC without its space", v1 + stanza + "\n" + body + "\n---" + mac.substr(4) + "A\n" + good.rest, kInvalid},
      {"MAC too short", v1 + stanza + "\n" + body + "\n" + mac.substr(0, mac.size() - 1) + "\n" + good.rest,
       kInvalid},
      {"MAC padded", v1 + stanza + "\n" + body + "\n" + mac + "=\n" + good.rest, kInvalid},
      {"MAC not canonical", v1 + stanza + "\n" + body + "\n" + bump_last(mac) + "\n" + good.rest, kInvalid},
      {"cut inside the stanza line", v1 + stanza.substr(0, 12), kShort},
      {"cut inside the body", v1 + stanza + "\n" + body.substr(0, 10), kShort},
      {"cut inside the MAC line", v1 + stanza + "\n" + body + "\n" + mac.substr(0, 20), kShort},
      {"cut inside the nonce", good.header() + good.rest.substr(0, 15), kShort},
      {"a scrypt stanza beside another", v1 + "-> X25519 abc\n\n" + stanza + tail, kInvalid},
      {"two scrypt stanzas", v1 + stanza + "\n" + body + "\n" + stanza + tail, kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(open_failure(c.envelope), c.want) << c.what;
}

// These stanzas are sound as header lines but wrong for scrypt, so they pass the opening step and
// fail in the decrypt step, as the different message prefix shows.
TEST(AgeEnvelope, MalformedScryptStanzasAreRefusedBeforeDerivation) {
  const Parts good(seal("payload"));
  const std::string& line = good.lines[1];
  // The text before the salt is 10 characters long, and the 16-byte salt takes the next 22.
  const std::string salt = line.substr(10, 22);
  const std::string kInvalid = "age decrypt (wrong password?): Header is invalid";
  // The body is varied as well as the stanza: 41 characters plus an A make 42, which decode to 31
  // bytes, and 43 plus an A make 44, which decode to 33. Both are canonical, so the length alone
  // is at fault.
  const struct {
    const char* what;
    std::string stanza;
    std::string body;
  } cases[] = {
      {"two arguments", "-> scrypt " + salt, good.lines[2]},
      {"four arguments", line + " extra", good.lines[2]},
      {"salt of 15 bytes", "-> scrypt " + salt.substr(0, 20) + " 2", good.lines[2]},
      {"salt not base64", "-> scrypt " + salt.substr(0, 21) + "* 2", good.lines[2]},
      {"salt padded", "-> scrypt " + salt + "== 2", good.lines[2]},
      {"work factor with a leading zero", "-> scrypt " + salt + " 02", good.lines[2]},
      {"work factor zero", "-> scrypt " + salt + " 0", good.lines[2]},
      {"work factor with a sign", "-> scrypt " + salt + " +2", good.lines[2]},
      {"work factor not a number", "-> scrypt " + salt + " 2x", good.lines[2]},
      {"body of 31 bytes", line, good.lines[2].substr(0, 41) + "A"},
      {"body of 33 bytes", line, good.lines[2] + "A"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one change does not carry over into the next.
    Parts parts = good;
    parts.lines[1] = c.stanza;
    parts.lines[2] = c.body;
    EXPECT_EQ(open_failure(parts.joined()), kInvalid) << c.what;
  }
}

// An envelope without a scrypt stanza gets its own error code, so a caller can tell that no
// passphrase would open it. The second envelope borrows its MAC from another header, so the kind
// of recipient has to be decided before the MAC is checked.
TEST(AgeEnvelope, EnvelopesForKeyRecipientsAreNotForAPassphrase) {
  const Parts good(seal("payload"));
  for (const std::string& envelope :
       {fixture("age_cli_x25519.age"), "age-encryption.org/v1\n-> X25519 abc\n\n-> ssh-ed25519 x y\n" +
                                           good.lines[2] + "\n" + good.lines[3] + "\n" + good.rest}) {
    auto opened = t::age_decrypt(envelope, "pw");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, t::TransportErrc::KeyRecipient);
    EXPECT_EQ(t::transport_error_text(opened.error()), "file is encrypted to a key recipient, not a passphrase");
  }
}

TEST(AgeEnvelope, DamagedCutOrExtendedEnvelopesAreRefused) {
  // Three chunks: two full, one short.
  const std::string plaintext = sample_bytes(2 * kChunk + 1000, 21);
  const std::string envelope = seal(plaintext);
  // The first chunk begins after the header and the 16-byte nonce, so payload - 1 below is the
  // last byte of the nonce.
  const std::size_t payload = Parts(envelope).header().size() + 16;  // first chunk
  const std::string mac_line_start = "--- ";
  // Adds 1 to step over the line feed that find matched and 4 for the dashes and space, which
  // lands on the first character of the MAC.
  const std::size_t mac_at = envelope.find("\n--- ") + 1 + mac_line_start.size();
  auto flipped = [&](std::size_t at) {
    std::string e = envelope;
    e[at] ^= 0x01;
    return e;
  };
  auto with_mac_char = [&](char c) {
    std::string e = envelope;
    // If the character is already the one asked for, B is used, so the envelope really changes.
    e[mac_at] = e[mac_at] == c ? 'B' : c;  // a leading MAC character: any letter is canonical
    return e;
  };
  const std::string kRead = "age read: ";
  // Errors name the chunk by its index from zero. A changed nonce shows up at chunk 0 because the
  // payload key is derived from it, and swapped chunks fail there because the index is part of the
  // chunk nonce. A cut exactly between chunks leaves valid chunks without a last one, which is
  // reported as truncation, as is a remainder too short to hold a tag.
  const struct {
    const char* what;
    std::string envelope;
    std::string want;
  } cases[] = {
      {"header MAC changed", with_mac_char('A'), "age decrypt (wrong password?): Header MAC is invalid"},
      {"nonce", flipped(payload - 1), kRead + "payload chunk 0 failed authentication"},
      {"first chunk, first byte", flipped(payload), kRead + "payload chunk 0 failed authentication"},
      {"first chunk, its tag", flipped(payload + kSealedChunk - 1), kRead + "payload chunk 0 failed authentication"},
      {"second chunk", flipped(payload + kSealedChunk + 500), kRead + "payload chunk 1 failed authentication"},
      {"last chunk", flipped(envelope.size() - 100), kRead + "payload chunk 2 failed authentication"},
      {"last byte", flipped(envelope.size() - 1), kRead + "payload chunk 2 failed authentication"},
      {"chunks swapped",
       envelope.substr(0, payload) + envelope.substr(payload + kSealedChunk, kSealedChunk) +
           envelope.substr(payload, kSealedChunk) + envelope.substr(payload + 2 * kSealedChunk),
       kRead + "payload chunk 0 failed authentication"},
      {"last byte cut", envelope.substr(0, envelope.size() - 1), kRead + "payload chunk 2 failed authentication"},
      {"last chunk cut off whole", envelope.substr(0, payload + 2 * kSealedChunk), kRead + "age file is truncated"},
      {"all chunks cut off", envelope.substr(0, payload), kRead + "age file is truncated"},
      {"cut inside the last tag", envelope.substr(0, payload + 2 * kSealedChunk + 10),
       kRead + "age file is truncated"},
      {"one byte appended", envelope + "x", kRead + "payload chunk 2 failed authentication"},
  };
  for (const auto& c : cases) {
    // Uses the result itself and not open_failure, so that a damaged envelope that opens stops the
    // test before error() is read.
    auto opened = t::age_decrypt(c.envelope, "pw");
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(t::transport_error_text(opened.error()), c.want) << c.what;
  }
}

TEST(AgeEnvelope, AFullLastChunkIsCheckedForItsFlag) {
  // Exactly two chunks: cutting the last one off leaves a full chunk flagged
  // not-last, which must not pass as a shorter plaintext; a full last chunk
  // followed by more data is caught the other way round.
  const std::string envelope = seal(sample_bytes(2 * kChunk, 22));
  const std::size_t payload = Parts(envelope).header().size() + 16;
  EXPECT_EQ(open_failure(envelope.substr(0, payload + kSealedChunk)), "age read: age file is truncated");
  // The copy of chunk 0 comes after a chunk already sealed as the last. That chunk still
  // authenticates, so only the check for remaining data can catch this.
  EXPECT_EQ(open_failure(envelope + envelope.substr(payload, kSealedChunk)),
            "age read: data follows the last chunk of the payload");
}

TEST(AgeEnvelope, EnvelopesBuiltIndependentlyFromTheFormat) {
  const std::string full(kChunk, 'f');
  // Built as our sealing builds them: they open.
  EXPECT_EQ(open_failure(craft_envelope("pw", {{"", true}})), "");
  // Opening chunks sealed by this separate construction ties the reader to the format; a mistake
  // shared by our own sealing and opening would pass a round trip.
  auto two = t::age_decrypt(craft_envelope("pw", {{full, false}, {"tail", true}}), "pw");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, full + "tail");
  // An empty last chunk is allowed only for an empty plaintext.
  EXPECT_EQ(open_failure(craft_envelope("pw", {{full, false}, {"", true}})),
            "age read: the last chunk of the payload is empty");
  // No chunk flagged last.
  EXPECT_EQ(open_failure(craft_envelope("pw", {{full, false}})), "age read: age file is truncated");
  // A chunk shorter than 64 KiB can be nothing but the last, so it is opened with the last flag
  // and fails to authenticate. The full chunk in the case before opens as not-last, and the input
  // then ends too early.
  EXPECT_EQ(open_failure(craft_envelope("pw", {{"short", false}})), "age read: payload chunk 0 failed authentication");
}

TEST(AgeEnvelope, OpensEnvelopesOfOtherImplementations) {
  // A zstd frame locked by the age CLI (work factor 18) and by pyrage (19).
  for (const char* name : {"age_cli_lock.age", "pyrage_lock.age"}) {
    // The plaintext inside these fixtures is a compressed frame, so the text can be compared only
    // after a further zstd step.
    auto frame = t::age_decrypt(fixture(name), kFixturePassphrase);
    ASSERT_TRUE(frame) << name << ": " << t::transport_error_text(frame.error());
    auto text = t::zstd_decompress(*frame);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kFixtureText) << name;
    EXPECT_EQ(open_failure(fixture(name), "not the passphrase"), "age decrypt (wrong password?): Decryption failed");
  }
}

TEST(AgeEnvelope, OtherImplementationsOpenOursAndWeOpenTheirs) {
  transport_test::ScratchDir dir;
  // Spaces, a comma and single quotes test that the passphrase reaches the other program unchanged
  // through quoted.
  const std::string passphrase = "a passphrase, with 'quotes'";
  for (const char* peer : {"age-cli", "pyrage"}) {
    // One byte, a full chunk, one byte past it and a longer payload, so both programs must agree
    // on where chunks end and which is the last.
    for (std::size_t size : {std::size_t{1}, kChunk, kChunk + 1, 3 * kChunk + 5}) {
      const std::string plaintext = sample_bytes(size, 31);
      // Work factor 10 keeps the scrypt step short, as it is repeated for each size and each
      // program.
      transport_test::write_file(dir.file("ours.age"), seal(plaintext, passphrase, 10));
      QDL_RUN_PEER(std::string("open ") + peer + " " + dir.file("ours.age") + " " + dir.file("back") + " " +
                   transport_test::quoted(passphrase));
      EXPECT_EQ(transport_test::read_file(dir.file("back")), plaintext) << peer << " " << size;
    }
    // Theirs: one multi-chunk plaintext (each costs a derivation at their own work factor).
    const std::string plaintext = sample_bytes(2 * kChunk + 3, 32);
    transport_test::write_file(dir.file("plain"), plaintext);
    QDL_RUN_PEER(std::string("seal ") + peer + " " + dir.file("plain") + " " + dir.file("theirs.age") + " " +
                 transport_test::quoted(passphrase));
    // The work factor here is the other program's choice, so it must also lie within the limit
    // that age_decrypt accepts.
    auto opened = t::age_decrypt(transport_test::read_file(dir.file("theirs.age")), passphrase);
    ASSERT_TRUE(opened) << peer << ": " << t::transport_error_text(opened.error());
    EXPECT_EQ(*opened, plaintext) << peer;
  }
}
