#include "py/bind/types.hpp"

#include <vector>

#include "py/bind/guard.hpp"
#include "py/bind/ref.hpp"

namespace qdl::py {

PyObject* build_type(const TypeDecl& decl) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  for (const PyType_Slot& s : decl.slots) slots.push_back(s);
  if (decl.instance_dict) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(decl.traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(decl.clear)});
  }
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(decl.dealloc)});
  if (decl.methods) slots.push_back({Py_tp_methods, decl.methods});
  // Members and getsets must outlive the type: they are process-wide statics of the caller
  // or leaked here on purpose together with the type (types live until exit).
  if (decl.instance_dict) {
    auto* members = new PyMemberDef[2]{
        {"__dictoffset__", Py_T_PYSSIZET, decl.dict_offset, Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    slots.push_back({Py_tp_members, members});
  }
  if (decl.getset) slots.push_back({Py_tp_getset, decl.getset});
  if (decl.doc && *decl.doc) slots.push_back({Py_tp_doc, const_cast<char*>(decl.doc)});
  slots.push_back({0, nullptr});

  bool has_new = false;
  for (const PyType_Slot& s : decl.slots) has_new |= s.slot == Py_tp_new;
  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (decl.instance_dict) flags |= Py_TPFLAGS_HAVE_GC;
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  PyType_Spec spec{decl.full_name, decl.basic_size, 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type && !PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return type;
}

PyObject* type_object(TypeCell& cell, const char* class_name, TypeBuilder builder) {
  if (PyObject* type = cell.type.load(std::memory_order_acquire)) return type;
  PyObject* built = builder();
  if (!built) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", class_name);
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, cause);  // steals cause
    PyErr_SetRaisedException(error);
    return nullptr;
  }
  PyObject* expected = nullptr;
  if (!cell.type.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
    Py_DECREF(built);  // another thread published first; keep its type
    return expected;
  }
  return built;
}

PyObject* require_type_object(TypeCell& cell, const char* class_name, TypeBuilder builder) {
  if (PyObject* type = type_object(cell, class_name, builder)) return type;
  PyErr_WriteUnraisable(nullptr);
  fault(std::string("failed to create type object for `") + class_name + "`");
}

bool SharedBorrow::acquire(BorrowFlag& flag, SharedBorrow& out) {
  if (flag.state < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  ++flag.state;
  out.flag_ = &flag;
  return true;
}

}  // namespace qdl::py
