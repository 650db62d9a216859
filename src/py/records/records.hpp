// The 174 group record classes of the module: one generic machine over the
// generated class tables (records/records.hpp).
#pragma once

#include "py/bind/python.hpp"

namespace qdl::py::records {

// How the module frame adds a member to the module: `value` under `name`. 0,
// or -1 with the exception set.
using AddToModule = int (*)(PyObject* module, PyObject* name, PyObject* value);

// Builds the type object of every group class (once per process) and adds the
// classes to `module` through the frame's `add`, in ascending order of their
// codes. 0, or -1 with the exception set; the first failure ends it.
int add_record_classes(PyObject* module, AddToModule add);

}  // namespace qdl::py::records
