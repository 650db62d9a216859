// The PyCapsule side of our Arrow layer: exporting streams to pyarrow and
// importing streams from any Arrow-capable Python object, with the caller's
// own exceptions raised inside a stream kept whole.
#include "py/arrow_bridge.hpp"

#include <atomic>
#include <new>
#include <utility>

#include "common/give_back.hpp"
#include "py/bind/once.hpp"
#include "py/bind/ref.hpp"
#include "py/failures.hpp"

namespace qdl::py {
namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";

// ---- the caller's exceptions inside a stream --------------------------------
//
// A producer over the caller's own code (pyarrow's reader over a generator)
// turns an exception raised there into an error code and a text before its
// callback returns: the exception object, a KeyboardInterrupt say, is gone by
// then. So while one of its callbacks runs, a sys.monitoring callback on
// PY_UNWIND keeps the last exception that left Python code the callback
// entered (a frame whose caller is the frame that called the writer: the
// producer's C code between them has no frame); when the callback then fails,
// that exception is raised instead of the import's error. The monitoring slot
// is taken only while some thread reads a stream, and not at all when every
// free slot is taken (the import's error then stands, as before).

// One stream read on this thread: the caller's stream behind callbacks of ours.
struct WatchedStream {
  arrow::ArrowArrayStream caller{};  // the caller's stream, taken over from its capsule
  // The frame that called the writer (borrowed: it runs for the whole call); null when C called it.
  PyObject* caller_frame = nullptr;
  bool in_callback = false;
  Ref escaped;      // the last exception that left the caller's code in the running callback
  Ref failed_with;  // that of the callback that failed
};

thread_local WatchedStream* t_reading = nullptr;  // the innermost stream this thread reads

// The tool ids tried, in order: none of those the interpreter names for a
// debugger, coverage, a profiler or an optimizer.
constexpr int kToolIds[] = {3, 4};
int g_streams_read = 0;  // in every thread; the interpreter lock guards both
int g_tool = -1;         // the sys.monitoring tool id held, or -1

// sys.monitoring's PY_UNWIND callback: (code, offset, exception). Runs with
// the unwinding frame current and no exception set; it must not raise (that
// would replace the exception unwinding), so every failure is cleared.
PyObject* on_unwind(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  WatchedStream* w = t_reading;
  if (w && w->in_callback && nargs == 3) {
    PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    Ref back = Ref::steal(frame ? PyObject_GetAttrString(frame, "f_back") : nullptr);
    if (!back) PyErr_Clear();
    PyObject* caller = back && back.get() != Py_None ? back.get() : nullptr;
    if (frame && caller == w->caller_frame) w->escaped = Ref::borrow(args[2]);
  }
  Py_RETURN_NONE;
}

PyMethodDef kOnUnwind = {"_quendril_stream_unwind",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&on_unwind)), METH_FASTCALL,
                         nullptr};

// Calls sys.monitoring.<name>(args...); false (error cleared) when it fails.
template <class... Args>
bool monitoring_call(PyObject* monitoring, const char* name, const char* format, Args... args) {
  Ref r = Ref::steal(PyObject_CallMethod(monitoring, name, format, args...));
  if (!r) PyErr_Clear();
  return bool(r);
}

// sys.monitoring.events.PY_UNWIND, or null with the error cleared.
Ref unwind_event(PyObject* monitoring) {
  Ref events = Ref::steal(monitoring ? PyObject_GetAttrString(monitoring, "events") : nullptr);
  Ref unwind = Ref::steal(events ? PyObject_GetAttrString(events.get(), "PY_UNWIND") : nullptr);
  if (!unwind) PyErr_Clear();
  return unwind;
}

