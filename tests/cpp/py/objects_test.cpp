// Building a long result with the lock held, in an embedded interpreter: a
// thread waiting for the lock gets its turn while the build goes on, the
// collector is paused for the build but not for the others, and work given
// to without_lock lets other threads run.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <string>

#include "py/bind/objects.hpp"

namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
};
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

// Runs Python statements in __main__; 0 when they ran without an exception.
int run(const std::string& statements) {
  PyObject* code = Py_CompileString(statements.c_str(), "<test>", Py_file_input);
  PyObject* result = code ? PyEval_EvalCode(code, main_dict(), main_dict()) : nullptr;
  Py_XDECREF(code);
  if (!result) {
    PyErr_Print();
    return -1;
  }
  Py_DECREF(result);
  return 0;
}

long main_long(const char* name) {
  PyObject* value = PyDict_GetItemString(main_dict(), name);
  return value ? PyLong_AsLong(value) : -1;
}

// A thread that ticks `wanted` times, noting whether the collector was on at
// each tick; it can tick only while the lock is let go.
void start_ticker(int wanted) {
  const std::string code = "import gc, threading, time\n"
                           "ticks, collector_on = 0, []\n"
                           "def tick():\n"
                           "    global ticks\n"
                           "    while ticks < " + std::to_string(wanted) + ":\n"
                           "        collector_on.append(gc.isenabled())\n"
                           "        ticks += 1\n"
                           "        time.sleep(0.001)\n"
                           "ticker = threading.Thread(target=tick)\n"
                           "ticker.start()\n";
  ASSERT_EQ(run(code.c_str()), 0);
}

void join_ticker() { ASSERT_EQ(run("ticker.join()\n"), 0); }

// Steps a build with the lock held until the ticker is done, for at most ten seconds.
bool build_until_ticked(qdl::py::LongBuild& build, int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (main_long("ticks") < wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    build.step();
  }
  return true;
}

TEST(LongBuild, AWaitingThreadRunsWhileTheBuildHoldsTheLock) {
  for (const bool collector_was_on : {true, false}) {
    if (collector_was_on)
      PyGC_Enable();
    else
      PyGC_Disable();
    start_ticker(3);
    {
      qdl::py::LongBuild build;
      EXPECT_EQ(PyGC_IsEnabled(), 0);
      EXPECT_TRUE(build_until_ticked(build, 3)) << "the ticker never got the lock";
      EXPECT_EQ(PyGC_IsEnabled(), 0);
    }
    join_ticker();
    EXPECT_EQ(PyGC_IsEnabled(), collector_was_on ? 1 : 0);
    // The ticker saw the collector as the build found it, not paused.
    PyObject* seen = PyDict_GetItemString(main_dict(), "collector_on");
    ASSERT_NE(seen, nullptr);
    for (Py_ssize_t i = 1; i < PyList_Size(seen); ++i)
      EXPECT_EQ(PyList_GetItem(seen, i) == Py_True, collector_was_on) << i;
  }
  PyGC_Enable();
}

TEST(LongBuild, WorkWithoutTheLockLetsOthersRun) {
  // A thread that writes to a pipe once it runs: the work waits for that
  // byte, which comes only if the work runs without the lock.
  ASSERT_EQ(run("import os, threading\n"
                               "readable, writable = os.pipe()\n"
                               "writer = threading.Thread(target=lambda: os.write(writable, b'x'))\n"
                               "writer.start()\n"),
            0);
  const int fd = int(main_long("readable"));
  qdl::py::LongBuild build;
  int arrived = 0;
  build.without_lock([&] {
    pollfd wait{fd, POLLIN, 0};
    arrived = ::poll(&wait, 1, 10'000);
  });
  EXPECT_EQ(arrived, 1) << "the other thread never ran";
  EXPECT_EQ(PyGC_IsEnabled(), 0);
  ASSERT_EQ(run("writer.join()\nos.close(readable)\nos.close(writable)\n"), 0);
}

TEST(FilledList, EverySlotHoldsNoneUntilFilled) {
  qdl::py::Ref list = qdl::py::filled_list(3);
  qdl::py::list_set(list.get(), 1, qdl::py::new_uint(7));
  ASSERT_EQ(PyList_Size(list.get()), 3);
  EXPECT_EQ(PyList_GetItem(list.get(), 0), Py_None);
  EXPECT_EQ(PyLong_AsLong(PyList_GetItem(list.get(), 1)), 7);
  EXPECT_EQ(PyList_GetItem(list.get(), 2), Py_None);
}

}  // namespace
