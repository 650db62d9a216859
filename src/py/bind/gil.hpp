// Releases the interpreter lock for a scope. Code inside touches no Python object.
#pragma once

#include <utility>

#include "py/bind/python.hpp"

namespace qdl::py {

class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` without the interpreter lock and returns its result, which is
// made before the lock is taken back: `work` and its result touch no Python
// object (C++ values, or views into str/bytes objects the call holds).
template <class Work>
auto without_lock(Work&& work) -> decltype(std::forward<Work>(work)()) {
  GilReleased nogil;
  return std::forward<Work>(work)();
}

}  // namespace qdl::py
