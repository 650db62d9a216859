// The binding layer's fault guard and lazy type cells, run in an embedded
// interpreter: faults become the panic exception (a BaseException, not an
// Exception), std::bad_alloc becomes MemoryError, and a failed type build is
// reported with its cause and retried on the next request.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "py/bind/guard.hpp"
#include "py/bind/types.hpp"

namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
};
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

std::string text_of(PyObject* o) {
  PyObject* s = PyObject_Str(o);
  std::string out = PyUnicode_AsUTF8AndSize(s, nullptr);
  Py_DECREF(s);
  return out;
}

// The raised exception, taken from the interpreter (a new reference).
PyObject* take_raised() {
  PyObject* exc = PyErr_GetRaisedException();
  EXPECT_NE(exc, nullptr);
  return exc;
}

TEST(Guard, FaultsBecomeThePanicExceptionWithTheirText) {
  struct Case {
    void (*raise)();
    const char* text;
  };
  const Case cases[] = {
      {[] { qdl::fault("broken invariant: x"); }, "broken invariant: x"},
      {[] { throw std::runtime_error("out of range"); }, "out of range"},
      {[] { throw 7; }, "internal error in the native engine"},
  };
  for (const Case& c : cases) {
    PyObject* result = qdl::py::guarded([&]() -> PyObject* {
      c.raise();
      return nullptr;
    });
    EXPECT_EQ(result, nullptr);
    PyObject* exc = take_raised();
    EXPECT_EQ(PyObject_IsInstance(exc, PyExc_BaseException), 1);
    EXPECT_EQ(PyObject_IsInstance(exc, PyExc_Exception), 0);  // `except Exception` does not catch it
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(exc)), qdl::py::panic_exception_type());
    EXPECT_EQ(text_of(exc), c.text);
    Py_DECREF(exc);
  }
}

TEST(Guard, BadAllocBecomesMemoryErrorAndValuesPassThrough) {
  EXPECT_EQ(qdl::py::guarded([]() -> PyObject* { throw std::bad_alloc(); }), nullptr);
  PyObject* exc = take_raised();
  EXPECT_EQ(PyObject_IsInstance(exc, PyExc_MemoryError), 1);
  Py_DECREF(exc);

  PyObject* value = qdl::py::guarded([]() -> PyObject* { return PyLong_FromLong(42); });
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(PyLong_AsLong(value), 42);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  Py_DECREF(value);
}

int g_builds = 0;
PyObject* failing_builder() {
  ++g_builds;
  PyErr_SetString(PyExc_ValueError, "no slots");
  return nullptr;
}

TEST(TypeCell, AFailedBuildNamesTheClassKeepsItsCauseAndIsRetried) {
  qdl::py::TypeCell cell;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(qdl::py::type_object(cell, "LOCA", failing_builder), nullptr);
    PyObject* exc = take_raised();
    EXPECT_EQ(PyObject_IsInstance(exc, PyExc_RuntimeError), 1);
    EXPECT_EQ(text_of(exc), "An error occurred while initializing class LOCA");
    PyObject* cause = PyException_GetCause(exc);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(PyObject_IsInstance(cause, PyExc_ValueError), 1);
    Py_DECREF(cause);
    Py_DECREF(exc);
    EXPECT_EQ(g_builds, attempt);  // nothing was stored
  }
  EXPECT_EQ(cell.type.load(), nullptr);
}

}  // namespace
