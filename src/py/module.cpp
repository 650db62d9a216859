// Module initialisation: the one exported symbol, the module definition and the
// execution step that adds every function and class in their fixed order.
#include <unistd.h>

#include <vector>

#include "py/bind/gil.hpp"
#include "py/bind/guard.hpp"
#include "py/bind/objects.hpp"
#include "py/bind/types.hpp"
#include "common/allocator.hpp"
#include "common/give_back.hpp"
#include "py/functions/functions.hpp"
#include "py/records/records.hpp"
#include "py/sidecar.hpp"

namespace qdl::py {
namespace {

// The one add operation of the module: appends `name` to `__all__` (creating
// it) and sets the attribute. 0, or -1 with the exception set.
int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = new_list(0);
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    raise_wrong_type(all.get(), "list");
    return -1;
  }
  if (PyList_Append(all.get(), name) < 0) fault_from_python("could not append __name__ to __all__");
  if (PyObject_SetAttr(module, name, value) < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return -1;
  }
  return 0;
}

// One row per addition, in the order of addition: a function, a class, or the
// family of group record classes.
struct Registration {
  enum class Kind : std::uint8_t { Function, Class, RecordClasses };
  Kind kind;
  CallableRow function{};             // Kind::Function
  const char* class_name = nullptr;   // Kind::Class
  TypeCell* cell = nullptr;
  TypeBuilder builder = nullptr;
  int (*add_classes)(PyObject* module, records::AddToModule add) = nullptr;  // Kind::RecordClasses
};

template <const CallableSpec& S>
constexpr Registration function_row() {
  return {Registration::Kind::Function, callable_row<S>()};
}

constexpr Registration class_row(const char* name, TypeCell* cell, TypeBuilder builder) {
  return {Registration::Kind::Class, {}, name, cell, builder};
}

// Adds every group record class in order.
constexpr Registration record_classes_row(int (*add_classes)(PyObject* module, records::AddToModule add)) {
  return {Registration::Kind::RecordClasses, {}, nullptr, nullptr, nullptr, add_classes};
}

const Registration kRegistrations[] = {
    function_row<kEngineVersion>(),
    function_row<kEngineFingerprint>(),
    function_row<kRunCheck>(),
    function_row<kFixFile>(),
    function_row<kStagedWrite>(),
    function_row<kListRules>(),
    function_row<kDiffFiles>(),
    function_row<kMergeFiles>(),
    function_row<kParsePrimitives>(),
    function_row<kParseArrow>(),
    function_row<kParseCompatArrow>(),
    function_row<kReadGroupsRaw>(),
    function_row<kRenderReadJson>(),
    function_row<kRenderReadCsv>(),
    function_row<kResolveDict>(),
    function_row<kDictGroupUnitType>(),
    function_row<kEmitAgs4FromArrow>(),
    function_row<kEmitAgs4FromArrowUnchecked>(),
    function_row<kEmitAgs4Compat>(),
    function_row<kEmitAgs4CompatToPath>(),
    class_row("Sidecar", &g_sidecar_type, sidecar_build_type),
    function_row<kRegistryGroupsJson>(),
    function_row<kRegistryAncestorChain>(),
    function_row<kRegistryInheritedKeyNames>(),
    function_row<kRegistryDictionaryJson>(),
    function_row<kRegistryAbbreviationsJson>(),
    function_row<kRegistryEditions>(),
    function_row<kResolveEncodingLabel>(),
    function_row<kRegistryFallbackEdition>(),
    function_row<kRegistryTypeClashModes>(),
    function_row<kRegistryMissingTranModes>(),
    function_row<kRegistryDictRowsModes>(),
    function_row<kRegistryRowOrderModes>(),
    function_row<kRegistryCodeCaseModes>(),
    function_row<kCanonicalType>(),
    function_row<kDisplayHint>(),
    function_row<kParseValue>(),
    function_row<kTransportPack>(),
    function_row<kTransportUnpack>(),
    function_row<kTransportLock>(),
    function_row<kTransportUnlock>(),
    function_row<kTransportPackBytes>(),
    function_row<kTransportUnpackBytes>(),
    function_row<kTransportLockBytes>(),
    function_row<kTransportUnlockBytes>(),
    record_classes_row(records::add_record_classes),
    function_row<kAgs4ToExcel>(),
    function_row<kExcelToAgs4>(),
    function_row<kAgs4BytesToXlsx>(),
    function_row<kXlsxBytesToAgs4>(),
};

