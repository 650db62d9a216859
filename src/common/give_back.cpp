#include "common/give_back.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

#include "common/allocator.hpp"

namespace qdl {
namespace {

using Clock = std::chrono::steady_clock;

// What a thread holds freed is counted as the most it held since it last
// left its heap, less what it holds now (AllocationTally).
//
// Live threads' heaps keep at most this much freed between calls, all
// together: a call made next on the same thread takes it again without
// faulting it in (leaving the heap would cost that call its faults, a third
// of a call of a few MB). A thread whose heap would take the process past it
// leaves its heap as its call returns, for the giving-back thread.
constexpr std::ptrdiff_t kKeptInLiveHeaps = std::ptrdiff_t(32) << 20;
// What live threads' calls handed over as results that hold the module's
// memory (tables, Readings), all together: each such call counts what it
// left live. The caller may drop them later on any thread while their own
// waits idle in a pool: freed into a heap whose thread makes no more calls,
// they would stay resident. A thread whose results would take the process
// past this leaves its heap as its call returns, so that what is freed there
// later is within the giving-back thread's reach. What the thread drops of
// them itself no longer counts (settle_dropped_results): a caller that drops
// each result before its next call keeps its heap.
constexpr std::ptrdiff_t kResultsInLiveHeaps = std::ptrdiff_t(16) << 20;
// A thread holding this much freed as its call returns gives it back itself:
// the most a process holds freed a second after its last call.
constexpr std::ptrdiff_t kGiveBackNowFrom = std::ptrdiff_t(64) << 20;
// A call that has worked with this much (the most it held over what it held
// as it started, its threads' own apart) and is about to make a large result
// gives back what it and its threads freed first: the result's memory is the
// interpreter's, which cannot use ours, and the call's peak is then its
// engine's or what its engine keeps and the result together.
constexpr std::ptrdiff_t kGiveBackBeforeResultFrom = std::ptrdiff_t(32) << 20;
// Calls one after another, or after a pause, take again what the ones before
// freed; a second after the last, what they freed is back with the system.
constexpr std::chrono::milliseconds kIdleBeforeGivingBack{500};
// The giving-back thread's stack: it runs the allocator's collection only.
constexpr std::size_t kGiverStackBytes = std::size_t(256) << 10;

// The calling thread's calls, and its heap since it last left one.
struct ThreadCalls {
  int depth = 0;                     // calls of the module running on this thread
  std::ptrdiff_t live_at_start = 0;  // AllocationTally::live as the outermost call started
  std::ptrdiff_t kept = 0;           // what this thread's heap keeps freed, of kept_in_live_heaps
  std::ptrdiff_t results = 0;        // what its calls handed over from the heap, of results_in_live_heaps
  bool hands_over = false;           // the outermost call hands over results (results_handed_over)
  bool heap_taken = false;           // calls have run since the thread last left its heap
  bool freed = false;                // the calls have freed kFreedStep since the last give-back
  bool gave_back = false;            // the outermost call gave back before its result
  bool watched = false;              // the thread's end is watched (thread_ended)
};
[[gnu::tls_model("initial-exec")]] thread_local ThreadCalls calls;

// What live threads' heaps keep freed between calls, all together.
std::atomic<std::ptrdiff_t> kept_in_live_heaps{0};
// What live threads' calls handed over from their heaps, all together.
std::atomic<std::ptrdiff_t> results_in_live_heaps{0};
// Calls running on any thread, and whether a thread that makes no calls freed
// a step while one ran: an engine's thread, or a caller's thread dropping
// results another thread made; the next call to return starts the wait.
std::atomic<int> calls_running{0};
std::atomic<bool> freed_beside_calls{false};

struct Giver {
  std::mutex lock;
  std::condition_variable ended;
  std::condition_variable wake;   // at a fork
  Clock::time_point due{};        // when to give back, unless more is left first
  bool pending = false;           // heaps left (or memory freed) since the last give-back
  bool running = false;           // a giving-back thread waits or gives back
  bool joinable = false;          // a giving-back thread has run and is not joined
  bool forking = false;           // between before_fork and after_fork_in_parent
  pthread_t thread{};
  // Held while the thread gives back: a fork waits for the allocator to be
  // whole (a child of a thread caught inside a collection would find its
  // lists claimed by a thread it does not have).
  std::mutex giving_back;
};

Giver& giver() {
  static Giver* const g = new Giver;  // never destroyed: memory may be freed during exit
  return *g;
}

void give_back_left_heaps(Giver& g) {
  const std::lock_guard held(g.giving_back);
  collect_left_heaps();
}

// The giving-back thread: it waits until the module has gone
// kIdleBeforeGivingBack without leaving memory, gives it back, and ends (a
// thread that lingered would be counted against every fork the caller
// makes: CPython warns of forking a process with threads).
void* serve(void*) {
  Giver& g = giver();
  std::unique_lock held(g.lock);
  while (!g.forking) {
    if (Clock::now() < g.due) {
      g.wake.wait_until(held, g.due);
      continue;
    }
    g.pending = false;
    held.unlock();
    give_back_left_heaps(g);
    held.lock();
    if (!g.pending) break;
  }
  g.running = false;
  g.ended.notify_all();
  return nullptr;
}

// With the giver's lock: a giving-back thread, which takes no signal sent
// to the process (the interpreter's handlers expect them on its own
// threads); false when no thread is to be had.
bool start_giving_thread(Giver& g) noexcept {
  if (g.joinable) pthread_join(g.thread, nullptr);  // one that has ended
  g.joinable = false;
  sigset_t sent, before;
  sigfillset(&sent);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&sent, fault);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kGiverStackBytes);
  pthread_sigmask(SIG_BLOCK, &sent, &before);
  g.running = g.joinable = pthread_create(&g.thread, &attributes, serve, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  return g.running;
}

// Memory left to give back: the giving-back thread gives it back once the
// module has gone kIdleBeforeGivingBack without leaving more. Where no thread
// is to be had, the calling thread gives it back now.
void give_back_soon() noexcept {
  Giver& g = giver();
  {
    const std::lock_guard held(g.lock);
    g.due = Clock::now() + kIdleBeforeGivingBack;
    g.pending = true;
    if (g.running || g.forking || start_giving_thread(g)) return;
    g.pending = false;
  }
  give_back_left_heaps(g);
}

// Sets this thread's share of a total over live heaps to `now`; returns the total.
std::ptrdiff_t share(std::atomic<std::ptrdiff_t>& total, std::ptrdiff_t& mine, std::ptrdiff_t now) noexcept {
  const std::ptrdiff_t change = now - std::exchange(mine, now);
  return total.fetch_add(change, std::memory_order_relaxed) + change;
}

// What the thread freed of its own heap's blocks outside its calls is what
// its calls left live, in the main the results they handed over: it comes
// off the thread's share of results (never below nothing).
void settle_dropped_results() noexcept {
  const std::ptrdiff_t dropped = take_own_frees();
  if (dropped > 0 && calls.results > 0)
    share(results_in_live_heaps, calls.results, std::max(calls.results - dropped, std::ptrdiff_t(0)));
  if (calls.results == 0) count_own_frees(false);  // nothing left to count down
}

// The thread's share of what live heaps keep goes with the heap it left.
void heap_left() noexcept {
  restart_thread_peak();
  count_own_frees(false);
  (void)take_own_frees();
  calls.heap_taken = false;
  results_in_live_heaps.fetch_sub(std::exchange(calls.results, 0), std::memory_order_relaxed);
  kept_in_live_heaps.fetch_sub(std::exchange(calls.kept, 0), std::memory_order_relaxed);
}

void leave_heap() noexcept {
  leave_thread_heap();
  heap_left();
}

// The calling thread's heap keeps what it holds freed and the results its
// calls handed over (`results` more now), within what live heaps keep
// together; else the thread leaves it for the giving-back thread.
void keep_or_leave(AllocationTally tally, std::ptrdiff_t results = 0) noexcept {
  const bool keeps = share(kept_in_live_heaps, calls.kept, tally.peak - tally.live) <= kKeptInLiveHeaps;
  if (share(results_in_live_heaps, calls.results, calls.results + results) <= kResultsInLiveHeaps && keeps) return;
  leave_heap();
  calls.freed = true;
}

// A thread that has made calls ends: its heap is left as it ends, and what
// it kept goes to the giving-back thread.
pthread_key_t watched_threads;
void thread_ended(void*) {
  kept_in_live_heaps.fetch_sub(std::exchange(calls.kept, 0), std::memory_order_relaxed);
  results_in_live_heaps.fetch_sub(std::exchange(calls.results, 0), std::memory_order_relaxed);
  give_back_soon();
}
const bool kThreadsWatched = pthread_key_create(&watched_threads, thread_ended) == 0;

void watch_thread() noexcept {
  calls.watched = true;
  if (kThreadsWatched) pthread_setspecific(watched_threads, &calls);
}

void give_back_now() noexcept {
  leave_heap();
  give_back_left_heaps(giver());
  calls.freed = false;
}

// The pthread_atfork handlers: a fork made by other code than the
// interpreter's waits for a give-back under way too, and the child starts
// with no giving-back thread and nothing pending.
void hold_for_fork() {
  giver().giving_back.lock();
  giver().lock.lock();
}
void let_go_after_fork() {
  giver().lock.unlock();
  giver().giving_back.unlock();
}
void start_afresh_in_child() { new (&giver()) Giver; }

const bool kForkHandled = [] { return pthread_atfork(hold_for_fork, let_go_after_fork, start_afresh_in_child) == 0; }();

}  // namespace

