// The `Sidecar` class: a validity certificate held natively, and the argument
// kind by which run_check takes one.
#pragma once

#include "py/bind/types.hpp"

namespace qdl::cert {
struct Sidecar;
}

namespace qdl::py {

// The class's type cell and builder, for the module's registration table.
extern TypeCell g_sidecar_type;
PyObject* sidecar_build_type();

// What the instance argument of the binding layer needs of the class.
struct SidecarClass {
  using Value = cert::Sidecar;
  static constexpr const char* kName = "Sidecar";
  static PyObject* type();  // faults when the type cannot be made
  static BorrowFlag& flag(PyObject* self);
  static const Value& value(PyObject* self);
};

// The converter of `cert=`: None or a Sidecar under a shared borrow for the
// call, kept in the argument struct's SharedBorrow member `Borrow`. The
// certificate is immutable, so the engine reads it in place, without a copy,
// also while the interpreter lock is released.
template <auto Borrow>
using SidecarArg = SharedInstance<SidecarClass, Borrow>;

}  // namespace qdl::py
