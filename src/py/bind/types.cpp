/*
 * Turns class declarations into Python heap types, creates and frees their instances, and tracks
 * who is borrowing an instance. A class declaration becomes a slot list and then a type;
 * type_object wraps such a builder so that its result is kept in a cell and its failure gains a
 * class-specific error. Borrowing rests on one atomic counter per flag, which the scope holders
 * take through acquire and give back in their destructors.
 */
#include "py/bind/types.hpp"

#include <deque>
#include <string>
#include <vector>

#include "py/bind/guard.hpp"
#include "py/bind/once.hpp"
#include "py/bind/ref.hpp"

namespace qdl::py {

PyObject* build_type(const ClassSpec& spec) {
  // Names, members, properties and methods must outlive the type; types live
  // until the process ends, and so do these (built once per class).
  static std::deque<std::string> names;
  // A deque keeps earlier elements in place as it grows, so pointers already handed to CPython for
  // other classes stay valid.
  static std::deque<std::vector<PyGetSetDef>> getsets;
  const std::string& full_name =
      names.emplace_back(std::string(spec.module ? spec.module : "builtins") + "." + spec.name);

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  for (const PyType_Slot& s : spec.slots) slots.push_back(s);
  // These two slots go with Py_TPFLAGS_HAVE_GC below: a collected type needs a traverse function.
  if (spec.instance_dict) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(spec.traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(spec.clear)});
  }
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  if (!spec.methods.empty()) slots.push_back({Py_tp_methods, method_table(spec.methods)});
  if (spec.instance_dict) {
    auto* members = new PyMemberDef[2]{
        {"__dictoffset__", Py_T_PYSSIZET, spec.dict_offset, Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    slots.push_back({Py_tp_members, members});
  }
  if (!spec.properties.empty() || spec.instance_dict) {
    std::vector<PyGetSetDef>& table = getsets.emplace_back();
    for (const PropertyRow& p : spec.properties)
      table.push_back({p.name, p.get, p.set, p.doc, p.closure});
    if (spec.instance_dict) table.push_back({"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
    // The zeroed entry ends the table. It must go in before data() is taken, since a later
    // push_back could move the array.
    table.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, table.data()});
  }
  if (spec.doc && *spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({0, nullptr});

  bool has_new = false;
  // Without its own Py_tp_new a class would inherit object's constructor, so calling it from
  // Python is disallowed below; allocate_instance still works because it goes straight to
  // tp_alloc.
  for (const PyType_Slot& s : spec.slots) has_new |= s.slot == Py_tp_new;
  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (spec.instance_dict) flags |= Py_TPFLAGS_HAVE_GC;
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  PyType_Spec type_spec{full_name.c_str(), spec.basic_size, 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type && !PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return type;
}

PyObject* type_object(TypeCell& cell, const char* class_name, TypeBuilder builder) {
  return create_once(cell.type, [&]() -> PyObject* {
    PyObject* built = builder();
    if (built) return built;
    // Takes the builder's error out first, as PyErr_Format would replace it. Both exceptions are
    // owned here, and both references are given away: cause to error, error to the interpreter.
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", class_name);
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, cause);  // steals cause
    PyErr_SetRaisedException(error);
    return nullptr;
  });
}

PyObject* require_type_object(TypeCell& cell, const char* class_name, TypeBuilder builder) {
  if (PyObject* type = type_object(cell, class_name, builder)) return type;
  PyErr_WriteUnraisable(nullptr);
  fault(std::string("failed to create type object for `") + class_name + "`");
}

PyObject* allocate_instance(PyObject* type) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  return alloc(tp, 0);
}

void free_instance(PyObject* self) {
  // Read before the memory goes, because self cannot be touched after free_fn.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// A failed exchange reloads state, so the sign is checked again before each retry: 2 becomes 3,
// while -1 is refused.
bool BorrowFlag::try_share() noexcept {
  std::int32_t state = state_.load(std::memory_order_relaxed);
  do {
    if (state < 0) return false;
  } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed));
  return true;
}

// Succeeds only from 0, so one shared borrow (1) or an exclusive one (-1) refuses it. Acquire
// pairs with the release in unshare and unexclusive, making the previous holder's writes visible.
bool BorrowFlag::try_exclusive() noexcept {
  std::int32_t expected = 0;
  return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
}

bool SharedBorrow::acquire(BorrowFlag& flag, SharedBorrow& out) {
  if (!flag.try_share()) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  // Set only on success, so after a refusal the destructor of out doesn't release a borrow it
  // never took.
  out.flag_ = &flag;
  return true;
}

bool ExclusiveBorrow::acquire(BorrowFlag& flag, ExclusiveBorrow& out) {
  if (!flag.try_exclusive()) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  out.flag_ = &flag;
  return true;
}

}  // namespace qdl::py
