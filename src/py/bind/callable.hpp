// Callables: module functions and the methods of our classes, one spec each,
// entered through one guarded trampoline.
//
// An area file defines a body over its argument struct and its parameter table,
// and makes the spec:
//
//   PyObject* run_check_body(PyObject* module, RunCheckArgs& a);
//   const CallableSpec kRunCheck = function<RunCheckArgs, run_check_body>(
//       "run_check", kRunCheckParams, "Validate one AGS4 document ...");
//
// The spec erases the argument type: it carries the binder-and-body for its own
// struct, so a registration table (module.cpp, a class's method list) can hold
// specs of every shape. The docstring's text signature is made from the table.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "py/bind/guard.hpp"
#include "py/bind/params.hpp"

namespace qdl::py {

enum class CallableKind : std::uint8_t {
  Function,        // a module function: self is the module
  Method,          // an instance method: self is the instance
  StaticMethod,    // a static method of a class: self is nullptr
};

struct CallableSpec;
using InvokeFn = PyObject* (*)(const CallableSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
using SignatureFn = std::string (*)(const CallableSpec& spec);

struct CallableSpec {
  const char* name;
  const char* owner = nullptr;  // the class of a method ("Reading"); nullptr for a module function
  CallableKind kind = CallableKind::Function;
  std::span<const Param> params;
  InvokeFn invoke = nullptr;
  SignatureFn signature = nullptr;
  const char* prose = "";  // the docstring after the signature block

  // The parameter names as interned str objects (params.size() of them), made
  // once when the callable is registered, with the interpreter lock held;
  // nullptr until then.
  mutable PyObject* const* interned = nullptr;
  // display_name(), made at the same time, so that no call builds it.
  mutable const std::string* display = nullptr;

  // "run_check()", "Reading.table_for()": how binding errors name the callable.
  std::string display_name() const;
  // The calling convention follows from the table: no parameters, no arguments.
  int flags() const;
  // The full docstring: text signature, "--", an empty line and the prose.
  std::string docstring() const;
  // Interns the parameter names for keyword matching by pointer, and makes the display name.
  void intern() const;
};

namespace detail {

CallShape call_shape(const CallableSpec& spec, std::string& display);

template <class Args, PyObject* (*Body)(PyObject*, Args&)>
PyObject* invoke(const CallableSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  Args a{};
  if (!spec.params.empty()) {
    std::string display;
    const CallShape shape = call_shape(spec, display);
    MatchedArgs values(spec.params.size());
    if (!match_arguments(shape, args, nargs, kwnames, values) || !convert_arguments(shape, values, &a))
      return nullptr;
  }
  return Body(self, a);
}

template <class Args>
std::string signature(const CallableSpec& spec) {
  const Args defaults{};
  return text_signature(spec.name, spec.params, &defaults, spec.kind == CallableKind::Method);
}


}  // namespace detail

struct NoArgs {};

// Specs are constant-initialized (define them `constinit const`), so a table of
// rows may refer to them from any file.
template <class Args, PyObject* (*Body)(PyObject*, Args&)>
constexpr CallableSpec function(const char* name, std::span<const Param> params, const char* prose) {
  return CallableSpec{name, nullptr, CallableKind::Function, params, &detail::invoke<Args, Body>,
                      &detail::signature<Args>, prose};
}

template <class Args, PyObject* (*Body)(PyObject*, Args&)>
constexpr CallableSpec method(const char* owner, const char* name, std::span<const Param> params,
                              const char* prose, CallableKind kind = CallableKind::Method) {
  return CallableSpec{name, owner, kind, params, &detail::invoke<Args, Body>, &detail::signature<Args>, prose};
}

// The C entry of a spec (the calling conventions carry no context, so each spec
// gets its own): runs the spec under the fault guard.
template <const CallableSpec& S>
PyObject* keyword_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* { return S.invoke(S, self, args, nargs, kwnames); });
}

template <const CallableSpec& S>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return S.invoke(S, self, nullptr, 0, nullptr); });
}

// A spec with its two possible entries (the spec's table picks one when the
// row is registered): a row of the module's registration table or of a class's
// method list.
struct CallableRow {
  const CallableSpec* spec;
  PyCFunction keyword_entry;
  PyCFunction noargs_entry;
  PyCFunction entry() const { return spec->params.empty() ? noargs_entry : keyword_entry; }
};

template <const CallableSpec& S>
constexpr CallableRow callable_row() {
  return {&S, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&keyword_entry<S>)), &noargs_entry<S>};
}

// The method records of a list of rows, with their docstrings, built once and
// kept for the life of the process (CPython keeps pointers into them).
// Interns every spec's parameter names. Null-terminated.
PyMethodDef* method_table(std::span<const CallableRow> rows);

}  // namespace qdl::py
