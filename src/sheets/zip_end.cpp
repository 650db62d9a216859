// The ZIP64 end records of an archive of more than 65,535 entries, as the
// zip format lays them out: the record (56 bytes) and its locator (20 bytes)
// between the central directory and the end of central directory record.
#include "sheets/zip_end.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qdl::sheets::detail {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDirectoryEntrySignature = 0x02014b50;
constexpr std::size_t kEndBytes = 22;             // without a comment
constexpr std::size_t kDirectoryEntryBytes = 46;  // before its name, extra field and comment
constexpr std::uint16_t kCountField = 0xFFFF;     // a count that does not fit: see the ZIP64 record
constexpr std::uint16_t kZip64Version = 45;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void append_little_endian(std::string& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// The entries of the central directory at [offset, offset + size), or none
// when it is not one whole directory.
std::optional<std::uint64_t> directory_entries(std::string_view archive, std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t end = offset + size;
  std::uint64_t count = 0;
  for (std::uint64_t at = offset; at < end; ++count) {
    if (end - at < kDirectoryEntryBytes || little_endian(archive, at, 4) != kDirectoryEntrySignature)
      return std::nullopt;
    at += kDirectoryEntryBytes + little_endian(archive, at + 28, 2) + little_endian(archive, at + 30, 2) +
          little_endian(archive, at + 32, 2);
    if (at > end) return std::nullopt;
  }
  return count;
}

}  // namespace

void record_entry_count(std::string& archive) {
  if (archive.size() < kEndBytes + 20) return;
  const std::size_t end = archive.size() - kEndBytes;
  const std::string_view bytes = archive;
  if (little_endian(bytes, end, 4) != kEndSignature || little_endian(bytes, end + 20, 2) != 0) return;
  if (little_endian(bytes, end + 10, 2) != kCountField) return;
  if (little_endian(bytes, end - 20, 4) == kZip64LocatorSignature) return;  // the records are there
  const std::uint64_t size = little_endian(bytes, end + 12, 4), offset = little_endian(bytes, end + 16, 4);
  if (offset + size != end) return;
  const auto count = directory_entries(bytes, offset, size);
  if (!count || *count <= kCountField) return;
  // The ZIP64 end of central directory record, then its locator.
  const std::pair<std::uint64_t, std::size_t> fields[] = {
      {kZip64EndSignature, 4},
      {44, 8},             // the record's bytes after this field
      {kZip64Version, 2},  // made by
      {kZip64Version, 2},  // needed to extract
      {0, 4},              // this disk
      {0, 4},              // the disk where the directory starts
      {*count, 8},         // entries on this disk
      {*count, 8},         // entries in all
      {size, 8},           // the directory's bytes
      {offset, 8},         // where the directory starts
      {kZip64LocatorSignature, 4},
      {0, 4},    // the disk of the ZIP64 record
      {end, 8},  // where the ZIP64 record starts
      {1, 4},    // disks in all
  };
  std::string records;
  for (const auto& [value, width] : fields) append_little_endian(records, value, width);
  archive.insert(end, records);
}

}  // namespace qdl::sheets::detail
