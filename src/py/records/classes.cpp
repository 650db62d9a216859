// The group record classes: one generic machine (lifecycle, keyword
// constructor, walk, repr, type building, registration) over the generated
// class tables. Each class has its own three C entry functions, instantiated
// from templates over the class's index; they only forward to the shared
// bodies, which read the class's constant tables.
#include "py/records/records.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "py/bind/callable.hpp"
#include "py/bind/guard.hpp"
#include "py/bind/objects.hpp"
#include "py/bind/once.hpp"
#include "py/bind/params.hpp"
#include "py/records/fields.hpp"

namespace qdl::py::records {
namespace {

constexpr const char kModuleName[] = "quendril._quendril_native";

// ---- per-class constants ---------------------------------------------------------

// The texts that name a class: "LOCA.walk()", "LOCA.__new__()" in binding
// errors, "LOCA(...)" as the representation.
struct ClassNames {
  char walk[12] = {};
  char construct[15] = {};
  char repr[10] = {};
};

// constexpr, not consteval: clang 14 refuses an immediate call in a class template's static member.
constexpr ClassNames names_of(std::string_view code) {
  ClassNames out;
  auto put = [&](char* to, std::string_view suffix) {
    for (std::size_t i = 0; i < code.size(); ++i) to[i] = code[i];
    for (std::size_t i = 0; i < suffix.size(); ++i) to[code.size() + i] = suffix[i];
  };
  if (code.size() != 4) throw "a group code has four letters";
  put(out.walk, ".walk()");
  put(out.construct, ".__new__()");
  put(out.repr, "(...)");
  return out;
}

// The constructor's parameters (every property, keyword-only, none required)
// and the property table (getter and setter by kind; the closure is the slot).
template <std::size_t I>
struct Tables {
  static constexpr auto& slots = kLayout<I>.slots;
  static constexpr ClassNames names = names_of(kGroupClasses[I].code);

  static constexpr auto params = [] {
    std::array<Param, slots.size()> out{};
    for (std::size_t i = 0; i < slots.size(); ++i)
      out[i] = Param{slots[i].name, false, ParamKind::KeywordOnly, nullptr, nullptr, {}};
    return out;
  }();

  static constexpr auto properties = [] {
    std::array<PropertyRow, slots.size()> out{};
    for (std::size_t i = 0; i < slots.size(); ++i)
      out[i] = PropertyRow{slots[i].name, kFieldAccess[std::size_t(slots[i].kind)].get, nullptr,
                           kFieldAccess[std::size_t(slots[i].kind)].set, const_cast<FieldSlot*>(&slots[i])};
    return out;
  }();
};

using WalkEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// What the shared bodies read of one class.
struct RecordClass {
  const GroupClassSpec* spec;
  std::span<const FieldSlot> slots;  // heading fields, then child lists
  std::size_t size;                  // bytes of the record
  const ClassNames* names;
  std::span<const Param> params;
  std::span<const PropertyRow> properties;
  TypeBuilder build;
  WalkEntry walk;
  newfunc construct;
  reprfunc repr;

  std::span<const FieldSlot> children() const { return slots.subspan(spec->fields.size()); }
};

// What each class keeps at run time: its type, its interned keyword names (made
// on its first construction) and its own walk method (to see it replaced).
struct ClassState {
  TypeCell cell;
  std::atomic<PyObject* const*> keywords{nullptr};
  PyObject* walk_method = nullptr;
};
ClassState g_state[kClassCount];

// The shared bodies; `index` names the class.
PyObject* build_record_type(std::size_t index);
PyObject* walk_body(std::size_t index, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* new_body(std::size_t index, PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* repr_body(std::size_t index, PyObject* self);

// ---- entries: three C functions per class ------------------------------------------

template <std::size_t I>
PyObject* build_entry() {
  return build_record_type(I);
}

template <std::size_t I>
PyObject* walk_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return walk_body(I, self, args, nargs, kwnames); });
}

template <std::size_t I>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return new_body(I, type, args, kwargs); });
}

