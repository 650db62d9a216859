// The size limit of every read, of a file read whole or of unpacked output,
// and the growth of a buffer that must stay within it.
#pragma once

#include <cstdint>
#include <string>

namespace qdl {

// The most bytes any read keeps: the span space of a document, whose offsets
// are 32-bit. A read past it is refused with too_large_text(kMaxReadBytes).
inline constexpr std::uint64_t kMaxReadBytes = 0xFFFFFFFFull;

// "file too large: more than {limit} bytes": the refusal of a read past its limit.
[[nodiscard]] std::string too_large_text(std::uint64_t limit);

// The capacity a buffer of `capacity` grows to for `needed` bytes: twice
// what it was, but never past `ceiling` (unless `needed` is more).
[[nodiscard]] std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t needed, std::uint64_t ceiling);

// Gives `buffer` room for `needed` bytes: its capacity doubles, but never past
// `ceiling` (unless `needed` is more), so that a buffer that fills towards a
// limit never holds twice the limit. The library's own reserve may round a
// request up to twice the old capacity; this allocates exactly. Keeps the
// buffer's bytes.
void grow_within(std::string& buffer, std::size_t needed, std::uint64_t ceiling);

}  // namespace qdl
