// Module functions: one static spec each, entered through one guarded trampoline.
#pragma once

#include <span>

#include "py/bind/args.hpp"
#include "py/bind/guard.hpp"

namespace qdl::py {

using ArgsBody = PyObject* (*)(PyObject* module, const BoundArgs& args);
using NoArgsBody = PyObject* (*)(PyObject* module);

struct FunctionSpec {
  const char* name;
  std::span<const Param> params{};  // ignored for no-argument functions
  ArgsBody body = nullptr;        // exactly one of body / noargs_body is set
  NoArgsBody noargs_body = nullptr;
  const char* prose = "";         // docstring text after the signature block
  bool pending = false;           // registered with its final signature; raises NotImplementedError
};

// Calling flags. METH_STATIC is left out on purpose: CPython hides `__self__`
// of a METH_STATIC built-in, and a module function's `__self__` is its module.
inline constexpr int kFlagsWithArgs = METH_FASTCALL | METH_KEYWORDS;
inline constexpr int kFlagsNoArgs = METH_NOARGS;

PyObject* raise_pending(const FunctionSpec& spec);

// The per-function entry trampolines (the C conventions carry no context).
template <const FunctionSpec& S>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    BoundArgs bound(S.name, S.params);
    if (!bound.bind(args, nargs, kwnames)) return nullptr;
    if (S.pending) return raise_pending(S);
    return S.body(self, bound);
  });
}

template <const FunctionSpec& S>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (S.pending) return raise_pending(S);
    return S.noargs_body(self);
  });
}

}  // namespace qdl::py
