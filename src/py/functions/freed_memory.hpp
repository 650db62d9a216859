// What a call on a large document freed, given back to the system as the
// call returns: run_check (check_calls.cpp), the Arrow emits (emit_calls.cpp),
// merge_files and diff_files (merge_diff_calls.cpp), fix_file (fix_calls.cpp),
// parse_arrow and parse_compat_arrow (parse_calls.cpp; a Reading gives its
// parse back as it goes, reading.cpp).
#pragma once

#include <cstddef>

#include "common/allocator.hpp"
#include "emit/emit.hpp"
#include "py/bind/gil.hpp"

namespace qdl::py {

// How much a call works on (its document, a report's findings, a merge's
// inputs, a diff's delta, a fix's fixes) from which it gives back what it
// freed. What the allocator holds freed after a call grows with that (a
// text's smaller buffers it grew through, the tables a parse grew through,
// a report's findings, the fixes planned) and stays resident until a later
// call of ours works on those pages, which may be never; beside the buffers
// kept for the next call it would pass their bound. Below this it came to
// 48 MiB at most measured (fix_file of 17 MiB with a fix on one row in a
// hundred, diff_files of 16 MiB with a change on one row in ten; merges 35
// MiB: bench_kept.py, bench/PERFORMANCE.md), which a call made next takes
// again without faulting it in: given back, merges of 16 to 32 MiB one
// after another took up to a fifth longer, fix_file of 16 MiB a third.
inline constexpr std::size_t kGivesBackFrom = std::size_t{32} << 20;

// Whether a call that gives back lets the runs an emit keeps go
// (emit::let_go_of_kept_runs), which the pages freed around them would stay
// resident beside. The unchecked emit keeps its own: it frees next to nothing
// around them, and the next emit would fault them in afresh.
enum class EmitRuns { LetGo, Keep };

// Declared before a call's engine results, so that it runs once they are
// freed and the buffers kept for the next call are back where they are kept:
// the memory the call freed goes back to the system (release_free_memory,
// without the interpreter lock) when it worked on kGivesBackFrom or more.
class GivesBackFreedMemory {
 public:
  explicit GivesBackFreedMemory(EmitRuns runs = EmitRuns::LetGo) noexcept : runs_(runs) {}
  GivesBackFreedMemory(const GivesBackFreedMemory&) = delete;
  GivesBackFreedMemory& operator=(const GivesBackFreedMemory&) = delete;
  ~GivesBackFreedMemory() {
    if (!gives_back()) return;
    GilReleased nogil;
    if (runs_ == EmitRuns::LetGo) emit::let_go_of_kept_runs();
    release_free_memory();
  }

  void worked_on(std::size_t bytes) noexcept { worked_on_ = bytes; }
  bool gives_back() const noexcept { return worked_on_ >= kGivesBackFrom; }

 private:
  EmitRuns runs_;
  std::size_t worked_on_ = 0;
};

}  // namespace qdl::py
