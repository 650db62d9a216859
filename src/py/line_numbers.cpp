#include "py/line_numbers.hpp"

#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "common/cores.hpp"
#include "py/bind/gil.hpp"
#include "py/document_input.hpp"
#include "py/failures.hpp"
#include "py/functions/freed_memory.hpp"

namespace qdl::py {

LineNumberLists::LineNumberLists() : ring_(new std::uint32_t[kWords]) {}

LineNumberLists::~LineNumberLists() { let_lists_go(); }

void LineNumberLists::let_lists_go() {
  for (auto& [key, list] : lists_) Py_DECREF(list);
  lists_.clear();
  last_key_ = nullptr;
  last_list_ = nullptr;
}

// ---- the parsing thread ----------------------------------------------------------

// Waits, if it must, until the ring has room for `words` more; false once
// the calling thread reads no more.
bool LineNumberLists::room_for(std::uint32_t words) {
  for (;;) {
    if (stopped_.load(std::memory_order_acquire)) return false;
    const std::uint32_t read = read_.load(std::memory_order_acquire);
    if (std::uint32_t(written_here_ - read) + words <= kWords) return true;
    read_.wait(read, std::memory_order_acquire);
  }
}

void LineNumberLists::put_header(std::uint32_t count, const void* key) {
  const auto address = reinterpret_cast<std::uintptr_t>(key);
  std::uint32_t* ring = ring_.get();
  ring[written_here_++ % kWords] = count;
  ring[written_here_++ % kWords] = std::uint32_t(address);
  ring[written_here_++ % kWords] = std::uint32_t(std::uint64_t(address) >> 32);
}

// Makes the words written visible. The calling thread, faster than the
// parse, mostly waits: it is woken once a stretch of words has come (a wake
// per batch of rows would cost the parse a system call each), or at the end.
void LineNumberLists::publish(bool wake) {
  const std::uint32_t before = written_.load(std::memory_order_relaxed);
  written_.store(written_here_, std::memory_order_release);
  if (wake || before / kWakeEvery != written_here_ / kWakeEvery) written_.notify_one();
}

void LineNumberLists::filed(const text::ParsedGroup& group, const text::DataRow* rows, std::size_t count) {
  // A call files at most a batch of rows: far fewer than the ring holds.
  if (!room_for(kHeader + std::uint32_t(count))) return;
  put_header(std::uint32_t(count), &group);
  std::uint32_t* ring = ring_.get();
  for (std::size_t i = 0; i < count; ++i) ring[written_here_++ % kWords] = rows[i].line;
  publish(false);
}

void LineNumberLists::restart() {
  if (!room_for(kHeader)) return;
  put_header(kRestart, nullptr);
  publish(true);
}

void LineNumberLists::finish() {
  if (!room_for(kHeader)) return;
  put_header(kEnd, nullptr);
  publish(true);
}

// ---- the calling thread ----------------------------------------------------------

void LineNumberLists::stop() {
  stopped_.store(true, std::memory_order_release);
  read_.fetch_add(1, std::memory_order_acq_rel);  // wakes a parsing thread waiting for room
  read_.notify_all();
}

bool LineNumberLists::make(const void* key, std::uint32_t first, std::uint32_t count) {
  if (key != last_key_) {
    auto [at, fresh] = lists_.try_emplace(key, nullptr);
    if (fresh) {
      at->second = PyList_New(0);
      if (!at->second) {
        lists_.erase(at);
        return false;
      }
    }
    last_key_ = key;
    last_list_ = at->second;
  }
  const std::uint32_t* ring = ring_.get();
  for (std::uint32_t i = 0; i < count; ++i) {
    // Line numbers fit a C long, whose conversion has the interpreter's fast
    // path for one-digit values.
    PyObject* n = PyLong_FromLong(long(ring[(first + i) % kWords]));
    if (!n) return false;
    const int appended = PyList_Append(last_list_, n);
    Py_DECREF(n);
    if (appended < 0) return false;
  }
  return true;
}

bool LineNumberLists::make_until_finished(LongBuild& build) {
  const std::uint32_t* ring = ring_.get();
  std::uint32_t read = read_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint32_t written = written_.load(std::memory_order_acquire);
    if (written == read) {
      build.without_lock([&] { written_.wait(read, std::memory_order_acquire); });
      continue;
    }
    while (read != written) {  // whole segments: each is published at once
      const std::uint32_t count = ring[read % kWords];
      const std::uint64_t address = ring[(read + 1) % kWords] | std::uint64_t(ring[(read + 2) % kWords]) << 32;
      read += kHeader;
      if (count == kEnd) return complete_ = true;
      if (count == kRestart) {
        let_lists_go();
        continue;
      }
      const auto key = reinterpret_cast<const void*>(std::uintptr_t(address));
      if (key != last_key_ && !lists_.contains(key) && lists_.size() == kMostLists) {
        // Many small groups: a map of their lists would outweigh the work
        // saved. They are made after the parse instead.
        let_lists_go();
        stop();
        return true;
      }
      if (!make(key, read, count)) return false;
      read += count;
      build.step();
    }
    read_.store(read, std::memory_order_release);
    read_.notify_one();
  }
}

