// Module initialisation: the one exported symbol, the module definition and the
// execution step that adds every function and class in their fixed order.
#include <deque>
#include <string>
#include <vector>

#include "py/bind/guard.hpp"
#include "py/bind/ref.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"

namespace qdl::py {

PyObject* raise_pending(const FunctionSpec& spec) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented in this build of the engine", spec.name);
  return nullptr;
}

namespace {

// One row per addition, in the order of addition.
struct Registration {
  const FunctionSpec* function;
  PyCFunction entry;
  int flags;
};

template <const FunctionSpec& S>
constexpr Registration with_args() {
  return {&S, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<S>)), kFlagsWithArgs};
}
template <const FunctionSpec& S>
constexpr Registration no_args() {
  return {&S, &noargs_entry<S>, kFlagsNoArgs};
}

// Placeholder rows mark where the classes go; they join as their types land.
constexpr Registration kSidecarClass{nullptr, nullptr, 0};
constexpr Registration kGroupClasses{nullptr, nullptr, 1};

const Registration kRegistrations[] = {
    no_args<kEngineVersion>(),
    no_args<kEngineFingerprint>(),
    with_args<kRunCheck>(),
    with_args<kFixFile>(),
    with_args<kStagedWrite>(),
    no_args<kListRules>(),
    with_args<kDiffFiles>(),
    with_args<kMergeFiles>(),
    with_args<kParsePrimitives>(),
    with_args<kParseArrow>(),
    with_args<kParseCompatArrow>(),
    with_args<kReadGroupsRaw>(),
    with_args<kRenderReadJson>(),
    with_args<kRenderReadCsv>(),
    with_args<kResolveDict>(),
    with_args<kDictGroupUnitType>(),
    with_args<kEmitAgs4FromArrow>(),
    with_args<kEmitAgs4FromArrowUnchecked>(),
    with_args<kEmitAgs4Compat>(),
    with_args<kEmitAgs4CompatToPath>(),
    kSidecarClass,
    no_args<kRegistryGroupsJson>(),
    with_args<kRegistryAncestorChain>(),
    with_args<kRegistryInheritedKeyNames>(),
    with_args<kRegistryDictionaryJson>(),
    with_args<kRegistryAbbreviationsJson>(),
    no_args<kRegistryEditions>(),
    with_args<kResolveEncodingLabel>(),
    no_args<kRegistryFallbackEdition>(),
    no_args<kRegistryTypeClashModes>(),
    no_args<kRegistryMissingTranModes>(),
    no_args<kRegistryDictRowsModes>(),
    no_args<kRegistryRowOrderModes>(),
    no_args<kRegistryCodeCaseModes>(),
    with_args<kCanonicalType>(),
    with_args<kDisplayHint>(),
    with_args<kParseValue>(),
    with_args<kTransportPack>(),
    with_args<kTransportUnpack>(),
    with_args<kTransportLock>(),
    with_args<kTransportUnlock>(),
    with_args<kTransportPackBytes>(),
    with_args<kTransportUnpackBytes>(),
    with_args<kTransportLockBytes>(),
    with_args<kTransportUnlockBytes>(),
    kGroupClasses,
    with_args<kAgs4ToExcel>(),
    with_args<kExcelToAgs4>(),
    with_args<kAgs4BytesToXlsx>(),
    with_args<kXlsxBytesToAgs4>(),
};

// Method records and docstrings live for the life of the process; built once,
// with the interpreter lock held.
struct MethodTable {
  std::deque<std::string> docs;
  std::vector<PyMethodDef> defs;
};

const MethodTable& method_table() {
  static const MethodTable table = [] {
    MethodTable t;
    for (const Registration& r : kRegistrations) {
      if (!r.function) continue;
      const FunctionSpec& f = *r.function;
      auto params = r.flags == kFlagsNoArgs ? std::span<const Param>() : f.params;
      t.docs.push_back(text_signature(f.name, params) + "\n--\n\n" + f.prose);
    }
    size_t doc = 0;
    for (const Registration& r : kRegistrations) {
      if (!r.function) continue;
      t.defs.push_back({r.function->name, r.entry, r.flags, t.docs[doc++].c_str()});
    }
    return t;
  }();
  return table;
}

// Appends `name` to __all__ (creating it) and sets the attribute.
int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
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

int add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
  Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name));
  if (!function) return -1;
  Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return -1;
  return add_to_module(module, name.get(), function.get());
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
    auto& defs = const_cast<std::vector<PyMethodDef>&>(method_table().defs);
    size_t next = 0;
    for (const Registration& r : kRegistrations) {
      if (!r.function) continue;  // classes: added once their types are built
      if (add_function(module, module_name.get(), &defs[next++]) < 0) return -1;
    }
    return 0;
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
  return PyModuleDef_Init(&qdl::py::kModule);
}