void call_started() noexcept {
  if (calls.depth++ != 0) return;
  calls_running.fetch_add(1, std::memory_order_relaxed);
  if (calls.results != 0) settle_dropped_results();
  count_own_frees(false);
  restart_call_peak();
  calls.live_at_start = thread_tally().live;
  calls.heap_taken = true;
  if (!calls.watched) watch_thread();
}

// What a call freed of the heaps left before it (the results of calls before)
// and what its engine's threads, which have ended, held freed wait for the
// giving-back thread.
// A call that gave back before its result gives back again what making the
// result freed (its engine's result), leaving no give-back to wait for: a
// fork made next finds no thread of ours to end.
void call_returned() noexcept {
  if (--calls.depth != 0) return;
  calls_running.fetch_sub(1, std::memory_order_relaxed);
  const AllocationTally tally = thread_tally();
  if (std::exchange(calls.gave_back, false) || tally.peak - tally.live >= kGiveBackNowFrom)
    return give_back_now();
  const bool hands_over = std::exchange(calls.hands_over, false);
  keep_or_leave(tally, hands_over ? std::max(tally.live - calls.live_at_start, std::ptrdiff_t(0)) : 0);
  if (calls.heap_taken && calls.results != 0) count_own_frees(true);
  const bool freed_beside = freed_beside_calls.load(std::memory_order_relaxed) &&
                            freed_beside_calls.exchange(false, std::memory_order_relaxed);
  if (std::exchange(calls.freed, false) || freed_beside ||
      tally.call_peak - calls.live_at_start >= std::ptrdiff_t(kFreedStep))
    give_back_soon();
}

