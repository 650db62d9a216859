// The `Reading` handle made by parse_arrow.
#pragma once

#include "py/bind/python.hpp"
#include "text/model.hpp"

namespace qdl::py {

// A new Reading that owns the parse. Returns a new reference, or nullptr with
// an exception set. Builds the Reading type on first use.
PyObject* new_reading(text::ParsedFile&& file);

}  // namespace qdl::py
