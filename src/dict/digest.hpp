// The dictionary subsystem's digest (the custom-dictionary content digest) uses
// the shared SHA-256.
#pragma once

#include "crypto/crypto.hpp"

namespace qdl::dict {

using crypto::hex_digits;
using crypto::Sha256;

}  // namespace qdl::dict
