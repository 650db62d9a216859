// The one kit for building Python results from C++ values.
//
// One rule for a failed creation of a Python object (a str, int, list, dict,
// tuple): it is a fault, raised as the panic exception by the guard, because
// nothing but an exhausted interpreter can make it fail. A C++ std::bad_alloc
// stays a MemoryError. Inserting into a dict can run Python code (hashing), so
// `set_item` reports its failure as the exception Python raised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "py/bind/ref.hpp"

namespace qdl::py {

// UTF-8 text; invalid bytes are replaced (engine texts are valid UTF-8 already).
Ref new_str(std::string_view text);
// An interned str, for keys that many objects share.
Ref interned_str(const char* text);
Ref new_int(long long value);
Ref new_uint(unsigned long long value);
Ref new_float(double value);
Ref new_bool(bool value);
Ref new_none();
// A bytes object holding a copy of `bytes`; a large one is made as
// unfilled_bytes makes one (its pages faulted in 2 MiB at a time).
Ref new_bytes(std::string_view bytes);
// The same bytes object, copied without the interpreter lock and, when two
// cores are usable, in two halves at once, so that both share the copy and
// the clearing of its fresh pages: for a large text that no other thread
// changes meanwhile.
Ref new_bytes_beside(std::string_view bytes);
// A bytes object of `size` bytes left for the caller to write before anyone
// else sees it (PyBytes_AsString gives them), or none, with no exception
// set, when the interpreter has no memory for it. A large one's pages are
// advised for transparent huge pages, since every byte of it is about to be
// written.
Ref unfilled_bytes(std::size_t size);
// Shortens a bytes object from unfilled_bytes, which no one else has seen
// yet, to its first `size` bytes (no more than it holds), in place: the
// memory past them stays with it until it goes.
void shorten_unseen_bytes(PyObject* bytes, std::size_t size);
Ref new_dict();
Ref new_list(std::size_t size);  // of `size` empty slots, each filled once by list_set
// A list of `size` None, for one that others may see before it is filled (LongBuild).
Ref filled_list(std::size_t size);
Ref new_tuple(Ref first, Ref second);

// Fills slot `i` of a list from new_list or filled_list (steals the item).
void list_set(PyObject* list, std::size_t i, Ref item);

// An int, or None when absent.
Ref optional_uint(const std::optional<std::uint32_t>& value);
// A str, or None when absent.
Ref optional_str(const std::optional<std::string>& value);

// dict[key] = value; false with the exception set.
[[nodiscard]] bool set_item(PyObject* dict, const char* key, Ref value);
[[nodiscard]] bool set_item(PyObject* dict, PyObject* key, PyObject* value);

// Pauses the cyclic collector while a large result is built: the result holds
// only new, acyclic containers, and collections triggered by each new list and
// dict would walk the growing result again and again.
class CollectorPause {
 public:
  CollectorPause();
  ~CollectorPause();
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

// Building a result of very many objects with the lock held. The cyclic
// collector is paused, as by CollectorPause, and step(), called once per
// object or so, lets the threads that wait for the lock run now and then,
// the collector as it was meanwhile: the interpreter does the same between
// bytecodes, so that a result of millions of objects does not stop every
// other thread for seconds. Those threads may see (through the collector)
// the containers built so far, so each must be whole at a step: a list that
// is filled step by step comes from filled_list, not new_list.
class LongBuild {
 public:
  LongBuild();
  ~LongBuild();
  LongBuild(const LongBuild&) = delete;
  LongBuild& operator=(const LongBuild&) = delete;

  void step() {
    if (--countdown_ == 0) [[unlikely]]
      look_at_clock();
  }
  // Runs `work`, which touches no Python object, as a break: without the lock.
  template <class Work>
  void without_lock(Work&& work) {
    struct Break {
      LongBuild& build;
      PyThreadState* saved;
      explicit Break(LongBuild& b) : build(b), saved(b.let_go()) {}
      ~Break() { build.take_back(saved); }
    } during(*this);
    work();
  }

 private:
  void look_at_clock() noexcept;
  PyThreadState* let_go() noexcept;
  void take_back(PyThreadState* saved) noexcept;
  static constexpr unsigned kStepsPerLook = 64;
  int was_enabled_;
  unsigned countdown_ = kStepsPerLook;
  std::int64_t break_every_ns_ = 0;  // 0 until the first look at the clock
  std::int64_t last_break_ns_ = 0;
};

// A list of str from any range of texts; with a LongBuild, made in its steps.
template <class Range>
Ref str_list(const Range& items) {
  Ref list = new_list(std::size(items));
  std::size_t i = 0;
  for (const auto& item : items) list_set(list.get(), i++, new_str(std::string_view(item)));
  return list;
}
template <class Range>
Ref str_list(const Range& items, LongBuild& build) {
  Ref list = filled_list(std::size(items));
  std::size_t i = 0;
  for (const auto& item : items) {
    list_set(list.get(), i++, new_str(std::string_view(item)));
    build.step();
  }
  return list;
}

}  // namespace qdl::py
