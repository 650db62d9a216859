/*
 * Turns the arguments of a Python call into a typed C++ argument struct in two stages, and writes
 * the exceptions for calls that do not fit. match_arguments sorts borrowed object pointers into
 * one slot per parameter, positional values first and keywords after, and refuses surplus,
 * unknown, doubled or missing ones. convert_arguments then runs each row's converter on the filled
 * slots, so an absent optional argument leaves its member at the default. Functions that return
 * bool follow one convention: false from a matcher or converter means an exception is set, while
 * the probes unsigned_byte_buffer and is_numpy_bool answer false with none left behind. The
 * converters borrow or copy depending on their output type, which decides how long a result may be
 * used.
 */
#include "py/bind/params.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "common/fault.hpp"
#include "py/bind/guard.hpp"
#include "py/bind/once.hpp"
#include "py/bind/ref.hpp"

namespace qdl::py {
namespace {

// The type's name (`qualified`: its __qualname__, so a nested class shows its
// outer class too), or `fallback` when it cannot be read.
std::string type_name(PyObject* value, bool qualified = false, const char* fallback = "object") {
  PyTypeObject* type = Py_TYPE(value);
  Ref name = Ref::steal(qualified ? PyType_GetQualName(type) : PyType_GetName(type));
  Py_ssize_t n = 0;
  const char* s = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
  if (!s) {
    // The callers are composing an error message of their own, so a failed name lookup must not
    // leave a second exception pending.
    PyErr_Clear();
    return fallback;
  }
  // Copied while `name` still holds the str, because `s` points into that object's own UTF-8
  // buffer.
  return std::string(s, std::size_t(n));
}

// Returns false in every case, so that a converter can raise and fail in one return statement.
bool raise_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

// One byte of a sequence of integers: anything with __index__ in 0..255.
bool byte_of(PyObject* item, char& out) {
  // Tested before PyNumber_Index so that an item without __index__ gets the fixed "not an instance
  // of 'int'" text instead of Python's own.
  if (!PyIndex_Check(item)) {
    raise_wrong_type(item, "int");
    return false;
  }
  Ref index = Ref::steal(PyNumber_Index(item));
  if (!index) return false;
  const long long byte = PyLong_AsLongLong(index.get());
  // -1 is both the error mark and a legal reading, so only a pending exception tells them apart. A
  // real -1 passes here and is refused by the range test below, while an int too large for long
  // long leaves with Python's OverflowError.
  if (byte == -1 && PyErr_Occurred()) return false;
  if (byte < 0 || byte > 255) return raise_out_of_range();
  out = char(byte);
  return true;
}

// A buffer of unsigned bytes (format "B", item size 1, contiguous): copied in
// one go. False without an exception when the object offers no such buffer.
bool unsigned_byte_buffer(PyObject* value, std::string& out) {
  if (!PyObject_CheckBuffer(value)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
    // An object that cannot give a contiguous view is no error yet: the Bytes converter goes on to
    // read it item by item.
    PyErr_Clear();
    return false;
  }
  // In the buffer protocol a null format means unsigned bytes. Signed bytes (format "b") also have
  // item size 1 but are turned down here, so their values meet the 0..255 check one at a time.
  const bool unsigned_bytes =
      view.itemsize == 1 && (view.format == nullptr || std::strcmp(view.format, "B") == 0);
  // The copy has to come before the release, after which view.buf may no longer be read.
  if (unsigned_bytes) out.assign(static_cast<const char*>(view.buf), std::size_t(view.len));
  PyBuffer_Release(&view);
  return unsigned_bytes;
}

std::string quoted_list(const std::vector<std::string_view>& names) {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator is chosen by the name about to be added. Two names get a bare " and "; with
    // three, i = 1 gives ", " and i = 2 gives ", and " because i + 1 equals the size.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out.append("'").append(names[i]).append("'");
  }
  return out;
}

// Keyword-only rows are left out, so the result is the largest number of positional values that
// both forms of match_arguments accept.
std::size_t positional_count(std::span<const Param> params) {
  return std::size_t(std::count_if(params.begin(), params.end(),
                                   [](const Param& p) { return p.kind == ParamKind::PositionalOrKeyword; }));
}

bool too_many_positional(const CallShape& shape, Py_ssize_t nargs) {
  std::size_t positional = 0, required = 0;
  for (const Param& p : shape.params)
    if (p.kind == ParamKind::PositionalOrKeyword) {
      ++positional;
      // Adds 1 for a required row and 0 for an optional one. With one required row out of three
      // and four values given, the text reads "takes from 1 to 3 positional arguments but 4 were
      // given".
      required += p.required;
    }
  // The display name is a string_view, which need not end in a NUL, while %s needs one; hence the
  // copy.
  const std::string name(shape.display);
  const char* verb = nargs == 1 ? "was" : "were";
  if (required == positional)
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", name.c_str(), positional,
                 nargs, verb);
  else
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given", name.c_str(),
                 required, positional, nargs, verb);
  return false;
}

