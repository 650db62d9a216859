// An output that grows without a copy once it is large: a result that grows
// by doubling towards the limit would otherwise hold its old buffer and the
// new one together at the last step, about twice the limit, before the limit
// refuses it.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "transport/transport.hpp"

namespace qdl::transport {
namespace {

// A fresh mapping of `length` bytes, or MAP_FAILED.
void* map_fresh(std::size_t length) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// `data`, a mapping of `length` bytes holding `used` of them, made
// `new_length` long, or MAP_FAILED: its pages moved where the addresses after
// it are taken, never copied. Where the system cannot move pages, a fresh
// mapping takes a copy of the used bytes.
void* remap(char* data, std::size_t length, std::size_t used, std::size_t new_length) {
#if defined(MREMAP_MAYMOVE)
  (void)used;
  return ::mremap(data, length, new_length, MREMAP_MAYMOVE);
#else
  void* fresh = map_fresh(new_length);
  if (fresh == MAP_FAILED) return fresh;
  std::memcpy(fresh, data, used);
  ::munmap(data, length);
  return fresh;
#endif
}

}  // namespace

void MappedOutput::grow_to(std::uint64_t bytes) {
  if (bytes <= length_) return;
  if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
  const auto length = static_cast<std::size_t>(bytes);
  void* grown = mapped_ ? remap(data_, length_, have_, length) : map_fresh(length);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  if (!mapped_) {  // what the allocator's memory held, if anything
    if (have_ != 0) std::memcpy(grown, data_, have_);
    ::operator delete(data_);
  }
#if defined(MADV_HUGEPAGE)
  // Huge pages, one fault and one clear per 2 MiB: advised over the whole
  // mapping, which advice on a part would split in two (mremap grows only a
  // mapping that is one piece).
  ::madvise(grown, length, MADV_HUGEPAGE);
#endif
  data_ = static_cast<char*>(grown);
  length_ = length;
  mapped_ = true;
}

void MappedOutput::release() noexcept {
  if (mapped_)
    ::munmap(data_, length_);
  else
    ::operator delete(data_);
  data_ = nullptr;
  length_ = have_ = rooms_end_ = 0;
  mapped_ = false;
}

void MappedOutput::give_up_whole() noexcept {
  if (!whole_given_) return;
  release();
  whole_given_ = false;
}

std::span<char> MappedOutput::whole(std::uint64_t, std::uint64_t at_most) {
  if (data_ == nullptr && at_most < kMappedFrom) {
    data_ = static_cast<char*>(::operator new(static_cast<std::size_t>(at_most)));
    length_ = static_cast<std::size_t>(at_most);
  } else {
    grow_to(at_most);
  }
  whole_given_ = true;
  return {data_, static_cast<std::size_t>(at_most)};
}

void MappedOutput::expect(std::uint64_t bytes) {
  give_up_whole();
  if (bytes > length_) grow_to(grown_capacity(length_, bytes, ceiling_));
}

std::span<char> MappedOutput::room(std::size_t most) {
  // The first room is large enough that a small result is one mapping.
  constexpr std::size_t kFirstRoom = 64 * 1024;
  give_up_whole();
  // As a string's rooms: once those given are filled, the next reaches the
  // end of the memory, grown first if that is less than a first room away.
  // The decoder's words for a damaged frame may depend on the room's size.
  if (have_ == rooms_end_) {
    const std::uint64_t needed = have_ + std::min(most, kFirstRoom);
    if (needed > length_) grow_to(grown_capacity(length_, needed, ceiling_));
    rooms_end_ = length_;
  }
  return {data_ + have_, std::min(most, rooms_end_ - have_)};
}

void MappedOutput::hand_over(const std::function<void(std::string_view)>& take) {
  whole_given_ = false;
  while (mapped_ && have_ > kPiece) {
    take({data_, kPiece});
    // The piece's pages go back at once; the rest of the mapping stays ours.
    ::munmap(data_, kPiece);
    data_ += kPiece;
    length_ -= kPiece;
    have_ -= kPiece;
  }
  if (have_ != 0) take({data_, have_});
  release();
}

}  // namespace qdl::transport
