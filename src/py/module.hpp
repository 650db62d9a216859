// What the module's registration offers the code that adds members to it.
#pragma once

#include "py/bind/python.hpp"

namespace qdl::py {

// The one add operation of the module: appends `name` to `__all__` (creating
// it) and sets the attribute. 0, or -1 with the exception set.
int add_to_module(PyObject* module, PyObject* name, PyObject* value);

}  // namespace qdl::py