template <std::size_t I>
PyObject* repr_entry(PyObject* self) {
  return guarded([&] { return repr_body(I, self); });
}

template <std::size_t I>
constexpr RecordClass record_class() {
  using T = Tables<I>;
  return {&kGroupClasses[I], T::slots,       kLayout<I>.size, &T::names,     T::params,
          T::properties,     &build_entry<I>, &walk_entry<I>,  &new_entry<I>, &repr_entry<I>};
}

constexpr auto kClasses = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<RecordClass, kClassCount>{record_class<I>()...};
}(std::make_index_sequence<kClassCount>());

const RecordClass& class_of(PyObject* record) { return kClasses[as_record(record)->class_index]; }

// ---- lifecycle ----------------------------------------------------------------------

// The collector sees the type, the instance dictionary and the child lists, so a
// cycle that runs through child lists is found and broken (the lists' own clear
// empties them).
int record_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_record(self)->dict);
  const unsigned char* record = record_bytes(self);
  for (const FieldSlot& slot : class_of(self).children()) Py_VISIT(load<PyObject*>(record, slot));
  return 0;
}

// Empties the instance dictionary, which stays attached; fields and lists stay.
int record_clear(PyObject* self) {
  if (PyObject* dict = as_record(self)->dict) PyDict_Clear(dict);
  return 0;
}

void record_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  RecordObject* record = as_record(self);
  release_values(class_of(self).slots, record_bytes(self));
  Py_CLEAR(record->dict);
  record->borrow.~BorrowFlag();
  free_instance(self);
}

// ---- constructor ------------------------------------------------------------------------

// The interned keyword names of a class, made on its first construction and
// kept for the life of the process (they are compared by pointer).
std::span<PyObject* const> keyword_names(std::size_t index) {
  const std::size_t count = kClasses[index].params.size();
  PyObject* const* names = create_once(
      g_state[index].keywords,
      [&] {
        const std::vector<PyObject*> interned = intern_names(kClasses[index].params);
        auto* kept = new PyObject*[count];
        std::copy(interned.begin(), interned.end(), kept);
        return kept;
      },
      [count](PyObject* const* lost) {
        for (std::size_t i = 0; i < count; ++i) Py_DECREF(lost[i]);
        delete[] lost;
      });
  return {names, count};
}

// A record being built: its values before an object exists, released unless
// moved into one.
class StagedRecord {
 public:
  explicit StagedRecord(const RecordClass& c) : class_(c) { std::memset(bytes_, 0, c.size); }
  ~StagedRecord() {
    if (!moved_) release_values(class_.slots, bytes_);
  }
  StagedRecord(const StagedRecord&) = delete;
  StagedRecord& operator=(const StagedRecord&) = delete;

  unsigned char* bytes() { return bytes_; }
  void move_into(PyObject* self) {
    std::memcpy(record_bytes(self), bytes_, class_.size);
    moved_ = true;
  }

 private:
  const RecordClass& class_;
  bool moved_ = false;
  alignas(8) unsigned char bytes_[kMaxRecordSize];
};

PyObject* new_body(std::size_t index, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const RecordClass& c = kClasses[index];
  PyObject* storage[qdl::records::kMaxProperties];
  MatchedArgs values(storage, c.slots.size());
  if ((args && PyTuple_Size(args) > 0) || (kwargs && PyDict_Size(kwargs) > 0)) {
    const CallShape shape{c.names->construct, c.params, keyword_names(index)};
    if (!match_arguments(shape, args, kwargs, values)) return nullptr;
  }
  // Converted in property order, whatever order the call wrote: the first refusal wins.
  StagedRecord staged(c);
  for (std::size_t i = 0; i < c.slots.size(); ++i) {
    PyObject* value = values[i];
    if (!value || value == Py_None) continue;
    if (!stage_value(c.slots[i], value, staged.bytes())) {
      add_argument_note(c.slots[i].name);
      return nullptr;
    }
  }
  // A child list not given is a new list of its own, made once every value converted.
  for (const FieldSlot& slot : c.children()) {
    if (load<PyObject*>(staged.bytes(), slot)) continue;
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;  // MemoryError
    store(staged.bytes(), slot, list);
  }
  PyObject* self = allocate_instance(reinterpret_cast<PyObject*>(type));
  if (!self) return nullptr;
  RecordObject* record = as_record(self);
  new (&record->borrow) BorrowFlag();
  record->class_index = std::uint16_t(index);
  staged.move_into(self);
  return self;
}

