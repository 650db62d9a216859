// The dictionary subsystem's digests (the custom-dictionary content digest and
// the row content hash) use the shared SHA-256.
#pragma once

#include "crypto/crypto.hpp"

namespace qdl::dict {

using crypto::hex_digits;
using crypto::Sha256;

}  // namespace qdl::dict
