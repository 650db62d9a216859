#include "py/bind/working_threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "common/allocator.hpp"

namespace qdl::py {
namespace {

using Clock = std::chrono::steady_clock;

struct Job {
  Job(void (*r)(void*), void* w) : run(r), work(w) {}
  void (*run)(void*);
  void* work;
  std::exception_ptr failure;
  bool done = false;
  std::condition_variable finished;
};

struct Worker {
  std::condition_variable wake;
  Job* job = nullptr;
  Worker* next_idle = nullptr;
  // When the thread gives back what it holds freed and ends, unless work
  // comes first.
  Clock::time_point give_back_at;
  std::thread thread;
  // Taken off the idle list to end now (end_idle_threads), by a caller that
  // waits for it to end; else the thread ends on its own, detached.
  bool ending = false;
};

struct Pool {
  std::mutex lock;
  // The threads waiting for work, linked through next_idle (nothing to
  // allocate where memory may be exhausted). The last to finish takes the
  // next job: the memory it holds freed is the likeliest to serve it.
  Worker* idle = nullptr;
  // Held while a thread gives back: a fork waits for the allocator to be
  // whole (a child of a thread caught inside a collection may find its lists
  // claimed by a thread it does not have).
  std::mutex giving_back;
};

Pool& pool() {
  static Pool* const p = new Pool;  // never destroyed: a working thread may use it during exit
  return *p;
}

thread_local bool t_working_thread = false;

void give_back_here() noexcept {
  const std::lock_guard held(pool().giving_back);
  give_back_thread_memory();
}

// A working thread: it runs the jobs handed to it and, once it has had none
// for kIdleBeforeGivingBack (or is asked to end: end_idle_threads), gives
// back what it holds freed and ends. A thread that lingered would be counted
// against every fork the caller makes (CPython warns of forking a process
// with threads).
void serve(Worker* w) {
  t_working_thread = true;
  Pool& p = pool();
  std::unique_lock held(p.lock);
  for (;;) {
    if (Job* job = std::exchange(w->job, nullptr)) {
      held.unlock();
      try {
        job->run(job->work);
      } catch (...) {
        job->failure = std::current_exception();
      }
      held.lock();
      job->done = true;
      job->finished.notify_one();
      w->give_back_at = Clock::now() + kIdleBeforeGivingBack;
      w->next_idle = std::exchange(p.idle, w);
    } else if (!w->ending && Clock::now() < w->give_back_at) {
      w->wake.wait_until(held, w->give_back_at);
    } else {
      const bool awaited = w->ending;
      if (!awaited) {
        Worker** at = &p.idle;
        while (*at != w) at = &(*at)->next_idle;
        *at = w->next_idle;
        w->thread.detach();
      }
      held.unlock();
      if (!awaited) delete w;  // else the caller waiting for the thread deletes it
      give_back_here();
      return;
    }
  }
}

// With the pool's lock: a new thread, which waits for the lock before it
// looks for work; nullptr when no thread is to be had. The thread takes no
// signal sent to the process (the interpreter's handlers expect them on its
// own threads), only those its own faults raise.
Worker* start_worker() noexcept {
  auto* w = new (std::nothrow) Worker;
  if (!w) return nullptr;
  sigset_t sent, before;
  sigfillset(&sent);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&sent, fault);
  pthread_sigmask(SIG_BLOCK, &sent, &before);
  bool started = true;
  try {
    w->thread = std::thread([w] { serve(w); });
  } catch (...) {  // no thread, or no memory for one
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started) return w;
  delete w;
  return nullptr;
}

// Nothing runs on a working thread in a child made by fork: the child has
// none, and starts its own for its first large call.
void hold_for_fork() {
  pool().giving_back.lock();
  pool().lock.lock();
}
void let_go_after_fork() {
  pool().lock.unlock();
  pool().giving_back.unlock();
}
void forget_threads_in_child() {
  pool().idle = nullptr;  // their Worker objects stay, unused
  let_go_after_fork();
}

const bool kForkForgets = [] { return pthread_atfork(hold_for_fork, let_go_after_fork, forget_threads_in_child) == 0; }();

}  // namespace

void detail::run_on_working_thread(void (*run)(void*), void* work) {
  Pool& p = pool();
  Job job(run, work);
  std::unique_lock held(p.lock);
  Worker* w = p.idle;
  if (w) {
    p.idle = w->next_idle;
  } else if (w = start_worker(); !w) {
    held.unlock();
    run(work);
    return;
  }
  detail::t_handed_work = true;
  w->job = &job;
  w->wake.notify_one();
  job.finished.wait(held, [&] { return job.done; });
  held.unlock();
  if (job.failure) std::rethrow_exception(job.failure);
}

void give_back_now() noexcept {
  if (t_working_thread) {
    give_back_here();
    return;
  }
  Pool& p = pool();
  {
    const std::lock_guard held(p.lock);
    if (!p.idle) return;
  }
  on_working_thread([]() noexcept { give_back_here(); });
}

void detail::after_handing_work() noexcept {
  t_handed_work = false;
  give_back_soon();
}

void end_idle_threads() noexcept {
  Pool& p = pool();
  Worker* ending = nullptr;  // linked through next_idle, as they were
  {
    const std::lock_guard held(p.lock);
    ending = std::exchange(p.idle, nullptr);
    for (Worker* w = ending; w; w = w->next_idle) {
      w->ending = true;
      w->wake.notify_one();
    }
  }
  while (Worker* w = ending) {
    ending = w->next_idle;
    w->thread.join();
    delete w;
  }
}

void give_back_soon() noexcept {
  Pool& p = pool();
  const std::lock_guard held(p.lock);
  const Clock::time_point at = Clock::now() + kIdleBeforeGivingBack;
  for (Worker* w = p.idle; w; w = w->next_idle) {
    w->give_back_at = at;
    w->wake.notify_one();
  }
  // With none waiting, one is started for it (those at work give back once
  // their work ends).
  if (!p.idle) {
    if (Worker* w = start_worker()) {
      w->give_back_at = at;
      p.idle = w;
    }
  }
}

}  // namespace qdl::py
