// The 174 group record classes of the module: one generic machine over the
// generated class tables (records/records.hpp).
#pragma once

#include "py/bind/python.hpp"

namespace qdl::py::records {

// Builds the type object of every group class (once per process) and adds the
// classes to `module` in ascending order of their codes. 0, or -1 with the
// exception set; the first failure ends it.
int add_record_classes(PyObject* module);

}  // namespace qdl::py::records