// The index of the parameter named by `key`, or -1: the interned name's pointer
// first (keyword names written in Python code are interned), then the text.
Py_ssize_t parameter_index(const CallShape& shape, PyObject* key) {
  // An empty `interned` just skips this loop, and the comparison by text below decides alone.
  for (std::size_t i = 0; i < shape.interned.size(); ++i)
    if (shape.interned[i] == key) return Py_ssize_t(i);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
  if (!text) {
    // A key that is no str or has no UTF-8 form matches no parameter; the encoding error is
    // dropped so that place_keyword can report an unexpected keyword instead.
    PyErr_Clear();
    return -1;
  }
  const std::string_view name(text, std::size_t(size));
  for (std::size_t i = 0; i < shape.params.size(); ++i)
    if (shape.params[i].name == name) return Py_ssize_t(i);
  return -1;
}

bool place_keyword(const CallShape& shape, PyObject* key, PyObject* value, MatchedArgs& out) {
  const Py_ssize_t i = parameter_index(shape, key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", std::string(shape.display).c_str(),
                 key);
    return false;
  }
  // Positional values are placed before any keyword, so a filled slot means the parameter was
  // given twice, as in f(1, a=2) where `a` comes first.
  if (out[std::size_t(i)]) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", std::string(shape.display).c_str(),
                 key);
    return false;
  }
  out[std::size_t(i)] = value;
  return true;
}

bool check_required(const CallShape& shape, const MatchedArgs& out) {
  // Fast path: nothing required is missing (every call that binds).
  bool complete = true;
  // A slot passes when its parameter is optional or its value is present; one required empty slot
  // turns the whole result false.
  for (std::size_t i = 0; i < shape.params.size(); ++i) complete &= !shape.params[i].required || out[i] != nullptr;
  if (complete) return true;
  // Only one kind is reported per call, positional before keyword-only. Two missing positional
  // parameters give "f() missing 2 required positional arguments: 'a' and 'b'", even if a
  // keyword-only one is missing too.
  for (ParamKind kind : {ParamKind::PositionalOrKeyword, ParamKind::KeywordOnly}) {
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < shape.params.size(); ++i)
      if (shape.params[i].kind == kind && shape.params[i].required && !out[i]) missing.push_back(shape.params[i].name);
    if (missing.empty()) continue;
    std::string msg(shape.display);
    msg += " missing " + std::to_string(missing.size()) + " required " +
           (kind == ParamKind::PositionalOrKeyword ? "positional " : "keyword-only ") +
           (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  return true;
}

}  // namespace

// ---- converters ------------------------------------------------------------

bool ArgConverter<std::string>::convert(PyObject* value, std::string& out) {
  // Shares the type check and the encoding with StrView, then copies, so the result may outlive
  // the Python str.
  StrView view;
  if (!ArgConverter<StrView>::convert(value, view)) return false;
  out.assign(view.value);
  return true;
}

