// Spreading one family's work on a large document over a few threads. Each
// task writes only to its own slot, and the caller merges the slots in task
// order, so the findings come out exactly as one thread would file them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "validate/findings.hpp"

namespace qdl::validate::detail {

// The threads a family may use, the caller's included.
inline unsigned worker_limit() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 1u, 8u);
}

// Runs task(i) for every i below `count`, on the calling thread and up to
// worker_limit() - 1 others, each taking the next index in turn. Returns when
// all are done; the first exception a task throws (std::bad_alloc, a Fault)
// is thrown again here. Runs everything in line when no thread can start.
//
// With `in_parallel` false (a small document: threads would cost more than
// they save) every task runs in line, in order.
template <class Task>
void run_tasks(std::size_t count, const Task& task, bool in_parallel = true) {
  if (!in_parallel || count < 2) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;
  std::mutex error_lock;
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(error_lock);
        if (!error) error = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min<std::size_t>(count, worker_limit()) - 1;
  helpers.reserve(wanted);
  for (std::size_t k = 0; k < wanted; ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread still runs every task left
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (error) std::rethrow_exception(error);
}

// Splits [0, n) into at most worker_limit() ranges of at least `min_chunk`
// items each: the bounds, first 0 and last n. One range when n is small.
inline std::vector<std::size_t> chunk_bounds(std::size_t n, std::size_t min_chunk) {
  std::size_t chunks = std::max<std::size_t>(1, std::min<std::size_t>(worker_limit(), n / std::max<std::size_t>(min_chunk, 1)));
  std::vector<std::size_t> bounds(chunks + 1);
  for (std::size_t k = 0; k <= chunks; ++k) bounds[k] = n * k / chunks;
  return bounds;
}

// Files the findings of `part` after those already in `into`, label by label.
inline void merge_findings(FindingsByRule& into, FindingsByRule&& part) {
  for (auto& [label, list] : part) {
    auto it = into.find(label);
    if (it == into.end()) {
      into.emplace(label, std::move(list));
      continue;
    }
    std::vector<Finding>& dest = it->second;
    dest.reserve(dest.size() + list.size());
    for (Finding& f : list) dest.push_back(std::move(f));
  }
}

}  // namespace qdl::validate::detail
