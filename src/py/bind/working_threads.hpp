// The module's working threads: the engine phase of a call on a large
// document runs on one of them (py/functions/freed_memory.hpp), the caller
// waiting. What a call frees stays with its working thread, for the next call
// to take again without faulting it in, and goes back to the system once the
// thread has had no work for kIdleBeforeGivingBack
// (give_back_thread_memory): whatever the calls were, the process holds
// little freed a second after the last, and calls made one after another
// never wait for pages given back. A thread the caller owns could not do
// that: the allocator gives a thread's freed pages back only through the
// thread itself, and the caller's thread runs the caller's code once the call
// returns. The threads touch no Python object and take no signal sent to the
// process; a thread ends once it has given back (the next large call starts
// one again), and none is in a child made by fork.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

namespace qdl::py {

inline constexpr std::chrono::milliseconds kIdleBeforeGivingBack{500};

namespace detail {
// Runs run(work) on a working thread and returns once it has run; what it
// throws is thrown here. Runs it here when no thread is to be had.
void run_on_working_thread(void (*run)(void*), void* work);
// Whether the call running on this thread handed work to a working thread.
inline thread_local bool t_handed_work = false;
void after_handing_work() noexcept;
}  // namespace detail

// Runs `work` on a working thread and returns its result (made there); an
// exception it throws is thrown here. The interpreter lock stays as it is:
// the caller lets it go first unless no other thread may run meanwhile.
template <class Work>
auto on_working_thread(Work&& work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Result>) {
    detail::run_on_working_thread([](void* w) { (*static_cast<std::remove_reference_t<Work>*>(w))(); }, &work);
  } else {
    struct Made {
      std::remove_reference_t<Work>* work;
      std::optional<Result> result;
    } made{&work, std::nullopt};
    detail::run_on_working_thread([](void* m) { static_cast<Made*>(m)->result.emplace((*static_cast<Made*>(m)->work)()); },
                                  &made);
    return std::move(*made.result);
  }
}

// Gives back now what the working thread that ran the last call holds
// freed: called on a working thread, what that thread holds. For a call whose
// result the interpreter's allocator is about to build, which cannot use
// what ours holds freed: the result's peak is lower. Does nothing where no
// working thread has run.
void give_back_now() noexcept;

// Ends the working threads that wait for work, once each has given back
// what it holds freed; those at work go on. Before the interpreter forks: a
// thread of ours still alive then would count against the fork (CPython
// warns of forking a process with threads), and the next large call starts
// one again.
void end_idle_threads() noexcept;

// Memory freed outside a call (a large Reading dropped): the working threads
// give it back once they have had no work for kIdleBeforeGivingBack (a thread
// is started for it when none waits for work).
void give_back_soon() noexcept;

// As every call of the module returns (bind/guard.hpp): after one that handed
// work to a working thread, the wait before the threads give back starts
// again, so that what the call freed after that work (its result made from
// the engine's) goes back too.
inline void after_call() noexcept {
  if (detail::t_handed_work) detail::after_handing_work();
}

}  // namespace qdl::py