bool ArgConverter<StrView>::convert(PyObject* value, StrView& out) {
  if (!PyUnicode_Check(value)) {
    raise_wrong_type(value, "str");
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(value, &n);
  // A str with lone surrogates has no UTF-8 form; the encoding error Python raised stands and
  // `out` is left as it was.
  if (!s) return false;
  out.value = std::string_view(s, std::size_t(n));
  return true;
}

// Strict on purpose of the type: 0, 1 and other truthy objects are refused, and only Python's two
// bools and NumPy's boolean scalar get through.
bool ArgConverter<bool>::convert(PyObject* value, bool& out) {
  if (PyBool_Check(value)) {
    out = value == Py_True;
    return true;
  }
  if (is_numpy_bool(value)) {
    // Asking for the truth value runs the object's own code, which may raise; -1 passes that
    // exception on.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_wrong_type(value, "bool");
  return false;
}

bool ArgConverter<Bytes>::convert(PyObject* value, Bytes& out) {
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(value, &data, &n) < 0) return false;
    out.value.assign(data, std::size_t(n));
    return true;
  }
  if (PyByteArray_Check(value)) {
    out.value.assign(PyByteArray_AsString(value), std::size_t(PyByteArray_Size(value)));
    return true;
  }
  // Must come before the item-by-item reading, which would refuse a str with a text about
  // sequences rather than about bytes.
  if (PyUnicode_Check(value)) {  // a text is never taken as bytes
    raise_wrong_type(value, "bytes");
    return false;
  }
  if (unsigned_byte_buffer(value, out.value)) return true;
  // The loop below appends, and takes an empty string as the sign of the first item, so earlier
  // content has to go first.
  out.value.clear();
  return detail::for_each_item(value, "int", [&](PyObject* item, std::size_t reserve) {
    if (out.value.empty()) out.value.reserve(reserve);
    char byte = 0;
    if (!byte_of(item, byte)) return false;
    out.value.push_back(byte);
    return true;
  });
}

bool ArgConverter<ExactBytes>::convert(PyObject* value, ExactBytes& out) {
  if (!PyBytes_Check(value)) {
    raise_wrong_type(value, "bytes");
    return false;
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(value, &data, &n) < 0) return false;
  // The view points into the bytes object itself, so it holds only while the caller keeps that
  // object alive.
  out.value = std::string_view(data, std::size_t(n));
  return true;
}

bool ArgConverter<BytesView>::convert(PyObject* value, BytesView& out) {
  if (PyBytes_Check(value)) {
    ExactBytes view;
    if (!ArgConverter<ExactBytes>::convert(value, view)) return false;
    out.borrowed = view.value;
    // bytes() prefers `copied` whenever it is set, so a leftover copy would hide the view just
    // stored. For the same reason the copying path below can leave `borrowed` alone.
    out.copied.reset();
    return true;
  }
  Bytes copy;
  if (!ArgConverter<Bytes>::convert(value, copy)) return false;
  out.copied = std::move(copy.value);
  return true;
}

bool ArgConverter<Path>::convert(PyObject* value, Path& out) {
  if (!PyUnicode_Check(value)) {
    raise_wrong_type(value, "str");
    return false;
  }
  // The file system's encoding, as open() uses it: a name that is not valid
  // UTF-8 (surrogate-escaped by os.listdir) opens as the bytes it stands for.
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(value));
  if (!encoded) return false;
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &n) < 0) return false;
  // `encoded` is a temporary that dies on return, so the path is copied out of it.
  out.value.assign(data, std::size_t(n));
  // Nothing truncates a path at a NUL byte: it is refused.
  if (out.value.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "file name contained an unexpected NUL byte");
    return false;
  }
  return true;
}

