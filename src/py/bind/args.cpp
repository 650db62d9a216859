/*
 * Turns the arguments of a CPython call into C++ values. Binding comes first: bind places each
 * borrowed argument in values_ at its parameter's position in the table, and bind_tuple rearranges
 * a tuple and dict into the same vector form and passes it on. The converters then look a
 * parameter up by name and read its slot, where a null pointer means absent. A failed step leaves
 * a Python exception pending and returns false, so a caller must stop at the first false.
 */
#include "py/bind/args.hpp"

#include <string>

#include "common/fault.hpp"
#include "py/bind/ref.hpp"

namespace qdl::py {
namespace {

// Used while an error message is being built, so its own failures are cleared and replaced by
// "object"; otherwise they would displace the error being reported.
std::string type_name(PyObject* value) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return std::string(s, size_t(n));
}

std::string quoted_list(const std::string* names, size_t count) {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // With three names, i = 1 adds ", " and i = 2 adds ", and "; with two, the only separator is "
    // and ".
    if (i > 0) out += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// Recognises the type by module and name, which needs no numpy import here. Both spellings are
// accepted because NumPy 2 names the type "bool" and earlier releases "bool_".
bool is_numpy_bool(PyObject* value) {
  PyTypeObject* tp = Py_TYPE(value);
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  std::string name = type_name(value);
  return name == "bool_" || name == "bool";
}

}  // namespace

const char* utf8_of(PyObject* str, Py_ssize_t* size) { return PyUnicode_AsUTF8AndSize(str, size); }

void raise_wrong_type(PyObject* value, const char* expected) {
  if (value == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_name(value).c_str(), expected);
}

void add_argument_note(std::string_view name) {
  // Takes the exception off the thread and owns it, so the calls below run with no error pending.
  // PyErr_SetRaisedException takes that reference back at the end, which is why exc is not
  // released here.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  std::string note = "while processing '" + std::string(name) + "'";
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(note.data(), Py_ssize_t(note.size())));
  if (text) {
    Ref method = Ref::steal(PyUnicode_FromString("add_note"));
    PyObject* call_args[] = {exc, text.get()};
    // The count of 2 covers exc, as self, and the note text. The offset flag lets the callee
    // overwrite call_args[0] temporarily.
    Ref r = method ? Ref::steal(PyObject_VectorcallMethod(method.get(), call_args,
                                                          2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr))
                   : Ref();
    if (!r) PyErr_Clear();  // a Python without notes passes the exception unchanged
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
}

std::string text_signature(std::string_view name, std::span<const Param> params) {
  std::string out(name);
  out += '(';
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    out += params[i].name;
    if (!params[i].required()) {
      out += '=';
      out += params[i].default_text;
    }
  }
  out += ')';
  return out;
}

// Expects the slots to be empty, as they are in a new BoundArgs: a filled slot counts as an
// argument already given. Positional values come first in args, and the value of keyword k is at
// args[nargs + k].
bool BoundArgs::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t total = Py_ssize_t(params_.size());
  // values_ and missing both have kMaxParams elements, so this check must come before anything is
  // written to them.
  if (total > kMaxParams) fault("too many parameters in a table");
  if (nargs > total) {
    Py_ssize_t required = 0;
    for (const Param& p : params_) required += p.required();
    const char* verb = nargs == 1 ? "was" : "were";
    std::string name = display_name();
    // With three parameters, one of them required, and four values, the message says "takes from 1
    // to 3 positional arguments but 4 were given".
    if (required == total)
      PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", name.c_str(), total,
                   nargs, verb);
    else
      PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given",
                   name.c_str(), required, total, nargs, verb);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      int found = -1;
      // Interned names usually match by pointer; compare texts otherwise.
      Py_ssize_t klen = 0;
      const char* ktext = PyUnicode_AsUTF8AndSize(key, &klen);
      // A keyword holding a lone surrogate has no UTF-8 form; the encoding error stays pending.
      if (!ktext) return false;
      for (Py_ssize_t i = 0; i < total; ++i)
        if (params_[i].name == std::string_view(ktext, size_t(klen))) {
          found = int(i);
          break;
        }
      std::string name = display_name();
      if (found < 0) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", name.c_str(), key);
        return false;
      }
      // The slot was filled by a positional value or an earlier keyword, as in f(1, a=2) where a
      // is the first parameter.
      if (values_[found]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", name.c_str(), key);
        return false;
      }
      values_[found] = args[nargs + k];
    }
  }
  // Checked only after the keywords are placed, since a keyword may supply a required parameter.
  std::string missing[kMaxParams];
  size_t nmissing = 0;
  for (Py_ssize_t i = 0; i < total; ++i)
    if (params_[i].required() && !values_[i]) missing[nmissing++] = std::string(params_[i].name);
  if (nmissing) {
    std::string msg = display_name() + " missing " + std::to_string(nmissing) + " required positional " +
                      (nmissing == 1 ? "argument" : "arguments") + ": " + quoted_list(missing, nmissing);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  // An explicit None where the default is None means absent.
  for (Py_ssize_t i = 0; i < total; ++i)
    if (values_[i] == Py_None && params_[i].defaults_to_none()) values_[i] = nullptr;
  return true;
}

