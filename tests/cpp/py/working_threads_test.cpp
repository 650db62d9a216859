// The working threads: work runs on a thread of their own and its result or
// exception comes back; one caller's calls one after another go to the same
// thread, callers at once each get one; a thread ends once it has had no work
// for a while, or when asked (before a fork); the threads take no signal
// sent to the process; a child made by fork starts its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "py/bind/working_threads.hpp"

namespace {

using qdl::py::on_working_thread;

TEST(WorkingThreads, RunElsewhereAndHandBackTheResult) {
  const auto here = std::this_thread::get_id();
  const auto [there, value] = on_working_thread([] { return std::pair(std::this_thread::get_id(), 42); });
  EXPECT_NE(there, here);
  EXPECT_EQ(value, 42);
  // The thread that finished last takes the next call: its freed memory serves it.
  EXPECT_EQ(on_working_thread([] { return std::this_thread::get_id(); }), there);
  int ran = 0;
  on_working_thread([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(WorkingThreads, AnExceptionIsThrownToTheCaller) {
  EXPECT_THROW(on_working_thread([]() -> int { throw std::runtime_error("engine"); }), std::runtime_error);
  EXPECT_EQ(on_working_thread([] { return 1; }), 1);  // the thread serves on
}

TEST(WorkingThreads, CallersAtOnceEachGetAThread) {
  constexpr int kCallers = 4;
  std::barrier all_in(kCallers);  // each work waits for the others: they run at once or never end
  std::vector<std::thread::id> ran(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      ran[i] = on_working_thread([&] {
        all_in.arrive_and_wait();
        return std::this_thread::get_id();
      });
    });
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i)
    for (int j = i + 1; j < kCallers; ++j) EXPECT_NE(ran[i], ran[j]);
}

std::ptrdiff_t threads_of_the_process() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

TEST(WorkingThreads, AThreadEndsOnceItHasHadNoWorkForAWhile) {
  const auto settled = qdl::py::kIdleBeforeGivingBack * 2 + std::chrono::milliseconds(500);
  std::this_thread::sleep_for(settled);  // the threads of the tests before have ended
  const std::ptrdiff_t before = threads_of_the_process();
  on_working_thread([] {});
  EXPECT_EQ(threads_of_the_process(), before + 1);
  std::this_thread::sleep_for(settled);
  EXPECT_EQ(threads_of_the_process(), before);
  qdl::py::give_back_soon();  // memory freed outside a call: a thread gives it back, then ends
  EXPECT_EQ(threads_of_the_process(), before + 1);
  std::this_thread::sleep_for(settled);
  EXPECT_EQ(threads_of_the_process(), before);
}

TEST(WorkingThreads, ThoseWaitingForWorkEndWhenAsked) {
  const auto settled = qdl::py::kIdleBeforeGivingBack * 2 + std::chrono::milliseconds(500);
  std::this_thread::sleep_for(settled);
  const std::ptrdiff_t before = threads_of_the_process();
  on_working_thread([] {});
  EXPECT_EQ(threads_of_the_process(), before + 1);
  qdl::py::end_idle_threads();  // as the interpreter is about to fork: ended, not in a while
  EXPECT_EQ(threads_of_the_process(), before);
  EXPECT_EQ(on_working_thread([] { return 7; }), 7);  // the next work starts one again
}

TEST(WorkingThreads, TakeNoSignalSentToTheProcess) {
  sigset_t blocked;
  on_working_thread([&] { pthread_sigmask(SIG_BLOCK, nullptr, &blocked); });
  EXPECT_EQ(sigismember(&blocked, SIGINT), 1);
  EXPECT_EQ(sigismember(&blocked, SIGTERM), 1);
  EXPECT_EQ(sigismember(&blocked, SIGSEGV), 0);  // its own faults are its own
}

TEST(WorkingThreads, AChildMadeByForkStartsItsOwn) {
  on_working_thread([] {});  // a thread waits for work in the parent
  qdl::py::give_back_soon();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool elsewhere = on_working_thread([] { return std::this_thread::get_id(); }) != std::this_thread::get_id();
    qdl::py::give_back_now();
    ::_exit(elsewhere ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
