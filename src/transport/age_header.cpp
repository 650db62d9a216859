// The age v1 header: canonical unpadded base64, and the header read line by
// line. The grammar:
//
//   header   = "age-encryption.org/v1" LF 1*stanza "--- " 43base64char LF
//   stanza   = "-> " argument *(SP argument) LF *(64base64char LF) *63base64char LF
//   argument = 1*VCHAR
//
// Every base64 text must be the canonical encoding of its bytes.
#include <array>
#include <cstring>

#include "transport/age_format.hpp"

namespace qdl::transport::detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet, or 64 for a byte outside it.
struct Sextets {
  std::array<std::uint8_t, 256> value{};
  constexpr Sextets() {
    for (auto& v : value) v = 64;
    for (std::uint8_t i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
};
constexpr Sextets kSextets;

std::uint8_t sextet(char c) { return kSextets.value[static_cast<unsigned char>(c)]; }

bool all_base64(std::string_view text) {
  for (char c : text)
    if (sextet(c) == 64) return false;
  return true;
}

bool is_vchar(char c) { return c >= 0x21 && c <= 0x7E; }

constexpr std::string_view kMagic = "age-encryption.org/";
constexpr std::string_view kOpen = "open";
constexpr std::size_t kBodyLine = 64;
constexpr std::size_t kMacChars = 43;  // 32 bytes

TransportError invalid() { return TransportError::age(kOpen, "Header is invalid"); }
TransportError short_input() { return TransportError::age(kOpen, "failed to fill whole buffer"); }

// The line starting at `at` without its LF, moving `at` past the LF; nothing
// when the input ends before the LF.
std::optional<std::string_view> next_line(std::string_view file, std::size_t& at) {
  const void* lf = std::memchr(file.data() + at, '\n', file.size() - at);
  if (!lf) return std::nullopt;
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - file.data());
  const std::string_view line = file.substr(at, end - at);
  at = end + 1;
  return line;
}

// The arguments of "-> a b c", each 1*VCHAR, separated by single spaces.
std::optional<std::vector<std::string_view>> stanza_args(std::string_view rest) {
  std::vector<std::string_view> args;
  for (;;) {
    const std::size_t space = rest.find(' ');
    const std::string_view arg = rest.substr(0, space);
    if (arg.empty()) return std::nullopt;
    for (char c : arg)
      if (!is_vchar(c)) return std::nullopt;
    args.push_back(arg);
    if (space == std::string_view::npos) return args;
    rest.remove_prefix(space + 1);
  }
}

}  // namespace

void base64_append(std::string& out, crypto::ByteView bytes) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    out.append(quad, 4);
  }
  if (const std::size_t left = bytes.size() - i; left != 0) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (left == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::uint8_t v = sextet(c);
    if (v == 64) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Canonical: the bits left over after the last whole byte are zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Expected<Header, TransportError> parse_header(std::string_view file) {
  if (file.size() < kMagic.size()) return unexpected(short_input());
  if (file.substr(0, kMagic.size()) != kMagic) return unexpected(invalid());
  std::size_t at = 0;
  const auto version_line = next_line(file, at);
  if (!version_line) return unexpected(short_input());
  const std::string_view version = version_line->substr(kMagic.size());
  if (version != "v1") {
    if (version.empty()) return unexpected(invalid());
    for (char c : version)
      if (!is_vchar(c)) return unexpected(invalid());
    return unexpected(TransportError::age(kOpen, "unsupported age format version (only v1 is read)"));
  }

  Header header;
  for (;;) {
    const std::size_t line_at = at;
    const auto line = next_line(file, at);
    if (!line) return unexpected(short_input());
    if (line->starts_with("---")) {
      // The MAC line ends the header; it needs at least one stanza before it.
      if (header.stanzas.empty() || line->size() != 4 + kMacChars || (*line)[3] != ' ') return unexpected(invalid());
      const auto mac = base64_decode(line->substr(4));
      if (!mac || mac->size() != kMacSize) return unexpected(invalid());
      std::memcpy(header.mac.data(), mac->data(), kMacSize);
      header.mac_input = file.substr(0, line_at + 3);
      header.payload_at = at;
      return header;
    }
    if (!line->starts_with("-> ")) return unexpected(invalid());
    auto args = stanza_args(line->substr(3));
    if (!args) return unexpected(invalid());
    // The body: full lines of 64 characters, ended by one shorter line (maybe empty).
    std::string body_text;
    for (;;) {
      const auto body_line = next_line(file, at);
      if (!body_line) return unexpected(short_input());
      if (body_line->size() > kBodyLine || !all_base64(*body_line)) return unexpected(invalid());
      body_text += *body_line;
      if (body_line->size() < kBodyLine) break;
    }
    auto body = base64_decode(body_text);
    if (!body) return unexpected(invalid());
    header.stanzas.push_back(Stanza{std::move(*args), std::move(*body)});
  }
}

std::string header_without_mac(const std::vector<std::string>& args, crypto::ByteView body) {
  std::string out(kVersionLine);
  out += "->";
  for (const std::string& arg : args) {
    out += ' ';
    out += arg;
  }
  out += '\n';
  std::string text;
  base64_append(text, body);
  for (std::size_t i = 0; i < text.size(); i += kBodyLine) {
    out.append(text, i, kBodyLine);
    out += '\n';
  }
  if (text.size() % kBodyLine == 0) out += '\n';  // the body ends with a short line, here an empty one
  out += "---";
  return out;
}

}  // namespace qdl::transport::detail
