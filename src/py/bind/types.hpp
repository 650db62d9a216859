// Classes: heap types made from one declaration, the lazy once-per-process type
// cells, and the borrow flag of instances.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "py/bind/callable.hpp"
#include "py/bind/python.hpp"

namespace qdl::py {

// A property: read-only without `set`; `closure` reaches both routines.
struct PropertyRow {
  const char* name;
  getter get;
  const char* doc = nullptr;
  setter set = nullptr;
  void* closure = nullptr;
};

// What a class declares. The builder turns it into a PyType_Spec; every class is
// a heap type with base `object` that cannot be subclassed.
struct ClassSpec {
  const char* name;                // "Reading"
  const char* module = nullptr;    // nullptr: "builtins"
  const char* doc = "";            // empty: no Py_tp_doc
  int basic_size = 0;
  bool instance_dict = false;      // adds __dict__, __dictoffset__ and cycle-collector support
  Py_ssize_t dict_offset = 0;
  destructor dealloc = nullptr;
  traverseproc traverse = nullptr;
  inquiry clear = nullptr;
  std::span<const CallableRow> methods{};  // docstrings made from their parameter tables
  std::span<const PropertyRow> properties{};
  std::span<const PyType_Slot> slots{};    // Py_tp_new, Py_tp_repr ...
};

// Returns a new type object or nullptr with the error set.
PyObject* build_type(const ClassSpec& spec);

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

// A new instance of a heap type without a constructor (tp_alloc), or nullptr
// with the exception set.
PyObject* allocate_instance(PyObject* type);

// Frees an instance of a heap type (tp_free) and drops its reference to the type.
void free_instance(PyObject* self);

// Shared/exclusive borrow flag of an instance: > 0 shared borrows, -1 exclusive.
// Changed by compare-and-swap, so no interleaving of threads can lose a count.
class BorrowFlag {
 public:
  bool try_share() noexcept;
  void unshare() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept;
  void unexclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int32_t> state_{0};
};

// Holds a shared borrow for a scope.
class SharedBorrow {
 public:
  // Fails with RuntimeError "Already mutably borrowed" under an exclusive borrow.
  [[nodiscard]] static bool acquire(BorrowFlag& flag, SharedBorrow& out);
  SharedBorrow() = default;
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (flag_) flag_->unshare();
  }

 private:
  BorrowFlag* flag_ = nullptr;
};

// Holds an exclusive borrow for a scope.
class ExclusiveBorrow {
 public:
  // Fails with RuntimeError "Already borrowed" under any other borrow.
  [[nodiscard]] static bool acquire(BorrowFlag& flag, ExclusiveBorrow& out);
  ExclusiveBorrow() = default;
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_) flag_->unexclusive();
  }

 private:
  BorrowFlag* flag_ = nullptr;
};

// ---- an instance of one of our classes as an argument ----------------------

// None, or an instance of the class `Class` describes, held under a shared
// borrow until the call returns (the argument struct is destroyed). `Class`
// provides:
//   using Value = ...;                        // what the instance holds
//   static constexpr const char* kName;       // named by the wrong-type TypeError
//   static PyObject* type();                  // the type object (faults when it cannot be made)
//   static BorrowFlag& flag(PyObject* self);
//   static const Value& value(PyObject* self);
template <class Class>
struct SharedInstanceArg {
  const typename Class::Value* value = nullptr;  // nullptr: None
  SharedBorrow borrow;
};

namespace detail {
// None leaves `out` null; an instance is read in place under a shared borrow.
// A wrong type raises TypeError naming the class; an instance under an
// exclusive borrow raises RuntimeError "Already mutably borrowed".
template <class Class>
bool borrow_instance(PyObject* value, const typename Class::Value*& out, SharedBorrow& borrow) {
  if (value == Py_None) return true;
  if (!PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(Class::type()))) {
    raise_wrong_type(value, Class::kName);
    return false;
  }
  if (!SharedBorrow::acquire(Class::flag(value), borrow)) return false;
  out = &Class::value(value);
  return true;
}
}  // namespace detail

template <class Class>
struct ArgConverter<SharedInstanceArg<Class>> {
  static bool convert(PyObject* value, SharedInstanceArg<Class>& out) {
    return detail::borrow_instance<Class>(value, out.value, out.borrow);
  }
};

// The same as a row's converter for a pointer member of an engine's request:
// the borrow is kept in the argument struct's SharedBorrow member `Borrow`.
template <class Class, auto Borrow>
struct SharedInstance {
  template <class Args>
  static bool convert(PyObject* value, const typename Class::Value*& out, Args& args) {
    return detail::borrow_instance<Class>(value, out, args.*Borrow);
  }
};

}  // namespace qdl::py