// ---- walk -------------------------------------------------------------------------------

constexpr Param kWalkParams[] = {unbound_param("code")};

constinit const CallableSpec kWalk{
    "walk", nullptr, CallableKind::Method, kWalkParams, nullptr, &qdl::py::detail::signature<NoArgs>,
    "Recursive descent \u2014 return every descendant instance whose\n"
    "AGS group code matches `code` (case-insensitive). Includes\n"
    "matches at every depth of the subtree."};

// Equal group codes, ASCII letters folded to lower case; both are four bytes.
bool code_eq_ignore_case(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
  for (std::size_t i = 0; i < 4; ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Whether this thread's stack has less than a margin left. The interpreter's
// recursion limit counts levels, not bytes: on a thread with a small stack the
// levels of a runaway walk would exhaust it first. The margin is what raising
// RecursionError and one more level through the interpreter may need: 128 KiB,
// or a quarter of a stack smaller than half a megabyte (32 KiB is the least a
// Python thread may be given), so that no stack is too small to be guarded.
bool native_stack_low() {
  constexpr std::uintptr_t kMargin = std::uintptr_t(128) << 10;
  thread_local std::uintptr_t limit = 0;  // the lowest address a walk level may start at
  if (limit == 0) {
    pthread_attr_t attr;
    void* base = nullptr;
    std::size_t size = 0;
    limit = 1;  // unknown bounds: the interpreter's guard alone
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      if (pthread_attr_getstack(&attr, &base, &size) == 0 && size > 0)
        limit = reinterpret_cast<std::uintptr_t>(base) + std::min<std::uintptr_t>(kMargin, size / 4);
      pthread_attr_destroy(&attr);
    }
  }
  const char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here) < limit;
}

// One level deeper through the interpreter's recursion guard and the native
// stack's, so a record in its own subtree ends in RecursionError and never
// exhausts the native stack.
class RecursionGuard {
 public:
  bool enter() {
    if (native_stack_low()) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while walking group records");
      return false;
    }
    entered_ = Py_EnterRecursiveCall(" while walking group records") == 0;
    return entered_;
  }
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }

 private:
  bool entered_ = false;
};

// The record behind `element` when its own walk would be this one reached
// through the interpreter: one of our records whose type's walk, attribute
// lookup and instance dictionary have not replaced it. Then the descent goes on
// here directly, with the same order, borrows and errors, without a call and a
// list per element. Null otherwise.
RecordObject* plain_record(PyObject* element) {
  PyTypeObject* type = Py_TYPE(element);
  if (PyType_GetSlot(type, Py_tp_dealloc) != reinterpret_cast<void*>(&record_dealloc)) return nullptr;
  if (PyType_GetSlot(type, Py_tp_getattro) != reinterpret_cast<void*>(&PyObject_GenericGetAttr)) return nullptr;
  RecordObject* record = as_record(element);
  if (record->dict) {
    PyObject* own = PyDict_GetItemWithError(record->dict, walk_name());
    if (own || PyErr_Occurred()) {
      PyErr_Clear();  // the call through the interpreter meets it again
      return nullptr;
    }
  }
  PyObject* method = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), walk_name());
  if (!method) {
    PyErr_Clear();
    return nullptr;
  }
  const bool own_walk = method == g_state[record->class_index].walk_method;
  Py_DECREF(method);
  return own_walk ? record : nullptr;
}