Ref LineNumberLists::take(const text::ParsedGroup& group) {
  const auto at = lists_.find(&group);
  if (at == lists_.end()) return Ref::steal(PyList_New(0));
  Ref list = Ref::steal(at->second);
  if (last_key_ == at->first) last_key_ = nullptr;
  lists_.erase(at);
  return list;
}

// ---- the parse --------------------------------------------------------------------

namespace {

// The lists made on a thread of ours, by a thread state of its own in the
// calling thread's interpreter, while the call parses without the lock (its
// allocations stay with the parse's thread, as in a parse made alone). The
// thread makes and deletes its thread state only while the calling thread
// holds the lock: the interpreter's end, which takes the lock, frees every
// other thread state and what makes one, and must not come in between.
class ListMaker {
 public:
  explicit ListMaker(LineNumberLists& lists) : lists_(lists), interpreter_(PyInterpreterState_Get()) {}
  ListMaker(const ListMaker&) = delete;
  ListMaker& operator=(const ListMaker&) = delete;
  // With the lock, after finish(): the thread deletes its thread state and is joined.
  ~ListMaker() {
    if (!thread_.joinable()) return;
    advance(Phase::LockHeld);
    thread_.join();
  }

  // With the lock: starts the thread and waits until it has its thread
  // state; false when no thread is to be had.
  bool start() {
    try {
      thread_ = std::jthread([this]() noexcept { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    wait_for(Phase::StateMade);
    return true;
  }
  // After the parse, without the lock: tells the end and waits until the
  // thread has let the lock go for good.
  void finish() noexcept {
    lists_.finish();
    wait_for(Phase::LockLetGo);
  }
  // With the lock, after finish(): false with the exception that making the
  // lists raised set; a C++ exception is thrown again here.
  bool made() {
    if (failure_) std::rethrow_exception(failure_);
    if (!raised_) return true;
    PyErr_SetRaisedException(raised_);
    raised_ = nullptr;
    return false;
  }

 private:
  enum class Phase { Starting, StateMade, LockLetGo, LockHeld };

  void advance(Phase to) noexcept {
    phase_.store(to, std::memory_order_release);
    phase_.notify_all();
  }
  void wait_for(Phase wanted) noexcept {
    for (Phase now = phase_.load(std::memory_order_acquire); now < wanted;
         now = phase_.load(std::memory_order_acquire))
      phase_.wait(now, std::memory_order_acquire);
  }

  void run() {
    PyThreadState* state = PyThreadState_New(interpreter_);
    advance(Phase::StateMade);
    if (state) {
      PyEval_RestoreThread(state);
      try {
        LongBuild build;
        if (!lists_.make_until_finished(build)) raised_ = PyErr_GetRaisedException();
      } catch (...) {
        failure_ = std::current_exception();
      }
      PyThreadState_Clear(state);
      PyEval_SaveThread();
    }
    lists_.stop();  // whatever happened: the parse never waits for room
    advance(Phase::LockLetGo);
    if (!state) return;
    wait_for(Phase::LockHeld);
    PyThreadState_Delete(state);
  }

  LineNumberLists& lists_;
  PyInterpreterState* interpreter_;
  PyObject* raised_ = nullptr;
  std::exception_ptr failure_;
  std::atomic<Phase> phase_{Phase::Starting};
  std::jthread thread_;
};

}  // namespace

std::optional<text::ParsedFile> parse_making_line_numbers(const load::Plan& plan, load::DocumentArgs& args,
                                                          LineNumberLists& lists, PyObject** result) {
  auto loaded = engine_phase([&] { return load::load_document(plan, args); });
  if (!loaded) {
    *result = failure_dict(loaded.error());
    return std::nullopt;
  }
  load::Document& document = loaded->document;
  Expected<text::ParsedFile, CallFailure> parsed;
  std::optional<ListMaker> maker;
  if (document.bytes.view().size() >= kBesideBytes && usable_cores() >= 2) {
    maker.emplace(lists);
    if (!maker->start()) maker.reset();  // no thread to be had: the ints are made after the parse
  }
  {
    GilReleased nogil;
    // The end told, and the thread done with the lock, on every way out
    // before the lock is taken back.
    struct Finish {
      std::optional<ListMaker>& maker;
      ~Finish() {
        if (maker) maker->finish();
      }
    } finish{maker};
    parsed = load::parse_loaded_document(std::move(document), maker ? &lists : nullptr);
  }
  if (maker && !maker->made()) {
    *result = nullptr;
    return std::nullopt;
  }
  if (!parsed) {
    *result = failure_dict(parsed.error());
    return std::nullopt;
  }
  return std::move(parsed).value();
}

}  // namespace qdl::py