// The method records of the module functions, with their docstrings; made once
// per process, with the interpreter lock held.
PyMethodDef* function_table() {
  static PyMethodDef* const table = [] {
    std::vector<CallableRow> functions;
    for (const Registration& r : kRegistrations)
      if (r.kind == Registration::Kind::Function) functions.push_back(r.function);
    return method_table(functions);
  }();
  return table;
}

int add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
  Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name));
  if (!function) return -1;
  Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return -1;
  return add_to_module(module, name.get(), function.get());
}

int add_class(PyObject* module, const Registration& r) {
  PyObject* type = type_object(*r.cell, r.class_name, r.builder);
  if (!type) return -1;
  return add_to_module(module, new_str(r.class_name).get(), type);
}

// Around the interpreter's fork, the thread that gives memory back ends
// (common/give_back.hpp): a fork made soon after a large call finds no thread
// of ours. CPython 3.13 counts the process's threads once the hooks of after
// the fork have run, and a hook registered after ours (logging's) may run
// pending calls first: on the process's first thread (the only one that can
// fork with no other thread) what waited for the giving-back thread is given
// back from a pending call, with no thread started.
PyObject* give_back_before_fork(PyObject*, PyObject*) {
  GilReleased nogil;  // it may be giving back: a few milliseconds
  before_fork();
  return Py_NewRef(Py_None);
}
int give_back_after_fork_returned(void*) {
  GilReleased nogil;
  give_back_after_fork_in_parent();
  return 0;
}
bool on_first_thread() {
#ifdef __linux__
  return gettid() == getpid();
#else
  return true;
#endif
}
PyObject* give_back_after_fork(PyObject*, PyObject*) {
  if (!on_first_thread() || Py_AddPendingCall(give_back_after_fork_returned, nullptr) != 0) after_fork_in_parent();
  return Py_NewRef(Py_None);
}
PyMethodDef kBeforeFork = {"_before_fork", give_back_before_fork, METH_NOARGS, nullptr};
PyMethodDef kAfterFork = {"_after_fork_in_parent", give_back_after_fork, METH_NOARGS, nullptr};

int hook_into_fork() {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return -1;
  Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!register_at_fork) return -1;
  Ref before = Ref::steal(PyCFunction_NewEx(&kBeforeFork, nullptr, nullptr));
  Ref after = Ref::steal(PyCFunction_NewEx(&kAfterFork, nullptr, nullptr));
  Ref kwargs = Ref::steal(PyDict_New());
  Ref args = Ref::steal(PyTuple_New(0));
  if (!before || !after || !kwargs || !args || PyDict_SetItemString(kwargs.get(), "before", before.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "after_in_parent", after.get()) < 0)
    return -1;
  return Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get())) ? 0 : -1;
}

int module_exec(PyObject* module) {
  return guarded_status([&]() -> int {
    if (!module) return -1;  // CPython's pending exception stands
    if (!PyModule_Check(module)) {
      raise_wrong_type(module, "module");
      return -1;
    }
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    PyMethodDef* next_function = function_table();
    for (const Registration& r : kRegistrations) {
      int status = 0;
      switch (r.kind) {
        case Registration::Kind::Function: status = add_function(module, module_name.get(), next_function++); break;
        case Registration::Kind::Class: status = add_class(module, r); break;
        case Registration::Kind::RecordClasses: status = r.add_classes(module, add_to_module); break;
      }
      if (status < 0) return -1;
    }
    return hook_into_fork();
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_quendril_native",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qdl::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quendril_native() {
#if !defined(QDL_SYSTEM_ALLOCATOR)
  if (const char* why = qdl::allocator_unavailable()) {
    PyErr_Format(PyExc_ImportError, "quendril cannot load its allocator: %s", why);
    return nullptr;
  }
#endif
  return PyModuleDef_Init(&qdl::py::kModule);
}
