// The certificate value: lookups, the views the module surface shows, and the
// digest of certified bytes.
#include <unordered_map>

#include "cert/cert.hpp"
#include "crypto/crypto.hpp"

namespace qdl::cert {

// A linear search that gives the first match, or null when there is none. The pointer goes into
// `groups` and is good only until that vector changes.
const GroupSpans* Sidecar::find_group(std::string_view code) const {
  for (const GroupSpans& g : groups)
    if (g.code == code) return &g;
  return nullptr;
}

std::vector<IndexEntry> index_in_order(const Sidecar& sidecar) {
  // A hash lookup: a certificate read from JSON may list any number of codes.
  std::unordered_map<std::string_view, const GroupSpans*> by_code;
  by_code.reserve(sidecar.groups.size());
  // `emplace` keeps the first group of a repeated code, the same one `find_group` would return.
  for (const GroupSpans& g : sidecar.groups) by_code.emplace(g.code, &g);
  std::vector<IndexEntry> out;
  out.reserve(sidecar.order.size());
  for (const std::string& code : sidecar.order) {
    auto it = by_code.find(code);
    // A code in `order` without a group is passed over, so the result can be shorter than `order`.
    if (it != by_code.end()) out.push_back({it->second->code, it->second->spans});
  }
  return out;
}

std::string sidecar_repr(const Sidecar& s) {
  const ValidationStamp& v = s.validation;
  return "<Sidecar v" + std::to_string(s.version) + " " + std::to_string(s.order.size()) + " groups " +
         std::to_string(s.file.size) + " bytes edition=" + v.edition.name + " by " + v.validator + " engine " +
         v.engine + ">";
}

std::string sha256_hex(std::string_view bytes) { return crypto::hex_digits(crypto::sha256(bytes)); }

const std::string& BytesDigest::hex() {
  // Hashed on the first request only; later calls return the stored text.
  if (!hex_) hex_ = sha256_hex(bytes_);
  return *hex_;
}

bool certifies_bytes(const Sidecar& sidecar, BytesDigest& bytes) {
  // The cheap comparisons come first, so bytes of the wrong size are never hashed. Passing one
  // `BytesDigest` against several certificates hashes the bytes at most once.
  return sidecar.version == kFormatVersion && sidecar.file.size == bytes.size() &&
         sidecar.file.sha256 == bytes.hex();
}

bool certifies_bytes(const Sidecar& sidecar, std::string_view bytes) {
  BytesDigest digest(bytes);
  return certifies_bytes(sidecar, digest);
}

}  // namespace qdl::cert