// The first free tool id of kToolIds, given our callback and PY_UNWIND; -1
// when none is free or the interpreter refuses.
int take_tool() {
  PyObject* monitoring = PySys_GetObject("monitoring");  // borrowed
  Ref unwind = unwind_event(monitoring);
  Ref callback = Ref::steal(unwind ? PyCFunction_New(&kOnUnwind, nullptr) : nullptr);
  if (!callback) {
    PyErr_Clear();
    return -1;
  }
  for (int id : kToolIds) {
    Ref owner = Ref::steal(PyObject_CallMethod(monitoring, "get_tool", "i", id));
    if (!owner || owner.get() != Py_None) {
      PyErr_Clear();
      continue;
    }
    if (!monitoring_call(monitoring, "use_tool_id", "is", id, "quendril")) continue;
    if (monitoring_call(monitoring, "register_callback", "iOO", id, unwind.get(), callback.get()) &&
        monitoring_call(monitoring, "set_events", "iO", id, unwind.get()))
      return id;
    monitoring_call(monitoring, "register_callback", "iOO", id, unwind.get(), Py_None);
    monitoring_call(monitoring, "free_tool_id", "i", id);
  }
  return -1;
}

// Gives the tool id back: no events, no callback. Keeps a pending exception.
void give_tool(int id) {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* monitoring = PySys_GetObject("monitoring");
  if (Ref unwind = unwind_event(monitoring)) {
    monitoring_call(monitoring, "set_events", "ii", id, 0);
    monitoring_call(monitoring, "register_callback", "iOO", id, unwind.get(), Py_None);
    monitoring_call(monitoring, "free_tool_id", "i", id);
  }
  PyErr_SetRaisedException(pending);
}

// For the life of a scope, this thread reads `stream`: the tool is held while
// any thread reads one, and an enclosing read (a writer called inside another
// writer's stream) is watched again after it.
class ReadingScope {
 public:
  explicit ReadingScope(WatchedStream& stream) : outer_(std::exchange(t_reading, &stream)) {
    if (g_streams_read++ == 0) g_tool = take_tool();
  }
  ~ReadingScope() {
    t_reading = outer_;
    if (--g_streams_read == 0 && g_tool >= 0) give_tool(std::exchange(g_tool, -1));
  }
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;

 private:
  WatchedStream* outer_;
};

// Runs one of the caller's callbacks with its escaping exceptions watched.
template <class Call>
int watched_call(arrow::ArrowArrayStream* s, Call&& call) {
  auto* w = static_cast<WatchedStream*>(s->private_data);
  w->escaped = Ref();
  w->in_callback = true;
  const int rc = call(&w->caller);
  w->in_callback = false;
  if (rc != 0) w->failed_with = std::move(w->escaped);
  w->escaped = Ref();
  return rc;
}

int watched_get_schema(arrow::ArrowArrayStream* s, arrow::ArrowSchema* out) {
  return watched_call(s, [&](arrow::ArrowArrayStream* c) { return c->get_schema(c, out); });
}
int watched_get_next(arrow::ArrowArrayStream* s, arrow::ArrowArray* out) {
  return watched_call(s, [&](arrow::ArrowArrayStream* c) { return c->get_next(c, out); });
}
const char* watched_get_last_error(arrow::ArrowArrayStream* s) {
  arrow::ArrowArrayStream& c = static_cast<WatchedStream*>(s->private_data)->caller;
  return c.get_last_error ? c.get_last_error(&c) : nullptr;
}
void watched_release(arrow::ArrowArrayStream* s) {
  arrow::ArrowArrayStream& c = static_cast<WatchedStream*>(s->private_data)->caller;
  if (c.release) c.release(&c);
  s->release = nullptr;
}

// The capsule's destructor releases what the consumer left behind: a consumer
// that took the stream over has cleared its `release`.
void release_stream_capsule(PyObject* capsule) {
  auto* s = static_cast<arrow::ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  if (s->release != nullptr) s->release(s);
  delete s;
}

}  // namespace

PyObject* stream_capsule(std::vector<arrow::Field> fields, std::vector<arrow::Batch> batches) {
  results_handed_over();  // the batches' buffers stay ours until the caller drops them
  auto* s = new arrow::ArrowArrayStream{};
  arrow::export_stream(std::move(fields), std::move(batches), s);
  PyObject* capsule = PyCapsule_New(s, kStreamCapsule, &release_stream_capsule);
  if (capsule == nullptr) {
    s->release(s);
    delete s;
  }
  return capsule;
}