// Collects, depth first, every object in a child list whose group code matches.
class Walker {
 public:
  explicit Walker(std::string_view code) : code_(code) {}
  ~Walker() {
    for (PyObject* object : found_) Py_DECREF(object);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The child lists of a record that the caller holds borrowed. False with the
  // exception set; what was found so far stays with the walker.
  bool descend(PyObject* record) {
    const RecordClass& c = class_of(record);
    const auto children = c.children();
    for (std::size_t j = 0; j < children.size(); ++j) {
      const bool matches = code_.size() == 4 && code_eq_ignore_case(code_, c.spec->children[j].code);
      PyObject* list = load<PyObject*>(record_bytes(record), children[j]);
      if (!walk_list(list, matches)) return false;
    }
    return true;
  }

  // A new list of what was found; the walker is empty afterwards.
  PyObject* result() {
    Ref list = new_list(found_.size());
    for (std::size_t i = 0; i < found_.size(); ++i) list_set(list.get(), i, Ref::steal(found_[i]));
    found_.clear();
    return list.release();
  }

 private:
  bool walk_list(PyObject* list, bool matches) {
    if (PyList_CheckExact(list)) {
      // Fast path: a plain list read by index as its iterator would, so an
      // element appended meanwhile is visited too.
      for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
        Ref element = Ref::borrow(PyList_GetItem(list, i));
        if (!visit(element.get(), matches)) return false;
      }
      return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(list));
    if (!iterator) return false;
    while (Ref element = Ref::steal(PyIter_Next(iterator.get())))
      if (!visit(element.get(), matches)) return false;
    return !PyErr_Occurred();
  }

  bool visit(PyObject* element, bool matches) {
    if (matches) keep(element);
    RecursionGuard depth;
    if (!depth.enter()) return false;
    if (RecordObject* child = plain_record(element)) {
      SharedBorrow borrow;
      return SharedBorrow::acquire(child->borrow, borrow) && descend(element);
    }
    return walk_foreign(element);
  }

  // element.walk(code) through the interpreter, its result taken as a sequence.
  bool walk_foreign(PyObject* element) {
    if (!code_str_) code_str_ = new_str(code_);  // a plain str, whatever the outer call was given
    PyObject* call_args[] = {element, code_str_.get()};
    Ref result = Ref::steal(
        PyObject_VectorcallMethod(walk_name(), call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      return false;
    }
    return take_items(result.get());
  }

  bool take_items(PyObject* sequence) {
    if (PyUnicode_Check(sequence)) {
      raise_str_not_sequence("objects");
      return false;
    }
    if (!PySequence_Check(sequence)) {
      raise_wrong_type(sequence, "Sequence");
      return false;
    }
    if (PyTuple_CheckExact(sequence)) {
      for (Py_ssize_t i = 0; i < PyTuple_Size(sequence); ++i) keep(PyTuple_GetItem(sequence, i));
      return true;
    }
    if (PyList_CheckExact(sequence)) {
      for (Py_ssize_t i = 0; i < PyList_Size(sequence); ++i) keep(PyList_GetItem(sequence, i));
      return true;
    }
    // The length is a hint only: memory is never reserved on its word alone.
    const Py_ssize_t hint = PyObject_Size(sequence);
    if (hint < 0) PyErr_Clear();
    else reserve_for(std::size_t(hint));
    Ref iterator = Ref::steal(PyObject_GetIter(sequence));
    if (!iterator) return false;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) keep(item.get());
    return !PyErr_Occurred();
  }

  void keep(PyObject* object) {
    found_.push_back(object);
    Py_INCREF(object);
  }

  void reserve_for(std::size_t more) {
    const std::size_t wanted = found_.size() + std::min(more, qdl::py::detail::kReserveBound);
    if (wanted > found_.capacity()) found_.reserve(std::max(wanted, 2 * found_.capacity()));
  }

