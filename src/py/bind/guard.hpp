// The fault guard shared by every entry point.
//
// A body returns a new reference (a value) or nullptr with a Python exception
// set (an error). A C++ exception is a fault: std::bad_alloc becomes
// MemoryError, everything else the panic exception, a BaseException subclass
// that ordinary `except Exception` handlers do not catch. Nothing crosses the
// C boundary.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "common/fault.hpp"
#include "common/give_back.hpp"
#include "py/bind/python.hpp"

namespace qdl::py {

// The panic exception type, created on first need; nullptr if it cannot be made.
PyObject* panic_exception_type();

// Sets the panic exception with `message` (the generic text when empty).
void raise_panic(const std::string& message);

namespace detail {
[[noreturn]] void abort_uncaught();
void raise_from_current_exception();
}  // namespace detail

// Touches this thread's exception state, so that the thread-local block of the
// module is allocated on entry: made later, when the first exception of the
// thread is thrown under memory exhaustion, its failed allocation aborts the
// process instead of raising MemoryError.
inline void prepare_thread() noexcept {
  // The call is declared pure: a volatile store keeps it.
  volatile int pending = std::uncaught_exceptions();
  (void)pending;
}

// Runs `body` under the guard: its value, or `failed` with the exception set
// that a C++ exception stands for (one that cannot be set aborts the process).
// Tells the module's giving back that a call starts and has returned
// (common/give_back.hpp).
template <class Result, class Body>
Result guarded_as(Result failed, Body&& body) noexcept {
  prepare_thread();
  call_started();
  try {
    Result result = failed;
    try {
      result = body();
    } catch (...) {
      detail::raise_from_current_exception();
    }
    call_returned();
    return result;
  } catch (...) {
    detail::abort_uncaught();
  }
}

// The guard of the object-returning slots and entries: nullptr on failure.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  return guarded_as<PyObject*>(nullptr, std::forward<Body>(body));
}

// The guard of the int-returning slots (module exec, setters): -1 on failure.
template <class Body>
int guarded_status(Body&& body) noexcept {
  return guarded_as<int>(-1, std::forward<Body>(body));
}

// Raised inside a body when CPython failed where the body expects success; the
// pending Python error, if any, becomes the fault's text. A MemoryError is no
// fault: it becomes std::bad_alloc, and so a MemoryError again.
[[noreturn]] void fault_from_python(const char* what);

}  // namespace qdl::py
