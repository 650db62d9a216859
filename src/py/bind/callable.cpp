#include "py/bind/callable.hpp"

#include <deque>

namespace qdl::py {

std::string CallableSpec::display_name() const {
  std::string out;
  if (owner) out.append(owner).append(".");
  return out.append(name).append("()");
}

int CallableSpec::flags() const {
  // METH_STATIC is left out for module functions on purpose: CPython hides
  // `__self__` of a METH_STATIC built-in, and a module function's `__self__` is
  // its module.
  if (params.empty()) return METH_NOARGS;
  return METH_FASTCALL | METH_KEYWORDS | (kind == CallableKind::StaticMethod ? METH_STATIC : 0);
}

std::string CallableSpec::docstring() const { return signature(*this) + "\n--\n\n" + prose; }

void CallableSpec::intern() const {
  if (display) return;
  // Kept for the life of the process: the names are compared by pointer, so
  // they must never be freed and their addresses reused.
  if (!params.empty()) interned = (new std::vector<PyObject*>(intern_names(params)))->data();
  display = new std::string(display_name());
}

namespace detail {

CallShape call_shape(const CallableSpec& spec, std::string& display) {
  if (spec.display) {
    display.clear();
  } else {
    display = spec.display_name();
  }
  std::span<PyObject* const> names;
  if (spec.interned) names = std::span<PyObject* const>(spec.interned, spec.params.size());
  return CallShape{spec.display ? std::string_view(*spec.display) : std::string_view(display), spec.params, names};
}

}  // namespace detail

PyMethodDef* method_table(std::span<const CallableRow> rows) {
  // Docstrings and records live as long as the process; tables are made once
  // per class or module definition, with the interpreter lock held.
  static std::deque<std::string> docs;
  static std::deque<std::vector<PyMethodDef>> tables;
  std::vector<PyMethodDef>& table = tables.emplace_back();
  table.reserve(rows.size() + 1);
  for (const CallableRow& row : rows) {
    row.spec->intern();
    const std::string& doc = docs.emplace_back(row.spec->docstring());
    table.push_back({row.spec->name, row.entry(), row.spec->flags(), doc.c_str()});
  }
  table.push_back({nullptr, nullptr, 0, nullptr});
  return table.data();
}

}  // namespace qdl::py