  std::string_view code_;
  Ref code_str_;
  std::vector<PyObject*> found_;  // owned references
};

PyObject* walk_body(std::size_t index, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const RecordClass& c = kClasses[index];
  PyObject* code = nargs == 1 && !kwnames ? args[0] : nullptr;
  if (!code) {
    std::span<PyObject* const> interned;
    if (kWalk.interned) interned = {kWalk.interned, 1};
    const CallShape shape{c.names->walk, kWalkParams, interned};
    MatchedArgs values(1);
    if (!match_arguments(shape, args, nargs, kwnames, values)) return nullptr;
    code = values[0];
  }
  // The arguments first, then the borrow, then the code.
  SharedBorrow borrow;
  if (!SharedBorrow::acquire(as_record(self)->borrow, borrow)) return nullptr;
  std::string_view text;
  if (!code_from_py(code, text)) {
    add_argument_note("code");
    return nullptr;
  }
  Walker walker(text);
  if (!walker.descend(self)) return nullptr;
  return walker.result();
}

// ---- repr ------------------------------------------------------------------------------

PyObject* repr_body(std::size_t index, PyObject* self) {
  SharedBorrow borrow;
  if (!SharedBorrow::acquire(as_record(self)->borrow, borrow)) return nullptr;
  return new_str(kClasses[index].names->repr).release();
}

// ---- type objects ----------------------------------------------------------------------

PyObject* build_record_type(std::size_t index) {
  const RecordClass& c = kClasses[index];
  const CallableRow methods[] = {
      {&kWalk, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(c.walk)), nullptr}};
  const PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(c.construct)},
                               {Py_tp_repr, reinterpret_cast<void*>(c.repr)}};
  const ClassSpec spec{
      .name = c.spec->code.data(),
      .module = kModuleName,
      .doc = c.spec->doc.data(),
      .basic_size = int(kRecordStart + c.size),
      .instance_dict = true,
      .dict_offset = Py_ssize_t(offsetof(RecordObject, dict)),
      .dealloc = record_dealloc,
      .traverse = record_traverse,
      .clear = record_clear,
      .methods = methods,
      .properties = c.properties,
      .slots = slots,
  };
  Ref type = Ref::steal(build_type(spec));
  if (!type) return nullptr;
  // Kept to tell when Python code has replaced the class's walk.
  PyObject* walk = PyObject_GetAttr(type.get(), walk_name());
  if (!walk) return nullptr;
  Py_XDECREF(std::exchange(g_state[index].walk_method, walk));
  return type.release();
}

// ---- registration ----------------------------------------------------------------------

#ifdef QDL_TEST_HOOKS
// Test builds only: _live_text_blocks() beside the classes, outside __all__.
PyObject* live_text_blocks_entry(PyObject*, PyObject*) { return PyLong_FromLongLong(live_text_blocks()); }
PyMethodDef g_live_text_blocks_def = {"_live_text_blocks", live_text_blocks_entry, METH_NOARGS,
                                      "Blocks of long record texts allocated and not yet released."};

int add_test_hooks(PyObject* module) {
  Ref function = Ref::steal(PyCFunction_NewEx(&g_live_text_blocks_def, nullptr, nullptr));
  if (!function) return -1;
  return PyObject_SetAttrString(module, g_live_text_blocks_def.ml_name, function.get());
}
#endif

}  // namespace

int add_record_classes(PyObject* module, AddToModule add) {
  for (std::size_t i = 0; i < kClassCount; ++i) {
    const RecordClass& c = kClasses[i];
    PyObject* type = type_object(g_state[i].cell, c.spec->code.data(), c.build);
    if (!type) return -1;
    if (add(module, new_str(c.spec->code).get(), type) < 0) return -1;
  }
#ifdef QDL_TEST_HOOKS
  if (add_test_hooks(module) < 0) return -1;
#endif
  return 0;
}

}  // namespace qdl::py::records