namespace detail {

// The callback is a plain function pointer with an untyped target, which lets the map converters
// of every value type share this one loop. The first entry that fails ends it, and entries already
// stored stay in the target.
bool for_each_dict_item(PyObject* value, bool (*entry)(PyObject*, PyObject*, void*), void* out) {
  if (!PyDict_Check(value)) {
    raise_wrong_type(value, "dict");
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(value, &pos, &key, &item)) {
    // Owned for the conversion: it may run Python code that changes the dict.
    const Ref k = Ref::borrow(key), v = Ref::borrow(item);
    if (!entry(k.get(), v.get(), out)) return false;
  }
  return true;
}

bool sequence_check(PyObject* value, const char* items, Py_ssize_t& size) {
  // A str passes PySequence_Check and its items are again strs, so without this test "abc" would
  // be taken as the list 'a', 'b', 'c'.
  if (PyUnicode_Check(value)) {
    raise_str_not_sequence(items);
    return false;
  }
  if (!PySequence_Check(value)) {
    raise_wrong_type(value, "Sequence");
    return false;
  }
  size = PySequence_Size(value);
  // A negative size means that the object's __len__ raised, and that exception stands.
  return size >= 0;
}

bool convert_integer(PyObject* value, long long& out, long long lo, long long hi) {
  // bool is a subclass of int, so True is accepted and becomes 1; a float is refused, even a whole
  // one.
  if (!PyLong_Check(value)) {
    raise_wrong_type(value, "int");
    return false;
  }
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) return false;
  // Both bounds are inclusive. For an 8-bit signed member they are -128 and 127, so 127 is stored
  // and 128 raises OverflowError.
  if (v < lo || v > hi) return raise_out_of_range();
  out = v;
  return true;
}

}  // namespace detail

// ---- binding ---------------------------------------------------------------

MatchedArgs::MatchedArgs(std::size_t count) : count_(count) {
  // Up to kInline slots live in the object and cost no allocation. values_ may therefore point
  // into the object itself, which is why copying is deleted. Both kinds of storage start as null,
  // the mark of an absent argument.
  if (count <= kInline) {
    values_ = inline_;
  } else {
    heap_.assign(count, nullptr);
    values_ = heap_.data();
  }
}

// The storage stays the caller's and must outlive this object; clearing it lets the same slots
// serve one call after another.
MatchedArgs::MatchedArgs(PyObject** storage, std::size_t count) : values_(storage), count_(count) {
  std::fill_n(storage, count, nullptr);
}

