// Releases the interpreter lock for a scope. Code inside touches no Python object.
#pragma once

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

}  // namespace qdl::py
