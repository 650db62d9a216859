#include "py/bind/objects.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "common/cores.hpp"
#include "common/huge_pages.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/guard.hpp"

namespace qdl::py {
namespace {

Ref created(PyObject* object, const char* what) {
  if (!object) fault_from_python(what);
  return Ref::steal(object);
}

// A bytes object from this size on holds at least one whole 2 MiB page: its
// pages are advised as the allocator advises our own large blocks.
constexpr std::size_t kLargeBytes = 2 * kHugePageBytes;

}  // namespace

Ref new_str(std::string_view text) {
  return created(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"), "str");
}

Ref interned_str(const char* text) { return created(PyUnicode_InternFromString(text), "str"); }

Ref new_int(long long value) { return created(PyLong_FromLongLong(value), "int"); }

Ref new_uint(unsigned long long value) { return created(PyLong_FromUnsignedLongLong(value), "int"); }

Ref new_float(double value) { return created(PyFloat_FromDouble(value), "float"); }

Ref new_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref new_none() { return Ref::borrow(Py_None); }

Ref new_bytes(std::string_view bytes) {
  if (bytes.size() < kLargeBytes)
    return created(PyBytes_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size())), "bytes");
  Ref made = unfilled_bytes(bytes.size());
  if (!made) throw std::bad_alloc();
  std::memcpy(PyBytes_AsString(made.get()), bytes.data(), bytes.size());
  return made;
}

Ref new_bytes_beside(std::string_view bytes) {
  if (bytes.size() < kLargeBytes) return new_bytes(bytes);
  Ref made = unfilled_bytes(bytes.size());
  if (!made) throw std::bad_alloc();
  char* const into = PyBytes_AsString(made.get());
  without_lock([&] {
    // The second half starts on a 2 MiB page: no page is faulted by both.
    const auto at = reinterpret_cast<std::uintptr_t>(into);
    const std::size_t middle = ((at + bytes.size() / 2) & ~std::uintptr_t(kHugePageBytes - 1)) - at;
    std::size_t half = usable_cores() < 2 ? bytes.size() : middle;
    std::jthread other;
    if (half < bytes.size()) {
      try {
        other = std::jthread([into, bytes, half] { std::memcpy(into + half, bytes.data() + half, bytes.size() - half); });
      } catch (const std::system_error&) {
        half = bytes.size();  // no thread to be had: all of it here
      }
    }
    std::memcpy(into, bytes.data(), half);
  });
  return made;
}

Ref unfilled_bytes(std::size_t size) {
  PyObject* bytes = size <= std::size_t{PY_SSIZE_T_MAX} ? PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size)) : nullptr;
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  if (size >= kLargeBytes) advise_huge_pages(PyBytes_AsString(bytes), size);
  return Ref::steal(bytes);
}

void shorten_unseen_bytes(PyObject* bytes, std::size_t size) {
  if (size > std::size_t(PyBytes_Size(bytes))) fault("a bytes object lengthened");
  // The length made shorter where the object lies, and the zero that every
  // bytes object keeps after its last byte written after the new last one.
  Py_SET_SIZE(reinterpret_cast<PyVarObject*>(bytes), Py_ssize_t(size));
  PyBytes_AsString(bytes)[size] = '\0';
}

Ref new_dict() { return created(PyDict_New(), "dict"); }

Ref new_list(std::size_t size) { return created(PyList_New(Py_ssize_t(size)), "list"); }

Ref filled_list(std::size_t size) {
  Ref list = new_list(size);
  for (std::size_t i = 0; i < size; ++i) PyList_SetItem(list.get(), Py_ssize_t(i), Py_NewRef(Py_None));
  return list;
}

Ref new_tuple(Ref first, Ref second) {
  Ref tuple = created(PyTuple_New(2), "tuple");
  PyTuple_SetItem(tuple.get(), 0, first.release());
  PyTuple_SetItem(tuple.get(), 1, second.release());
  return tuple;
}

void list_set(PyObject* list, std::size_t i, Ref item) { PyList_SetItem(list, Py_ssize_t(i), item.release()); }

Ref optional_uint(const std::optional<std::uint32_t>& value) {
  return value ? new_uint(*value) : new_none();
}

Ref optional_str(const std::optional<std::string>& value) { return value ? new_str(*value) : new_none(); }

bool set_item(PyObject* dict, const char* key, Ref value) {
  return PyDict_SetItemString(dict, key, value.get()) == 0;
}

bool set_item(PyObject* dict, PyObject* key, PyObject* value) { return PyDict_SetItem(dict, key, value) == 0; }

CollectorPause::CollectorPause() : was_enabled_(PyGC_Disable()) {}

CollectorPause::~CollectorPause() {
  if (was_enabled_) PyGC_Enable();
}

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long a build holds the lock between two breaks: twice the
// interpreter's switch interval. A thread that asks for the lock waits that
// interval, and only then, when the lock has not changed hands meanwhile,
// asks the holder to hand it over; a break lets it in from then on. Breaks
// as often as the interval itself would keep it waiting for good.
std::int64_t break_every_ns() {
  constexpr std::int64_t kDefault = 10'000'000, kLeast = 1'000'000;
  Ref get = Ref::borrow(PySys_GetObject("getswitchinterval"));
  if (!get) return kDefault;
  Ref seconds = Ref::steal(PyObject_CallNoArgs(get.get()));
  const double interval = seconds ? PyFloat_AsDouble(seconds.get()) : -1.0;
  if (interval <= 0.0) {
    PyErr_Clear();
    return kDefault;
  }
  const auto ns = std::int64_t(2e9 * interval);
  return ns < kLeast ? kLeast : ns;
}

}  // namespace

LongBuild::LongBuild() : was_enabled_(PyGC_Disable()) {}

LongBuild::~LongBuild() {
  if (was_enabled_) PyGC_Enable();
}

void LongBuild::look_at_clock() noexcept {
  countdown_ = kStepsPerLook;
  // The clock starts at the first look, so that a short build (most are)
  // never asks for the switch interval.
  if (break_every_ns_ == 0) {
    break_every_ns_ = break_every_ns();
    last_break_ns_ = now_ns();
    return;
  }
  if (now_ns() - last_break_ns_ < break_every_ns_) return;
  // Letting go of the lock hands it to a thread that has asked for it; with
  // none waiting this costs two uncontended lock operations.
  take_back(let_go());
}

PyThreadState* LongBuild::let_go() noexcept {
  if (was_enabled_) PyGC_Enable();
  return PyEval_SaveThread();
}

void LongBuild::take_back(PyThreadState* saved) noexcept {
  PyEval_RestoreThread(saved);
  was_enabled_ = PyGC_Disable();
  last_break_ns_ = now_ns();
}

}  // namespace qdl::py
