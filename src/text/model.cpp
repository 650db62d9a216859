// Cell and record accessors of the parsed-document model.
#include "text/model.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "common/huge_pages.hpp"

namespace qdl::text {

// Under AddressSanitizer every array and text goes to the allocator, which
// the sanitizer watches: no mapping of our own, nothing kept once freed.
#if defined(__SANITIZE_ADDRESS__)
#define QDL_ALLOCATIONS_WATCHED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QDL_ALLOCATIONS_WATCHED 1
#endif
#endif

// ---- Buffers kept for the next call ---------------------------------------------

namespace {

std::size_t held_bytes(const std::string& text) { return text.capacity(); }

// Buffers freed lately, kept for the next ones asked for, so that those are
// written into pages already faulted in, as they would be into memory an
// allocator kept: at most kCount of them, 64 MiB in all. `held_bytes` gives
// a buffer's size.
template <class Buffer, std::size_t kCount>
class KeptBuffers {
 public:
  // The smallest kept buffer of `least` bytes or more, when it is not more
  // than `most`; none when no such is kept.
  std::optional<Buffer> take(std::size_t least, std::size_t most) {
    std::lock_guard lock(mutex_);
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t have = held_bytes(kept_[i]);
      if (have >= least && have <= most && (best == count_ || have < held_bytes(kept_[best]))) best = i;
    }
    if (best == count_) return std::nullopt;
    Buffer out = std::move(kept_[best]);
    kept_[best] = std::move(kept_[--count_]);
    bytes_ -= held_bytes(out);
    return out;
  }
  // Keeps `buffer` when there is room for it; otherwise gives it back.
  std::optional<Buffer> give(Buffer&& buffer) {
    const std::size_t bytes = held_bytes(buffer);
    std::lock_guard lock(mutex_);
    if (count_ == kCount || bytes_ + bytes > kBytes) return std::move(buffer);
    kept_[count_++] = std::move(buffer);
    bytes_ += bytes;
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kBytes = std::size_t(64) << 20;
  std::mutex mutex_;
  Buffer kept_[kCount];
  std::size_t count_ = 0, bytes_ = 0;
};

}  // namespace

// ---- PodArray storage -----------------------------------------------------------

#if defined(__linux__) && defined(MREMAP_MAYMOVE) && defined(MREMAP_FIXED) && !defined(QDL_ALLOCATIONS_WATCHED)
#define QDL_MAPPED_STORAGE 1

namespace {

constexpr std::size_t kPage = 4096;

std::size_t mapped_length(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

// Advises a whole mapping of ours for huge pages, its last part below 2 MiB
// included (qdl::advise_huge_pages would leave that part out): advice on
// part of a mapping splits it in two, and mremap grows only a mapping that is
// one piece. A mapping grown in place is advised again over its new length.
void advise_whole_mapping(void* p, std::size_t length) noexcept {
#if defined(MADV_HUGEPAGE)
  ::madvise(p, length, MADV_HUGEPAGE);  // advice only
#else
  (void)p;
  (void)length;
#endif
}

// A fresh mapping of `length` bytes (whole pages) that starts on a 2 MiB
// boundary and is advised for transparent huge pages, where the kernel has
// them: each 2 MiB written is then one fault and one clear instead of 512.
char* map_aligned(std::size_t length) {
  const std::size_t span = length + kHugePageBytes;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) out_of_memory();
  const auto first = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (start > first) ::munmap(raw, start - first);
  if (first + span > start + length) ::munmap(reinterpret_cast<void*>(start + length), first + span - start - length);
  advise_whole_mapping(reinterpret_cast<void*>(start), length);
  return reinterpret_cast<char*>(start);
}

// `data`, a mapping of `old_length`, made `length` long: extended where it
// stands when the addresses after it are free, else its pages moved to the
// start of a fresh aligned mapping. No byte is copied.
void* remap_longer(void* data, std::size_t old_length, std::size_t length) {
  if (::mremap(data, old_length, length, 0) != MAP_FAILED) {
    advise_whole_mapping(data, length);
    return data;
  }
  char* fresh = map_aligned(length);
  if (::mremap(data, old_length, old_length, MREMAP_MAYMOVE | MREMAP_FIXED, fresh) == MAP_FAILED) {
    ::munmap(fresh, length);
    out_of_memory();
  }
  return fresh;
}

// A mapping of ours, freed.
struct Mapping {
  void* data = nullptr;
  std::size_t length = 0;
};
std::size_t held_bytes(const Mapping& m) { return m.length; }

// Mappings freed lately: a document's tables are freed when its reader is
// done with it, and the next parse's tables take their pages. A table of
// 16 kB or more is a mapping, two arrays each: room for a real delivery's
// groups (a few dozen), within the same 64 MiB.
using KeptMappings = KeptBuffers<Mapping, 128>;

// Never destroyed: an array may be freed after static destructors have run.
KeptMappings& kept_mappings() {
  static KeptMappings& kept = *new KeptMappings;
  return kept;
}

// Gives a mapping of ours back to the kept ones, or to the system when no
// more are kept.
void free_mapping(Mapping m) noexcept {
  if (const std::optional<Mapping> refused = kept_mappings().give(std::move(m)))
    ::munmap(refused->data, refused->length);
}

// regrow_storage from kMappedBytes on. A kept mapping of about the length
// asked (at most twice: a small table would hold a large one's pages) takes
// the array, its pages in place already; the one it leaves is kept in turn.
// Otherwise a mapping grows where it is, or its pages move to a larger one.
void* regrow_mapped(void* data, std::size_t used_bytes, std::size_t old_bytes, std::size_t& new_bytes) {
  std::size_t length = mapped_length(new_bytes);
  void* grown;
  if (const std::optional<Mapping> kept = kept_mappings().take(length, 2 * length)) {
    grown = kept->data;
    length = kept->length;
    if (used_bytes != 0) std::memcpy(grown, data, used_bytes);
    if (old_bytes >= detail::kMappedBytes) free_mapping(Mapping{data, mapped_length(old_bytes)});
    else ::operator delete(data);
  } else if (old_bytes >= detail::kMappedBytes) {
    grown = remap_longer(data, mapped_length(old_bytes), length);
  } else {
    grown = map_aligned(length);
    if (used_bytes != 0) std::memcpy(grown, data, used_bytes);
    ::operator delete(data);
  }
  new_bytes = length;
  return grown;
}

}  // namespace
#endif

void* detail::regrow_storage(void* data, std::size_t used_bytes, std::size_t old_bytes, std::size_t& new_bytes) {
#if defined(QDL_MAPPED_STORAGE)
  if (new_bytes >= kMappedBytes) return regrow_mapped(data, used_bytes, old_bytes, new_bytes);
#else
  (void)old_bytes;
#endif
  void* fresh = ::operator new(new_bytes);
  if (used_bytes != 0) std::memcpy(fresh, data, used_bytes);
  ::operator delete(data);
  return fresh;
}

void detail::free_storage(void* data, std::size_t bytes) noexcept {
#if defined(QDL_MAPPED_STORAGE)
  if (bytes >= kMappedBytes) return free_mapping(Mapping{data, mapped_length(bytes)});
#endif
  ::operator delete(data);
}

// ---- Document texts kept for the next read --------------------------------------

namespace {

// The buffers of parsed documents' texts freed lately: a caller that parses
// file after file then reads each into pages already faulted in, instead of
// fresh pages that the kernel clears first (a tenth of a parse). Only
// buffers of 1 MiB or more, at most four.
using KeptTexts = KeptBuffers<std::string, 4>;
constexpr std::size_t kLeastKeptText = std::size_t(1) << 20;
#if defined(QDL_ALLOCATIONS_WATCHED)
constexpr bool kKeepingTexts = false;
#else
constexpr bool kKeepingTexts = true;
#endif

// Never destroyed: a text may be freed after static destructors have run.
KeptTexts& kept_texts() {
  static KeptTexts& kept = *new KeptTexts;
  return kept;
}

}  // namespace

// A kept buffer that holds `capacity` bytes without growing and is not more
// than twice that.
std::string take_kept_text(std::size_t capacity) {
  std::optional<std::string> kept = kept_texts().take(capacity, 2 * capacity + 1);
  if (!kept) return {};
  kept->clear();
  return std::move(*kept);
}

SharedText share_text(std::string&& text) {
  return SharedText(new std::string(std::move(text)), [](const std::string* shared) {
    std::string& freed = *const_cast<std::string*>(shared);  // the text is ours alone now
    if (kKeepingTexts && freed.capacity() >= kLeastKeptText) (void)kept_texts().give(std::move(freed));
    delete shared;
  });
}

// ---- Cells and records ----------------------------------------------------------

std::vector<std::string> row_cells_padded(const ParsedGroup& group, const DataRow& row, std::size_t count) {
  std::vector<std::string> out(count);
  const std::size_t have = row.cell_count < count ? row.cell_count : count;
  for (std::size_t i = 0; i < have; ++i) out[i] = span_text(*group.text, group.cells[row.first_cell + i]);
  return out;
}

std::vector<Span> row_cell_spans(const ParsedGroup& group, const DataRow& row) {
  std::vector<Span> out(row.cell_count);
  for (std::uint32_t i = 0; i < row.cell_count; ++i) out[i] = group.cells[row.first_cell + i];
  return out;
}

std::size_t CellTable::long_slot(std::size_t i) const noexcept {
  return std::size_t(std::lower_bound(long_cells_.begin(), long_cells_.end(), i,
                                      [](const LongCell& c, std::size_t index) { return c.index < index; }) -
                     long_cells_.begin());
}

std::uint32_t CellTable::long_end(std::size_t i) const noexcept {
  return long_cells_[long_slot(i)].end;  // every cell whose size reads kLongCell has its entry
}

void CellTable::append_moved(const CellTable& more, std::uint32_t delta) {
  const std::size_t at = size(), n = more.size();
  if (n == 0) return;
  std::uint32_t* starts = starts_.extend(n);
  const std::uint32_t* from = more.starts_.data();
  for (std::size_t k = 0; k < n; ++k) starts[k] = from[k] + delta;
  std::memcpy(sizes_.extend(n), more.sizes_.data(), n * sizeof(SizeByte));
  for (const LongCell& c : more.long_cells_) long_cells_.push_back(LongCell{std::uint32_t(at + c.index), c.end + delta});
}

void CellTable::set(std::size_t i, Span s) {
  const std::uint32_t size = s.end - s.start;
  const auto it = long_cells_.begin() + std::ptrdiff_t(long_slot(i));
  const bool listed = it != long_cells_.end() && it->index == i;
  starts_[i] = s.start;
  sizes_[i] = size_byte(size);
  if (size < kLongCell) {
    if (listed) long_cells_.erase(it);
    return;
  }
  if (listed) it->end = s.end;
  else long_cells_.insert(it, LongCell{std::uint32_t(i), s.end});
}

void CellTable::shift(std::size_t from, std::size_t to, std::int64_t delta, std::uint32_t copies,
                      std::int64_t copies_delta) {
  const auto moved = [&](std::uint32_t start, std::uint32_t offset) {
    return std::uint32_t(std::int64_t(offset) + (start < copies ? delta : copies_delta));
  };
  // Long cells first: whether a cell is a copy is read from its start before it moves.
  auto it = long_cells_.begin() + std::ptrdiff_t(long_slot(from));
  for (; it != long_cells_.end() && it->index < to; ++it) it->end = moved(starts_[it->index], it->end);
  for (std::size_t i = from; i < to; ++i) starts_[i] = moved(starts_[i], starts_[i]);
}

void CellTable::truncate(std::size_t n) noexcept {
  starts_.truncate(n);
  sizes_.truncate(n);
  while (!long_cells_.empty() && long_cells_.back().index >= n) long_cells_.pop_back();
}

std::vector<const ParsedGroup*> groups_in_order(const ParsedFile& file) {
  std::vector<const ParsedGroup*> out;
  out.reserve(file.group_order.size());
  // A few groups: the map's own lookups are as quick as anything.
  constexpr std::size_t kFewGroups = 64;
  if (file.groups.size() <= kFewGroups) {
    for (const std::string& code : file.group_order)
      if (const ParsedGroup* g = file.group(code)) out.push_back(g);
    return out;
  }
  // Otherwise an open-addressing table over the map's entries, at most half full.
  using Entry = std::pair<const std::string, ParsedGroup>;
  std::vector<const Entry*> entries;
  entries.reserve(file.groups.size());
  std::size_t capacity = 1;
  while (capacity < 2 * file.groups.size()) capacity <<= 1;
  const std::size_t mask = capacity - 1;
  std::vector<std::uint32_t> slots(capacity, 0);  // entry index + 1; 0 for a free slot
  const std::hash<std::string_view> hash;
  for (const Entry& entry : file.groups) {
    std::size_t i = hash(entry.first) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    entries.push_back(&entry);
    slots[i] = std::uint32_t(entries.size());
  }
  for (const std::string& code : file.group_order) {
    for (std::size_t i = hash(code) & mask; slots[i] != 0; i = (i + 1) & mask) {
      const Entry* entry = entries[slots[i] - 1];
      if (entry->first == code) {
        out.push_back(&entry->second);
        break;
      }
    }
  }
  return out;
}

void begin_repeated_block(ParsedGroup& group, std::uint32_t group_line) {
  if (group.blocks.empty()) {
    group.blocks.push_back(GroupBlock{group.group_line, 0, group.headings, group.units, group.types,
                                      group.heading_line, group.unit_line, group.type_line});
  }
  GroupBlock next;
  next.group_line = group_line;
  next.first_row = std::uint32_t(group.rows.size());
  group.blocks.push_back(std::move(next));
}

namespace {

// The list and line of one kind of header row; ParsedGroup and GroupBlock name them alike.
template <class Holder>
std::pair<std::vector<std::string>*, std::optional<std::uint32_t>*> header_slots(Holder& holder, HeaderRow which) {
  switch (which) {
    case HeaderRow::Heading: return {&holder.headings, &holder.heading_line};
    case HeaderRow::Unit: return {&holder.units, &holder.unit_line};
    case HeaderRow::Type: break;
  }
  return {&holder.types, &holder.type_line};
}

}  // namespace

std::optional<std::uint32_t> file_header_row(ParsedGroup& group, HeaderRow which, std::vector<std::string>&& values,
                                             std::uint32_t line) {
  std::optional<std::uint32_t> before;
  if (!group.blocks.empty()) {
    auto [list, at] = header_slots(group.blocks.back(), which);
    before = *at;
    *list = values;
    *at = line;
  }
  auto [list, at] = header_slots(group, which);
  if (group.blocks.empty()) before = *at;
  *list = std::move(values);
  *at = line;
  return before;
}

std::string_view record_text(const ParsedFile& file, const RecordSpan& record) {
  return std::string_view(*file.text).substr(record.start, record.end - record.start);
}

}  // namespace qdl::text
