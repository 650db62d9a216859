// When the memory the module's calls free goes back to the system: the one
// place that decides it (give_back.cpp).
//
// A call works on the caller's thread, and what it frees stays with that
// thread's heap, for its next call to take again without faulting it in:
// kKeptInLiveHeaps at most, all live threads together. A thread whose heap
// would hold more, or whose calls' results (Readings and tables, which the
// caller may drop later on another thread; those it drops itself no longer
// count) would take live heaps past kResultsInLiveHeaps, leaves it as its
// call returns (a thread that ends
// leaves it too), and the module's giving-back thread gives back what the
// heaps left hold freed once kIdleBeforeGivingBack has passed without more,
// then ends; a call that comes first takes that memory again. Memory the
// caller frees outside a call (a table or a Reading dropped) starts the same
// wait. A call holding kGiveBackNowFrom freed as it returns gives it back
// then, and fix_file, having worked with kGiveBackBeforeResultFrom, gives
// back what it and its threads freed before its fixed text is made (the
// result's memory is the interpreter's, which cannot use ours). So a second
// after its last call a process holds little freed, whichever threads made
// the calls, and no call changes the allocator's delay for freed pages
// (fix_file turns its abandoned-page option on while it leaves its heap
// before its result).
#pragma once

namespace qdl {

#if defined(QDL_SYSTEM_ALLOCATOR)
inline void call_started() noexcept {}
inline void call_returned() noexcept {}
inline void results_handed_over() noexcept {}
inline void give_back_before_result() noexcept {}
inline void give_back_if_call_holds_much() noexcept {}
inline void before_fork() noexcept {}
inline void after_fork_in_parent() noexcept {}
inline void give_back_after_fork_in_parent() noexcept {}
#else
// As each call of the module starts and returns (py/bind/guard.hpp), on the
// calling thread; a call that runs Python code may be entered again within.
void call_started() noexcept;
void call_returned() noexcept;

// The call running on this thread hands the caller results that hold the
// module's memory (a Reading, Arrow tables): what it leaves live counts
// against kResultsInLiveHeaps.
void results_handed_over() noexcept;

// After a call's engine work, before it makes a large result: gives back
// now what the call and its threads freed when the call has worked with
// kGiveBackBeforeResultFrom or more.
void give_back_before_result() noexcept;

// Between the parts of a large result: gives back now what the calling
// thread holds freed when that is kGiveBackBeforeResultFrom or more.
void give_back_if_call_holds_much() noexcept;

// Around the interpreter's fork (os.register_at_fork): the giving-back
// thread ends before it, without giving back (a child needs none of our
// threads, and the fork costs no more than without one), and starts again
// after it in the parent when it had memory to give back.
void before_fork() noexcept;
void after_fork_in_parent() noexcept;
// In the parent once the fork is over, instead of after_fork_in_parent:
// what waited for the giving-back thread is given back now, on the calling
// thread, and no thread of ours starts (the interpreter may count threads
// after code of other hooks of the fork that runs pending calls).
void give_back_after_fork_in_parent() noexcept;
#endif

}  // namespace qdl
