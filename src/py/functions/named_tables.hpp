// The `tables` argument of the emitters (emit_calls.cpp, compat_calls.cpp): a
// sequence (not a str) of 2-tuples (str, table), every table read to its end
// and validated while the arguments are converted.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "emit/emit.hpp"
#include "py/arrow_bridge.hpp"
#include "py/bind/objects.hpp"
#include "py/bind/params.hpp"
#include "unicode/unicode.hpp"

namespace qdl::py {

struct NamedTables {
  std::vector<emit::NamedTable> value;
};

template <>
struct ArgConverter<NamedTables> {
  static bool convert(PyObject* seq, NamedTables& out) {
    if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
      raise_wrong_type(seq, "Sequence");
      return false;
    }
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) return false;
    out.value.clear();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(seq, i));
      if (!item) return false;
      if (!PyTuple_Check(item.get())) {
        raise_wrong_type(item.get(), "tuple");
        return false;
      }
      const Py_ssize_t size = PyTuple_Size(item.get());
      if (size != 2) {
        raise_wrong_tuple_length(2, size);
        return false;
      }
      emit::NamedTable named;
      if (!ArgConverter<std::string>::convert(PyTuple_GetItem(item.get(), 0), named.code)) return false;
      // A stream that cannot be read names its group (and the import its column).
      const std::string whose = "table of group " + unicode::quoted_literal(named.code) + ": ";
      if (!import_arrow_table(PyTuple_GetItem(item.get(), 1), named.table, whose)) return false;
      out.value.push_back(std::move(named));
    }
    return true;
  }
};

}  // namespace qdl::py