bool match_arguments(const CallShape& shape, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     MatchedArgs& out) {
  // Checked before anything is written: it keeps the index in the loop below within the slots,
  // given that `out` has one for each parameter. `out` must also arrive empty, since a filled slot
  // counts as an argument already given.
  if (std::size_t(nargs) > positional_count(shape.params)) return too_many_positional(shape, nargs);
  // Positional-or-keyword parameters come first in every table.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[std::size_t(i)] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`: with nargs =
    // 2, the first name's value is args[2].
    for (Py_ssize_t k = 0; k < nkw; ++k)
      if (!place_keyword(shape, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
  }
  return check_required(shape, out);
}

bool match_arguments(const CallShape& shape, PyObject* args, PyObject* kwargs, MatchedArgs& out) {
  // Either container may be null, which stands for no arguments of that sort. The values are
  // borrowed from them, so both must stay alive while `out` is in use.
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (std::size_t(nargs) > positional_count(shape.params)) return too_many_positional(shape, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[std::size_t(i)] = PyTuple_GetItem(args, i);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (kwargs && PyDict_Next(kwargs, &pos, &key, &value))
    if (!place_keyword(shape, key, value, out)) return false;
  return check_required(shape, out);
}

bool convert_arguments(const CallShape& shape, const MatchedArgs& values, void* args) {
  for (std::size_t i = 0; i < shape.params.size(); ++i) {
    const Param& p = shape.params[i];
    // An absent value leaves the member at its default, and a row without a converter is left for
    // the body to read from the slot.
    if (!values[i] || !p.convert) continue;
    if (!p.convert(values[i], args)) {
      // Added while the converter's exception is still pending, so the user learns which argument
      // was refused. Members converted before it keep their new values.
      add_argument_note(p.name);
      return false;
    }
  }
  return true;
}

std::string text_signature(std::string_view name, std::span<const Param> params, const void* defaults,
                           bool with_self) {
  // A method with a required `a`, an optional `b` and a keyword-only `c` gives, for example,
  // "name($self, a, b=None, *, c=True)".
  std::string out(name);
  out += '(';
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  // The dollar sign is CPython's mark in a text signature for the bound first parameter, which
  // introspection leaves out for a bound method.
  if (with_self) {
    separate();
    out += "$self";
  }
  bool keyword_only = false;
  for (const Param& p : params) {
    // The bare star goes in once, ahead of the first keyword-only row; the rows after it need no
    // further mark.
    if (p.kind == ParamKind::KeywordOnly && !keyword_only) {
      separate();
      out += '*';
      keyword_only = true;
    }
    separate();
    out += p.name;
    if (!p.required) {
      out += '=';
      // `defaults` is read through an untyped pointer, so it must point to the same argument
      // struct that the rows were made for.
      out += p.default_text ? p.default_text(defaults) : std::string(p.fixed_default);
    }
  }
  out += ')';
  return out;
}

std::vector<PyObject*> intern_names(std::span<const Param> params) {
  std::vector<PyObject*> names;
  names.reserve(params.size());
  for (const Param& p : params) {
    // Interning gives the same object that a keyword written in Python source uses, which is what
    // makes the pointer comparison in parameter_index succeed.
    PyObject* name = PyUnicode_InternFromString(std::string(p.name).c_str());
    if (!name) fault_from_python("interning a parameter name");
    names.push_back(name);
  }
  return names;
}

void raise_wrong_type(PyObject* value, const char* expected) {
  // None is named by its value, since its type's name, NoneType, would tell the user less.
  if (value == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'",
               type_name(value, true, "<failed to extract type name>").c_str(), expected);
}

void raise_str_not_sequence(const char* items) {
  PyErr_Format(PyExc_TypeError, "a str is not accepted as a sequence of %s", items);
}

void raise_wrong_tuple_length(Py_ssize_t expected, Py_ssize_t size) {
  PyErr_Format(PyExc_TypeError, "expected tuple of length %zd, but got tuple of length %zd", expected, size);
}

void raise_no_bool_conversion(PyObject* type) {
  PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion", type);
}

void raise_aware_datetime() { PyErr_SetString(PyExc_TypeError, "expected a datetime without tzinfo"); }

bool is_numpy_bool(PyObject* value) {
  static std::atomic<PyObject*> module_attribute;
  // Kept for the process, as this lookup may run for each bool argument that is not a Python bool.
  // If interning fails nothing is stored, and the next call tries again.
  PyObject* attribute = create_once(module_attribute, [] { return PyUnicode_InternFromString("__module__"); });
  Ref module = Ref::steal(attribute ? PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), attribute)
                                    : nullptr);
  const bool numpy =
      module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
  // Covers both a failed interning and a type without a readable __module__: either way the answer
  // is no, with nothing pending.
  if (!module) PyErr_Clear();
  if (!numpy) return false;
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  // NumPy releases differ in which of the two names the scalar type carries. The module was
  // checked first, so a class called "bool" from elsewhere does not match.
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

void add_argument_note(std::string_view name) {
  // Takes the exception out of the thread state and owns it from here on: add_note is a Python
  // call, which must not start with an exception pending. With none pending there is nothing to
  // annotate.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  const std::string note = "while processing '" + std::string(name) + "'";
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(note.data(), Py_ssize_t(note.size())));
  Ref method = Ref::steal(PyUnicode_FromString("add_note"));
  if (text && method) {
    PyObject* call_args[] = {exc, text.get()};
    Ref r = Ref::steal(PyObject_VectorcallMethod(method.get(), call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!r) PyErr_Clear();  // a Python without notes passes the exception unchanged
  } else {
    // Failing to build the note is not worth losing the real error, so only the new failure is
    // dropped.
    PyErr_Clear();
  }
  // Hands the reference back to the interpreter, so `exc` needs no release here. It is reached
  // whether or not the note was attached.
  PyErr_SetRaisedException(exc);
}

}  // namespace qdl::py
