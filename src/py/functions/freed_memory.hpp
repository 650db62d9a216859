// Where a call's engine work runs, so that what it frees goes back to the
// system once the module has gone a while without a call: on a working thread
// (bind/working_threads.hpp) when the call is given enough, else on the
// caller's thread. The callers: run_check (check_calls.cpp), the Arrow emits
// (emit_calls.cpp), merge_files and diff_files (merge_diff_calls.cpp),
// fix_file (fix_calls.cpp), the parse functions (parse_calls.cpp,
// document_input.cpp, line_numbers.cpp), and a Reading's table_for and emit
// (reading.cpp).
#pragma once

#include <cstddef>
#include <type_traits>

#include "py/bind/gil.hpp"
#include "py/bind/working_threads.hpp"

namespace qdl::py {

// What a call is given (its documents together, an emit's tables as text, a
// Reading's document) from which its engine work runs on a working thread.
// Below it the work stays on the caller's thread: handing it over costs some
// 20-80 us (measured on two loaded cores), against 30-120 us for a whole call
// on a few rows, and what it frees (at most some 14 times what it is given,
// fix_file with a fix on every row) stays with that thread for its next call.
inline constexpr std::size_t kOnWorkingThreadFrom = std::size_t{2} << 20;

// Runs `work`, which touches no Python object, on a working thread when the
// call is given kOnWorkingThreadFrom or more, else here; returns its result.
// The interpreter lock stays as it is.
template <class Work>
auto engine_work(std::size_t given, Work&& work) -> std::invoke_result_t<Work&> {
  if (given >= kOnWorkingThreadFrom) return on_working_thread(work);
  return work();
}

// The same without the interpreter lock: a call's engine phase. The result is
// made before the lock is taken back.
template <class Work>
auto engine_phase(std::size_t given, Work&& work) -> std::invoke_result_t<Work&> {
  GilReleased nogil;
  return engine_work(given, work);
}

}  // namespace qdl::py
