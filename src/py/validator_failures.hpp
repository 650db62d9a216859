// Validation errors as call failures: kind and exit code from the error's
// variant, message from its display text. Defined in functions/check.cpp.
#pragma once

#include "py/failures.hpp"
#include "validate/errors.hpp"

namespace qdl::py {

CallFailure host_failure(const validate::ValidatorError& error);

}  // namespace qdl::py
