// Made once per process and kept: a cell, empty at load time, that the first
// maker fills. A maker may let the interpreter lock go (an import, a class
// build), so this is no C++ static: a thread waiting on a static's guard while
// holding the lock would never let the maker finish. Two threads may both
// make the value; the first published wins and the other's is discarded.
#pragma once

#include <atomic>
#include <utility>

#include "py/bind/python.hpp"

namespace qdl::py {

// What `cell` holds, or else `make()`'s new value, published in `cell`. A null
// from `make` is returned as it is and nothing is stored (its error stands).
// When another thread published first, `discard(made)` frees this one's and
// the published value is returned.
template <class T, class Make, class Discard>
T* create_once(std::atomic<T*>& cell, Make&& make, Discard&& discard) {
  if (T* kept = cell.load(std::memory_order_acquire)) return kept;
  T* made = make();
  if (!made) return nullptr;
  T* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    discard(made);
    return expected;
  }
  return made;
}

// The same for an object `make` returns as a new reference: the cell keeps it
// for the life of the process, the loser's is dropped. Returns a borrowed
// reference.
template <class Make>
PyObject* create_once(std::atomic<PyObject*>& cell, Make&& make) {
  return create_once(cell, std::forward<Make>(make), [](PyObject* lost) { Py_DECREF(lost); });
}

}  // namespace qdl::py
