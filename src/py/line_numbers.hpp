// parse_arrow's "line_numbers" lists made while the document is parsed: while
// the calling thread parses a large document without the interpreter lock, a
// thread of ours, holding the lock by a thread state of its own, makes an int
// for each DATA row the parse has filed. The ints are a fifth of the call's
// time on the bench document; on two cores they are made while the parse
// goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "load/load.hpp"
#include "py/bind/objects.hpp"
#include "py/bind/ref.hpp"
#include "text/model.hpp"
#include "text/parser.hpp"

namespace qdl::py {

// The rows the parse files go through a ring of 32-bit words from the parsing
// thread to the one making the lists: per call of `filed`, a header (the row
// count, and the group's address as the key of its list) and the rows' lines.
class LineNumberLists final : public text::FiledRows {
 public:
  LineNumberLists();
  ~LineNumberLists();  // with the lock held: the lists not taken are let go
  LineNumberLists(const LineNumberLists&) = delete;
  LineNumberLists& operator=(const LineNumberLists&) = delete;

  // The parsing thread's side.
  void filed(const text::ParsedGroup& group, const text::DataRow* rows, std::size_t count) override;
  void restart() override;
  void finish();  // the parse has ended: nothing more is told

  // The side that makes the lists, with the lock held. Makes the lists of
  // the rows told until finish(), or none at all for a document of more than
  // kMostLists groups; false with an exception set when an int or a list
  // cannot be made.
  bool make_until_finished(LongBuild& build);
  // Tells the parsing thread that nothing more is read, so that it never
  // waits for room in the ring (nor tells anything more).
  void stop();
  // Whether the lists of every row were made (make_until_finished reached
  // the end of the parse); otherwise they were never begun.
  bool complete() const { return complete_; }
  // The list of `group`'s rows, once complete: a new reference (an empty
  // list for a group without rows), or empty with an exception set.
  Ref take(const text::ParsedGroup& group);

 private:
  static constexpr std::uint32_t kWords = std::uint32_t(1) << 16;  // 256 kB
  static constexpr std::uint32_t kHeader = 3;
  static constexpr std::uint32_t kWakeEvery = kWords / 16;
  static constexpr std::size_t kMostLists = 4096;  // groups: past this many, none are made here
  static constexpr std::uint32_t kRestart = 0xFFFFFFFEu, kEnd = 0xFFFFFFFFu;  // header counts

  void put_header(std::uint32_t count, const void* key);
  bool room_for(std::uint32_t words);
  void publish(bool wake);
  bool make(const void* key, std::uint32_t first, std::uint32_t count);
  void let_lists_go();

  std::unique_ptr<std::uint32_t[]> ring_;
  std::uint32_t written_here_ = 0;        // the parsing thread's count of words written
  alignas(64) std::atomic<std::uint32_t> written_{0};  // words written (modulo 2^32)
  alignas(64) std::atomic<std::uint32_t> read_{0};     // words read
  std::atomic<bool> stopped_{false};
  bool complete_ = false;
  std::unordered_map<const void*, PyObject*> lists_;  // by group; owned references
  const void* last_key_ = nullptr;
  PyObject* last_list_ = nullptr;
};

// parse_for_call for parse_arrow: the document is parsed here without the
// lock; one of kBesideBytes or more, on two or more cores, has `lists` made
// meanwhile on a thread of ours. Otherwise the lists are not made (never
// complete). None when the call ends here: `*result` is the failure dict, or
// nullptr with an exception set.
[[nodiscard]] std::optional<text::ParsedFile> parse_making_line_numbers(const load::Plan& plan,
                                                                        load::DocumentArgs& args,
                                                                        LineNumberLists& lists, PyObject** result);

inline constexpr std::size_t kBesideBytes = std::size_t(2) << 20;

}  // namespace qdl::py
