// parse_value, display_hint and canonical_type: one cell or TYPE code at a time.
#include <cmath>

#include "py/bind/ref.hpp"
#include "py/functions/functions.hpp"
#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::py {
namespace {

constexpr Param kCanonicalTypeParams[] = {{"ags_type", ""}};
constexpr Param kDisplayHintParams[] = {{"ags_type", ""}};
constexpr Param kParseValueParams[] = {{"raw", ""}, {"ags_type", ""}};

// Passes the length explicitly, since a view need not end in a null byte. The bytes are decoded as
// UTF-8: invalid input gives nullptr with a Python exception set.
PyObject* new_str(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

// A naive datetime.datetime (microseconds: the nanoseconds are truncated).
// Python's datetime holds years 1 to 9999 only; other years read as None.
PyObject* python_datetime(const text::NaiveDateTime& v) {
  // Tested before the import, because the datetime constructor would raise ValueError for such a
  // year instead of giving None.
  if (v.year < 1 || v.year > 9999) Py_RETURN_NONE;
  // Both references are held in a Ref, so the early returns below drop them without further code.
  Ref module = Ref::steal(PyImport_ImportModule("datetime"));
  if (!module) return nullptr;
  Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), "datetime"));
  if (!cls) return nullptr;
  // The arguments pass through C varargs, which do no conversion to the format: each `i` needs an
  // int and the `k` an unsigned long, hence the casts. 123456789 nanoseconds become 123456
  // microseconds.
  return PyObject_CallFunction(cls.get(), "iiiiiik", int(v.year), int(v.month), int(v.day), int(v.hour),
                               int(v.minute), int(v.second), static_cast<unsigned long>(v.nanosecond / 1000));
}

// Converts both arguments, trims the cell, then lets the category of the code choose the parser.
// nullptr means a raised exception, while a cell that its parser rejects gives None.
PyObject* parse_value_body(PyObject*, const BoundArgs& a) {
  PyObject* raw_obj = a.raw("raw");
  std::string raw;
  // None is kept apart from text here, but the return for it waits until ags_type is converted
  // too, so a bad ags_type fails even when raw is None.
  const bool has_raw = raw_obj != Py_None;
  if (has_raw && !a.text("raw", raw)) return nullptr;
  std::string code;
  if (!a.text("ags_type", code)) return nullptr;
  if (!has_raw) Py_RETURN_NONE;

  // A view into `raw`, which therefore has to stay alive and unchanged until the result is built.
  const std::string_view s = unicode::trim(raw);
  if (s.empty()) Py_RETURN_NONE;
  const auto category = text::classify_type(code);
  // A code without a category still gives the cell back, as trimmed text rather than None.
  if (!category) return new_str(s);
  switch (*category) {
    case text::TypeCategory::Integer: {
      auto v = text::parse_integer_value(s);
      if (!v) Py_RETURN_NONE;
      return PyLong_FromLongLong(*v);
    }
    case text::TypeCategory::Decimal: {
      auto v = text::parse_number(s);
      // Infinity and NaN are turned into None, so a float result is finite.
      if (!v || !std::isfinite(*v)) Py_RETURN_NONE;
      return PyFloat_FromDouble(*v);
    }
    case text::TypeCategory::DateTime: {
      auto v = text::parse_ags_datetime(s);
      if (!v) Py_RETURN_NONE;
      return python_datetime(*v);
    }
    case text::TypeCategory::Bool: {
      // `v` is an optional: `!v` means neither yes nor no, whereas a parsed no goes on to return
      // False.
      auto v = text::parse_yes_no(s);
      if (!v) Py_RETURN_NONE;
      return PyBool_FromLong(*v);
    }
    default: return new_str(s);
  }
}

// A failed conversion returns nullptr and raises; a code without a hint is an ordinary None.
PyObject* display_hint_body(PyObject*, const BoundArgs& a) {
  std::string code;
  if (!a.text("ags_type", code)) return nullptr;
  auto hint = text::display_hint_for(code);
  if (!hint) Py_RETURN_NONE;
  return new_str(*hint);
}

PyObject* canonical_type_body(PyObject*, const BoundArgs& a) {
  std::string code;
  if (!a.text("ags_type", code)) return nullptr;
  auto category = text::classify_type(code);
  if (!category) Py_RETURN_NONE;
  return new_str(text::type_category_label(*category));
}

}  // namespace

// Designated initializers must follow the order in which FunctionSpec declares its members.
const FunctionSpec kCanonicalType{
    .name = "canonical_type",
    .params = kCanonicalTypeParams,
    .body = canonical_type_body,
    .prose = "The category of an AGS TYPE code (\"string\", \"integer\", \"decimal\", \"datetime\",\n"
             "\"bool\"), or None for a code without one."};

const FunctionSpec kDisplayHint{
    .name = "display_hint",
    .params = kDisplayHintParams,
    .body = display_hint_body,
    .prose = "The printf-style hint of a numeric TYPE code (\"2DP\" gives \"%.2f\"), or None."};

const FunctionSpec kParseValue{
    .name = "parse_value",
    .params = kParseValueParams,
    .body = parse_value_body,
    .prose = "One cell typed by its TYPE code: None, str, int, float, bool or a naive\n"
             "datetime.datetime. Blank or unparseable values give None."};

}  // namespace qdl::py