namespace {

// pyarrow's RecordBatchReader._import_from_c_capsule and the name "read_all",
// found once: an import and three lookups by name for every table cost as
// much as importing a small table itself. Borrowed references, or nullptr
// with the exception set (nothing is kept then, and the next call tries
// again).
std::atomic<PyObject*> g_import_stream{nullptr};
std::atomic<PyObject*> g_read_all{nullptr};

PyObject* stream_importer() {
  return create_once(g_import_stream, []() -> PyObject* {
    Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
    if (!pyarrow) {
      // Tables are pyarrow's: say which package to install.
      if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return raise_missing_pyarrow();
      return nullptr;
    }
    Ref reader_type = Ref::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
    if (!reader_type) return nullptr;
    return PyObject_GetAttrString(reader_type.get(), "_import_from_c_capsule");
  });
}

}  // namespace

PyObject* table_from_batches(std::vector<arrow::Field> fields, std::vector<arrow::Batch> batches) {
  Ref capsule = Ref::steal(stream_capsule(std::move(fields), std::move(batches)));
  if (!capsule) return nullptr;
  PyObject* importer = stream_importer();
  if (!importer) return nullptr;
  PyObject* read_all = create_once(g_read_all, [] { return PyUnicode_InternFromString("read_all"); });
  if (!read_all) return nullptr;
  PyObject* capsule_arg[] = {capsule.get()};
  Ref reader = Ref::steal(PyObject_Vectorcall(importer, capsule_arg, 1, nullptr));
  if (!reader) return nullptr;
  PyObject* self_arg[] = {reader.get()};
  return PyObject_VectorcallMethod(read_all, self_arg, 1, nullptr);
}

PyObject* table_from_batch(std::vector<arrow::Field> fields, arrow::Batch batch) {
  std::vector<arrow::Batch> batches;
  batches.push_back(std::move(batch));
  return table_from_batches(std::move(fields), std::move(batches));
}

bool import_arrow_table(PyObject* obj, arrow::ImportedTable& out, std::string_view context) {
  Ref method = Ref::steal(PyObject_GetAttrString(obj, "__arrow_c_stream__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    raise_value_error("Expected an object with dunder __arrow_c_stream__");
    return false;
  }
  Ref capsule = Ref::steal(PyObject_CallNoArgs(method.get()));
  if (!capsule) return false;
  if (!PyCapsule_IsValid(capsule.get(), kStreamCapsule)) {
    raise_value_error("__arrow_c_stream__ did not return an \"arrow_array_stream\" capsule");
    return false;
  }
  auto* stream = static_cast<arrow::ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), kStreamCapsule));
  if (stream == nullptr) return false;
  // The caller's stream is taken over (its `release` cleared in the capsule)
  // behind callbacks of ours, each present where the caller's is, so that the
  // import judges ours as it would the caller's; it releases ours when done.
  WatchedStream watched;
  watched.caller_frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  arrow::ArrowArrayStream ours{};
  if (stream->release != nullptr) {
    watched.caller = *stream;
    stream->release = nullptr;
    ours = {watched.caller.get_schema ? &watched_get_schema : nullptr,
            watched.caller.get_next ? &watched_get_next : nullptr, &watched_get_last_error, &watched_release,
            &watched};
  }
  Expected<arrow::ImportedTable, std::string> table = [&] {
    ReadingScope reading(watched);
    return arrow::import_stream(&ours);
  }();
  if (PyErr_Occurred()) return false;  // a producer that left the caller's exception pending
  if (watched.failed_with) {
    PyErr_SetRaisedException(watched.failed_with.release());
    return false;
  }
  if (!table) {
    raise_value_error(std::string(context) + table.error());
    return false;
  }
  out = std::move(*table);
  return true;
}

}  // namespace qdl::py