bool BoundArgs::bind_tuple(PyObject* args, PyObject* kwargs) {
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  Py_ssize_t nkw = kwargs ? PyDict_Size(kwargs) : 0;
  PyObject* stack[2 * kMaxParams + 2];
  if (nargs > kMaxParams + 1) nargs = kMaxParams + 1;  // only the count matters past the limit
  Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  // bind rejects a surplus of positional values before it reads args, so a null vector is enough
  // here. Past this line the positional count is at most the table size.
  if (given > Py_ssize_t(params_.size())) return bind(nullptr, given, nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GetItem(args, i);
  // Both counts are capped at 21, which fits the 42 slots of stack. Dropping further keywords
  // cannot make a bad call succeed: 21 keys cannot each fill a different one of at most 20
  // parameters, so bind still fails.
  if (nkw > kMaxParams + 1) nkw = kMaxParams + 1;
  Ref names = Ref::steal(PyTuple_New(nkw));
  if (!names) return false;
  Py_ssize_t pos = 0, k = 0;
  PyObject *key, *value;
  while (kwargs && k < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
    // PyTuple_SetItem takes over a reference, while PyDict_Next only lends one. The values in
    // stack stay borrowed from the tuple and dict, which must outlive their use.
    Py_INCREF(key);
    PyTuple_SetItem(names.get(), k, key);
    stack[nargs + k] = value;
    ++k;
  }
  return bind(stack, nargs, nkw ? names.get() : nullptr);
}

// The name must be spelled exactly as in the table; an unknown one ends in fault, not in a Python
// error for the caller to handle.
int BoundArgs::index_of(std::string_view name) const {
  for (size_t i = 0; i < params_.size(); ++i)
    if (params_[i].name == name) return int(i);
  fault("no parameter named " + std::string(name));
}

PyObject* BoundArgs::raw(std::string_view name) const { return values_[index_of(name)]; }

// Needs an exception already pending, because add_argument_note does nothing without one. The
// constant false lets a converter fail in a single return.
bool BoundArgs::fail_note(int index) const {
  add_argument_note(params_[size_t(index)].name);
  return false;
}

bool BoundArgs::text(std::string_view name, std::string& out) const {
  int i = index_of(name);
  PyObject* v = values_[i];
  // An absent value is reported like None, giving "'None' is not an instance of 'str'".
  if (!v) v = Py_None;
  if (!PyUnicode_Check(v)) {
    raise_wrong_type(v, "str");
    return fail_note(i);
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v, &n);
  if (!s) return fail_note(i);
  out.assign(s, size_t(n));
  return true;
}

bool BoundArgs::opt_text(std::string_view name, std::optional<std::string>& out) const {
  out.reset();
  // Tested before text is called, which would reject an absent value. bind has already emptied the
  // slot of an explicit None where the default is None.
  if (!raw(name)) return true;
  std::string value;
  if (!text(name, value)) return false;
  out = std::move(value);
  return true;
}

bool BoundArgs::flag(std::string_view name, bool& out) const {
  int i = index_of(name);
  PyObject* v = values_[i];
  if (!v) {
    // Only the exact default text "True" gives true; any other default gives false.
    out = params_[size_t(i)].default_text == "True";
    return true;
  }
  if (PyBool_Check(v)) {
    out = v == Py_True;
    return true;
  }
  // Plain integers are not accepted as flags: 1 passes neither check and raises TypeError.
  if (is_numpy_bool(v)) {
    int truth = PyObject_IsTrue(v);
    if (truth < 0) return fail_note(i);
    out = truth != 0;
    return true;
  }
  raise_wrong_type(v, "bool");
  return fail_note(i);
}

// The order of the checks matters: a str is also a sequence, so it must be refused before the
// general sequence branch. If an item fails there, out keeps the bytes converted so far.
bool BoundArgs::bytes(std::string_view name, std::string& out) const {
  int i = index_of(name);
  PyObject* v = values_[i];
  if (!v) v = Py_None;
  if (PyBytes_Check(v)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(v, &data, &n) < 0) return fail_note(i);
    out.assign(data, size_t(n));
    return true;
  }
  if (PyByteArray_Check(v)) {
    out.assign(PyByteArray_AsString(v), size_t(PyByteArray_Size(v)));
    return true;
  }
  if (PyUnicode_Check(v)) {  // a text is never taken as bytes
    raise_wrong_type(v, "bytes");
    return fail_note(i);
  }
  if (!PySequence_Check(v)) {
    raise_wrong_type(v, "Sequence");
    return fail_note(i);
  }
  Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return fail_note(i);
  out.clear();
  for (Py_ssize_t k = 0; k < n; ++k) {
    Ref item = Ref::steal(PySequence_GetItem(v, k));
    if (!item) return fail_note(i);
    // bool is a subclass of int, so True passes and becomes the byte 1.
    if (!PyLong_Check(item.get())) {
      raise_wrong_type(item.get(), "int");
      return fail_note(i);
    }
    long long byte = PyLong_AsLongLong(item.get());
    // -1 is both the error marker and a possible value; a genuine -1 goes on to the range check
    // and is refused there.
    if (byte == -1 && PyErr_Occurred()) return fail_note(i);
    if (byte < 0 || byte > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return fail_note(i);
    }
    out.push_back(char(byte));
  }
  return true;
}

