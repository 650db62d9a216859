// A call's engine phase: its work, which touches no Python object, runs on
// the caller's thread without the interpreter lock. When what it freed goes
// back to the system is decided in one place, common/give_back.hpp (as the
// call returns, bind/guard.hpp). The callers: run_check (check_calls.cpp),
// the Arrow emits (emit_calls.cpp), merge_files and diff_files
// (merge_diff_calls.cpp), fix_file (fix_calls.cpp) and the parse functions
// (parse_calls.cpp, document_input.cpp, line_numbers.cpp).
#pragma once

#include <type_traits>

#include "common/give_back.hpp"
#include "py/bind/gil.hpp"

namespace qdl::py {

// Runs `work` without the interpreter lock and returns its result, made
// before the lock is taken back.
template <class Work>
auto engine_phase(Work&& work) -> std::invoke_result_t<Work&> {
  GilReleased nogil;
  return work();
}

}  // namespace qdl::py
