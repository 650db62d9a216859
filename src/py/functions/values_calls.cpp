// parse_value, display_hint and canonical_type: one cell or TYPE code at a time.
#include <cmath>

#include "py/bind/objects.hpp"
#include "py/functions/functions.hpp"
#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::py {
namespace {

// Shared by display_hint and canonical_type, which both take a single TYPE code.
struct TypeCodeArgs {
  std::string ags_type;
};
// The member pointer ties the Python name to the field that receives the argument, so renaming the
// keyword means changing the string, not the field.
constexpr Param kTypeCodeParams[] = {param<&TypeCodeArgs::ags_type>("ags_type", kRequired)};

struct ParseValueArgs {
  std::optional<std::string> raw;  // required, but None is a value (it reads as None)
  std::string ags_type;
};
// Here kRequired rules out leaving `raw` out, while the optional field still lets None be passed.
constexpr Param kParseValueParams[] = {param<&ParseValueArgs::raw>("raw", kRequired),
                                       param<&ParseValueArgs::ags_type>("ags_type", kRequired)};

// The bodies return a bare PyObject*, so the reference is released to the caller; otherwise the
// Ref would drop it on return.
PyObject* text_result(std::string_view s) { return new_str(s).release(); }

// A naive datetime.datetime (microseconds: the nanoseconds are truncated).
// Python's datetime holds years 1 to 9999 only; other years read as None.
PyObject* python_datetime(const text::NaiveDateTime& v) {
  // Years outside the range leave before the import and never reach the constructor, which would
  // raise for them.
  if (v.year < 1 || v.year > 9999) Py_RETURN_NONE;
  Ref module = Ref::steal(PyImport_ImportModule("datetime"));
  if (!module) return nullptr;
  Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), "datetime"));
  if (!cls) return nullptr;
  // The integer division keeps the last argument within datetime's limit: 999999999 nanoseconds
  // give 999999, never a rounded-up 1000000.
  return PyObject_CallFunction(cls.get(), "iiiiiik", int(v.year), int(v.month), int(v.day), int(v.hour),
                               int(v.minute), int(v.second), static_cast<unsigned long>(v.nanosecond / 1000));
}

// The arguments arrive already converted, so only building the result can raise here. None and
// blank cells return before the code is looked at; for a Decimal code, " 1.50 " is trimmed to
// "1.50" and gives the float 1.5.
PyObject* parse_value_body(PyObject*, ParseValueArgs& a) {
  if (!a.raw) Py_RETURN_NONE;
  // The view points into the string held by `a`, so `a.raw` must not change while `s` is in use.
  const std::string_view s = unicode::trim(*a.raw);
  if (s.empty()) Py_RETURN_NONE;
  const auto category = text::classify_type(a.ags_type);
  if (!category) return text_result(s);
  switch (*category) {
    case text::TypeCategory::Integer: {
      auto v = text::parse_integer_value(s);
      if (!v) Py_RETURN_NONE;
      return PyLong_FromLongLong(*v);
    }
    case text::TypeCategory::Decimal: {
      auto v = text::parse_number(s);
      // A number that parses but is not finite counts as unparseable.
      if (!v || !std::isfinite(*v)) Py_RETURN_NONE;
      return PyFloat_FromDouble(*v);
    }
    case text::TypeCategory::DateTime: {
      auto v = text::parse_ags_datetime(s);
      if (!v) Py_RETURN_NONE;
      // A date that parsed can still come out as None, if its year is one that Python cannot hold.
      return python_datetime(*v);
    }
    case text::TypeCategory::Bool: {
      auto v = text::parse_yes_no(s);
      if (!v) Py_RETURN_NONE;
      return PyBool_FromLong(*v);
    }
    // Categories without a case above are returned as trimmed text, so a newly added category
    // behaves as a string until it gets one.
    default: return text_result(s);
  }
}

PyObject* display_hint_body(PyObject*, TypeCodeArgs& a) {
  auto hint = text::display_hint_for(a.ags_type);
  if (!hint) Py_RETURN_NONE;
  return text_result(*hint);
}

// Goes through the same classify_type as parse_value_body, so the label names the category by
// which a cell of that code is parsed.
PyObject* canonical_type_body(PyObject*, TypeCodeArgs& a) {
  auto category = text::classify_type(a.ags_type);
  if (!category) Py_RETURN_NONE;
  return text_result(text::type_category_label(*category));
}

}  // namespace

// Body and argument struct are template arguments, and the parameter array must point to members
// of that same struct.
constinit const CallableSpec kCanonicalType = function<TypeCodeArgs, canonical_type_body>(
    "canonical_type", kTypeCodeParams,
    "The category of an AGS TYPE code (\"string\", \"integer\", \"decimal\", \"datetime\",\n"
    "\"bool\"), or None for a code without one.");

constinit const CallableSpec kDisplayHint = function<TypeCodeArgs, display_hint_body>(
    "display_hint", kTypeCodeParams,
    "The printf-style hint of a numeric TYPE code (\"2DP\" gives \"%.2f\"), or None.");

constinit const CallableSpec kParseValue = function<ParseValueArgs, parse_value_body>(
    "parse_value", kParseValueParams,
    "One cell typed by its TYPE code: None, str, int, float, bool or a naive\n"
    "datetime.datetime. Blank or unparseable values give None.");

}  // namespace qdl::py
