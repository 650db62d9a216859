// Internal invariant failures. A Fault is a bug, never bad input: the binding
// layer's guard turns it into the panic exception so it never crosses into C.
#pragma once

#include <stdexcept>
#include <string>

namespace qdl {

class Fault : public std::runtime_error {
 public:
  explicit Fault(std::string message) : std::runtime_error(std::move(message)) {}
};

[[noreturn]] [[gnu::noinline]] void fault(std::string message);

}  // namespace qdl

#define QDL_ASSERT(cond)                                                   \
  do {                                                                     \
    if (!(cond)) ::qdl::fault("assertion failed: " #cond);                 \
  } while (0)
