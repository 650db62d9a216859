// Parameter tables, argument binding and argument conversion.
//
// A function's parameters are declared once as a table of {name, default text};
// the table drives the docstring's text signature, positional/keyword binding
// and the fixed TypeError texts. Bodies read converted values by parameter name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "py/bind/python.hpp"

namespace qdl::py {

struct Param {
  std::string_view name;
  std::string_view default_text;  // as shown in the signature; empty = required
  bool required() const { return default_text.empty(); }
  bool defaults_to_none() const { return default_text == "None"; }
};

inline constexpr int kMaxParams = 20;

// Arguments bound to one call. Holds borrowed references valid for the call.
class BoundArgs {
 public:
  // `name` is "run_check" or "Reading.table_for"; messages show it with "()".
  BoundArgs(std::string_view name, std::span<const Param> params) : name_(name), params_(params) {}

  // Binds the fast-call vector; false with TypeError set on a binding error.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Binds a (tuple, dict) pair, as tp_new receives them.
  bool bind_tuple(PyObject* args, PyObject* kwargs);

  // The raw value, or nullptr when absent (explicit None counts as absent
  // where the default is None).
  PyObject* raw(std::string_view name) const;
  bool present(std::string_view name) const { return raw(name) != nullptr; }

  // Converters: false with the exception set and the note
  // "while processing '{name}'" attached.
  bool text(std::string_view name, std::string& out) const;
  bool opt_text(std::string_view name, std::optional<std::string>& out) const;
  bool flag(std::string_view name, bool& out) const;
  bool bytes(std::string_view name, std::string& out) const;            // bytes, bytearray or int sequence, copied
  bool exact_bytes(std::string_view name, std::string_view& out) const;  // bytes only, not copied
  bool opt_bytes(std::string_view name, std::optional<std::string>& out) const;
  bool integer(std::string_view name, long long& out, long long lo, long long hi) const;
  bool opt_integer(std::string_view name, std::optional<long long>& out, long long lo, long long hi) const;

  std::string_view name() const { return name_; }

 private:
  int index_of(std::string_view name) const;
  bool fail_note(int index) const;

  std::string display_name() const { return std::string(name_) + "()"; }

  std::string_view name_;
  std::span<const Param> params_;
  PyObject* values_[kMaxParams] = {};
};

// "'{type}' object is not an instance of '{expected}'" (or "'None' is not ..."),
// raised as TypeError.
void raise_wrong_type(PyObject* value, const char* expected);

// Attaches "while processing '{name}'" to the pending exception.
void add_argument_note(std::string_view name);

// "name(a, b=None)" from a parameter table.
std::string text_signature(std::string_view name, std::span<const Param> params);

// Text of a str object (UTF-8); nullptr with the exception set when it is not valid.
const char* utf8_of(PyObject* str, Py_ssize_t* size);

}  // namespace qdl::py
