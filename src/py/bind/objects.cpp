#include "py/bind/objects.hpp"

#include "py/bind/guard.hpp"

namespace qdl::py {
namespace {

Ref created(PyObject* object, const char* what) {
  if (!object) fault_from_python(what);
  return Ref::steal(object);
}

}  // namespace

Ref new_str(std::string_view text) {
  return created(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"), "str");
}

Ref interned_str(const char* text) { return created(PyUnicode_InternFromString(text), "str"); }

Ref new_int(long long value) { return created(PyLong_FromLongLong(value), "int"); }

Ref new_uint(unsigned long long value) { return created(PyLong_FromUnsignedLongLong(value), "int"); }

Ref new_float(double value) { return created(PyFloat_FromDouble(value), "float"); }

Ref new_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref new_none() { return Ref::borrow(Py_None); }

Ref new_bytes(std::string_view bytes) {
  return created(PyBytes_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size())), "bytes");
}

Ref new_dict() { return created(PyDict_New(), "dict"); }

Ref new_list(std::size_t size) { return created(PyList_New(Py_ssize_t(size)), "list"); }

Ref new_tuple(Ref first, Ref second) {
  Ref tuple = created(PyTuple_New(2), "tuple");
  PyTuple_SetItem(tuple.get(), 0, first.release());
  PyTuple_SetItem(tuple.get(), 1, second.release());
  return tuple;
}

void list_set(PyObject* list, std::size_t i, Ref item) { PyList_SetItem(list, Py_ssize_t(i), item.release()); }

Ref optional_uint(const std::optional<std::uint32_t>& value) {
  return value ? new_uint(*value) : new_none();
}

Ref optional_str(const std::optional<std::string>& value) { return value ? new_str(*value) : new_none(); }

bool set_item(PyObject* dict, const char* key, Ref value) {
  return PyDict_SetItemString(dict, key, value.get()) == 0;
}

bool set_item(PyObject* dict, PyObject* key, PyObject* value) { return PyDict_SetItem(dict, key, value) == 0; }

CollectorPause::CollectorPause() : was_enabled_(PyGC_Disable()) {}

CollectorPause::~CollectorPause() {
  if (was_enabled_) PyGC_Enable();
}

}  // namespace qdl::py
