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

// Where decoding with replacement made the text longer than its source, in
// order: the decoded offset of each U+FFFD that stands for one or two bytes
// (a three-byte subpart adds nothing), as gaps of a byte or two each, in
// blocks that are filled, never moved.
class Growth {
 public:
  void add(std::uint64_t at, unsigned added);

  // Source offsets of offsets into the decoded text that start a character,
  // asked in increasing order.
  class Reader {
   public:
    explicit Reader(const Growth& growth) : blocks_(growth.blocks_) {}
    std::uint64_t source_offset(std::uint64_t decoded);

   private:
    bool next();  // reads the next entry into at_ and added_; false at the end
    const std::vector<std::string>& blocks_;
    std::size_t block_ = 0, read_ = 0;
    std::uint64_t at_ = 0, added_ = 0, grown_ = 0;
    bool pending_ = false;  // at_ and added_ hold an entry not yet counted
  };

 private:
  static constexpr std::size_t kBlockBytes = std::size_t(64) << 10;
  // Per entry, LEB128 of (the gap from the last entry << 1 | added - 1),
  // never across two blocks.
  std::vector<std::string> blocks_;
  std::uint64_t last_ = 0;
};

// UTF-8 `text` decoded where it lies, each ill-formed subpart from `from` on
// replaced by U+FFFD (no byte before `from` is part of one); `growth` notes
// where the text grew. The text grows into the buffer's spare capacity;
// past it, into a buffer of its size, the old one's pages given back at
// once. Besides the text, holds a step of it and as many source bytes as the
// text has grown.
void decode_replacing_in_place(std::string& text, std::size_t from, Growth& growth);

}  // namespace qdl::text::detail
