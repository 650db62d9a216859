/*
 * Carries failures across the C++ and Python boundary in both directions.
 * raise_from_current_exception turns the C++ exception being handled into a pending Python one,
 * and fault_from_python turns a pending Python error into a C++ throw. Running out of memory stays
 * a memory error either way; other failures become the panic exception.
 */
#include "py/bind/guard.hpp"

#include <atomic>
#include <exception>
#include <new>

#include "py/bind/once.hpp"

namespace qdl::py {
namespace {

constexpr const char* kGenericPanic = "internal error in the native engine";
std::atomic<PyObject*> g_panic_type{nullptr};

}  // namespace

PyObject* panic_exception_type() {
  return create_once(g_panic_type, [] {
    return PyErr_NewExceptionWithDoc("quendril._quendril_native.PanicException",
                                     "A fault inside the native engine (a bug, never bad input). Derived from "
                                     "BaseException so that `except Exception` does not swallow it.",
                                     PyExc_BaseException, nullptr);
  });
}

void raise_panic(const std::string& message) {
  PyObject* type = panic_exception_type();
  if (!type) return;  // the failure to create it is the pending exception
  PyErr_SetString(type, message.empty() ? kGenericPanic : message.c_str());
}

namespace detail {

void abort_uncaught() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

// Call it only inside a catch handler: a bare throw with no active exception terminates the
// process. std::bad_alloc must be caught before its base std::exception, or it would become a
// panic.
void raise_from_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const Fault& f) {
    raise_panic(f.what());
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic({});
  }
}

}  // namespace detail

void fault_from_python(const char* what) {
  // The interpreter out of memory is not a bug: it stays a MemoryError.
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    throw std::bad_alloc();
  }
  std::string text = what;
  if (PyObject* exc = PyErr_GetRaisedException()) {
    if (PyObject* s = PyObject_Str(exc)) {
      if (const char* u = PyUnicode_AsUTF8AndSize(s, nullptr)) text += std::string(": ") + u;
      Py_DECREF(s);
    }
    // Drops an error raised by str() or the UTF-8 conversion, so none is pending at the throw.
    PyErr_Clear();
    Py_DECREF(exc);
  }
  throw Fault(text);
}

}  // namespace qdl::py