bool BoundArgs::opt_bytes(std::string_view name, std::optional<std::string>& out) const {
  out.reset();
  if (!raw(name)) return true;
  std::string value;
  if (!bytes(name, value)) return false;
  out = std::move(value);
  return true;
}

// The view points into the bytes object itself, so it must not be used after that object is
// released. A bytearray is refused; its buffer can move when it is resized.
bool BoundArgs::exact_bytes(std::string_view name, std::string_view& out) const {
  int i = index_of(name);
  PyObject* v = values_[i];
  if (!v) v = Py_None;
  if (!PyBytes_Check(v)) {
    raise_wrong_type(v, "bytes");
    return fail_note(i);
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(v, &data, &n) < 0) return fail_note(i);
  out = std::string_view(data, size_t(n));
  return true;
}

bool BoundArgs::integer(std::string_view name, long long& out, long long lo, long long hi) const {
  int i = index_of(name);
  PyObject* v = values_[i];
  if (!v) {
    // The default text must be a decimal integer: std::stoll throws on "None". The default is not
    // checked against lo and hi.
    out = std::stoll(std::string(params_[size_t(i)].default_text));
    return true;
  }
  if (!PyLong_Check(v)) {
    raise_wrong_type(v, "int");
    return fail_note(i);
  }
  long long value = PyLong_AsLongLong(v);
  if (value == -1 && PyErr_Occurred()) return fail_note(i);
  // Both bounds are inclusive. A value too large for long long has already failed above with
  // Python's own OverflowError.
  if (value < lo || value > hi) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return fail_note(i);
  }
  out = value;
  return true;
}

bool BoundArgs::opt_integer(std::string_view name, std::optional<long long>& out, long long lo,
                            long long hi) const {
  out.reset();
  // Returning here keeps a default of "None" away from the std::stoll in integer.
  if (!raw(name)) return true;
  long long value = 0;
  if (!integer(name, value, lo, hi)) return false;
  out = value;
  return true;
}

}  // namespace qdl::py
