// UTF-8 input with bytes that are not UTF-8, read with replacement: how many
// records hold such bytes, and the whole input decoded first when many do,
// with what a parse of the decoded text needs to give the source's lines and
// offsets. Each ill-formed subpart becomes one U+FFFD, as the per-record
// decoder replaces it: no subpart holds a byte below 128, so a record decodes
// alone as it does within the whole input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qdl::text::detail {

// Whether the lines of `input` that hold bytes that are not well-formed
// UTF-8, from `from` (the first such byte) to `to` (none from there on),
// take more than `budget` bytes, each counted once and whole. A record holds
// its lines whole: this is the least that decoding those records apart takes.
[[nodiscard]] bool undecodable_lines_exceed(std::string_view input, std::size_t from, std::size_t to,
                                            std::size_t budget);

// The line of `text` that holds byte `at` (1 for the first): the line breaks
// before it (CR LF, CR or LF) counted as the record scanner counts them.
[[nodiscard]] std::uint32_t line_of(std::string_view text, std::size_t at);

// Where decoding with replacement made the text longer than its source:
// marks where a source offset and a decoded offset meet, and each U+FFFD of
// the decoded text that does not stand for one byte (which adds two): one
// that stands for a subpart of two or three bytes, or a U+FFFD of the source:
// entries of a byte or two each, in blocks that are filled, never moved.
class Growth {
  struct Mark {
    std::uint64_t decoded, source;
  };

 public:
  // A character starts at source offset `source`, decoded to `decoded`; in order.
  void mark(std::uint64_t decoded, std::uint64_t source) { marks_.push_back(Mark{decoded, source}); }
  // The U+FFFD at decoded offset `at` added `added` bytes, 0 or 1; in order.
  void add(std::uint64_t at, unsigned added);

  // Source offsets of offsets into the decoded text `decoded` that start a
  // character, asked in increasing order: from the mark before each, with
  // the U+FFFD between the two read from the text.
  class Reader {
   public:
    Reader(const Growth& growth, std::string_view decoded)
        : blocks_(growth.blocks_), marks_(growth.marks_), text_(decoded) {}
    std::uint64_t source_offset(std::uint64_t decoded);

   private:
    bool next();  // reads the next entry into at_ and added_; false at the end
    const std::vector<std::string>& blocks_;
    const std::vector<Mark>& marks_;
    std::string_view text_;
    std::size_t block_ = 0, read_ = 0, mark_ = 0;
    std::uint64_t at_ = 0, added_ = 0;
    std::uint64_t counted_ = 0, grown_ = 0;  // the text before counted_ grew by grown_
    bool pending_ = false;  // at_ and added_ hold an entry not yet taken
  };

 private:
  static constexpr std::size_t kBlockBytes = std::size_t(64) << 10;
  // Per entry, LEB128 of (the gap from the last entry << 1 | added), never
  // across two blocks.
  std::vector<std::string> blocks_;
  std::vector<Mark> marks_;
  std::uint64_t last_ = 0;
};

// UTF-8 `text` decoded where it lies, each ill-formed subpart from `from` on
// replaced by U+FFFD (no byte before `from` is part of one); `growth` notes
// where the text grew. The text grows into the buffer's spare capacity
// while half of it stays free for what a parse adds; past that, into a
// buffer of its size and the room a reader leaves, the old one's pages
// given back as they are read. Besides the text, holds a step of it decoded
// (192 KiB), a mark per step (64 KiB of source) and, while they are few, a
// word per ill-formed subpart.
void decode_replacing_in_place(std::string& text, std::size_t from, Growth& growth);

// `input` decoded with replacement as decode_replacing_in_place decodes
// it, into a buffer of the size the decoded text likely takes and the room
// a reader leaves (a text kept from a parse where one fits), in one pass.
[[nodiscard]] std::string decode_replacing(std::string_view input, std::size_t from, Growth& growth);

// `text` moved to a buffer with room for `more` bytes and the room a reader
// leaves, the old one's pages given back as they are copied: the two are
// never held whole together.
void move_with_room(std::string& text, std::size_t more);

}  // namespace qdl::text::detail