void results_handed_over() noexcept { calls.hands_over = calls.depth != 0; }

// The engine's result is still in this thread's heap: the heap is collected
// before it is left (give_back_thread_heap), as a collection of it once left
// would walk the segments holding the result over and over.
void give_back_before_result() noexcept {
  const AllocationTally tally = thread_tally();
  if (tally.call_peak - calls.live_at_start < kGiveBackBeforeResultFrom) return;
  {
    const std::lock_guard held(giver().giving_back);
    give_back_thread_heap();
  }
  heap_left();
  calls.freed = false;
  calls.gave_back = true;
}

void give_back_if_call_holds_much() noexcept {
  const AllocationTally tally = thread_tally();
  if (tally.peak - tally.live >= kGiveBackBeforeResultFrom) give_back_now();
}

// Memory a caller's thread frees outside a call (a call's results it drops)
// waits for the giving-back thread, the thread's heap kept within what live
// heaps keep together. A thread that makes no calls (an engine's, or a
// caller's that only drops results) leaves it to a call running, if any.
void freed_another_step() noexcept {
  if (calls.depth != 0) {
    calls.freed = true;
    return;
  }
  if (!calls.watched && calls_running.load(std::memory_order_relaxed) != 0) {
    freed_beside_calls.store(true, std::memory_order_relaxed);
    return;
  }
  if (calls.heap_taken) {
    settle_dropped_results();
    keep_or_leave(thread_tally());
  }
  give_back_soon();
}

void before_fork() noexcept {
  Giver& g = giver();
  std::unique_lock held(g.lock);
  g.forking = true;
  g.wake.notify_all();
  g.ended.wait(held, [&] { return !g.running; });
  if (g.joinable) pthread_join(g.thread, nullptr);
  g.joinable = false;
}

void after_fork_in_parent() noexcept {
  Giver& g = giver();
  const std::lock_guard held(g.lock);
  g.forking = false;
  if (g.pending) start_giving_thread(g);
}

void give_back_after_fork_in_parent() noexcept {
  Giver& g = giver();
  {
    const std::lock_guard held(g.lock);
    g.forking = false;
    if (!std::exchange(g.pending, false)) return;
  }
  give_back_left_heaps(g);
}

}  // namespace qdl
