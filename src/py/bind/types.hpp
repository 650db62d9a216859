// Heap types made from declarations, and the lazy once-per-process type cells.
#pragma once

#include <atomic>
#include <span>

#include "py/bind/python.hpp"

namespace qdl::py {

// What a class declares. The builder turns it into a PyType_Spec; every class is
// a heap type with base `object` that cannot be subclassed.
struct TypeDecl {
  const char* full_name;          // "module.Name"; "builtins.Name" for classes without a module
  const char* doc;                // empty: no Py_tp_doc
  int basic_size;
  bool instance_dict = false;     // adds __dict__, __dictoffset__ and cycle-collector support
  Py_ssize_t dict_offset = 0;
  destructor dealloc = nullptr;
  traverseproc traverse = nullptr;
  inquiry clear = nullptr;
  PyMethodDef* methods = nullptr;  // null-terminated, or nullptr
  PyGetSetDef* getset = nullptr;   // null-terminated, or nullptr
  std::span<const PyType_Slot> slots;  // Py_tp_new, Py_tp_repr ...
};

// Returns a new type object or nullptr with the error set.
PyObject* build_type(const TypeDecl& decl);

// One per class: empty at load time, completed at most once, never freed.
struct TypeCell {
  std::atomic<PyObject*> type{nullptr};
};

using TypeBuilder = PyObject* (*)();

// Get-or-create: the cached type, or builds it. A failed build raises
// RuntimeError "An error occurred while initializing class {}" whose cause is
// the builder's error, and stores nothing. Returns a borrowed reference.
PyObject* type_object(TypeCell& cell, const char* class_name, TypeBuilder builder);

// For places that cannot go on without the type: reports the error as
// unraisable, then faults with "failed to create type object for `{}`".
PyObject* require_type_object(TypeCell& cell, const char* class_name, TypeBuilder builder);

// Shared/exclusive borrow flag of an instance: >0 shared borrows, -1 exclusive.
struct BorrowFlag {
  Py_ssize_t state = 0;
};

class SharedBorrow {
 public:
  // Fails with RuntimeError "Already mutably borrowed" under an exclusive borrow.
  static bool acquire(BorrowFlag& flag, SharedBorrow& out);
  SharedBorrow() = default;
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (flag_) --flag_->state;
  }

 private:
  BorrowFlag* flag_ = nullptr;
};

}  // namespace qdl::py
