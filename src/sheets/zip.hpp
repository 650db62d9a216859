// A zip archive read from memory (libzip), for the XLSX, XLSB and ODS
// readers. Entries are streamed in chunks; the bytes inflated over the whole
// archive are limited relative to the archive's own size, so a zip bomb is a
// clean error after bounded work. Nothing trusts a size the archive declares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sheets/sheets.hpp"

struct zip;

namespace qdl::sheets::detail {

class ZipArchive {
 public:
  // The inflated bytes an archive may yield: this many times its own size,
  // and never less than kInflateFloor. Deflate reaches at most about 1032 to
  // one, so a deflated workbook however repetitive is read, and the work
  // stays linear in the archive; methods that reach further (bzip2, xz,
  // zstd) are stopped here.
  static constexpr std::uint64_t kInflateRatio = 1100;
  static constexpr std::uint64_t kInflateFloor = std::uint64_t(16) << 20;

  // Fails with Corrupt when the bytes are not a readable zip archive.
  [[nodiscard]] static Expected<ZipArchive, ReadError> open(std::string_view bytes);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ~ZipArchive();

  // The entry with this name (a leading "/" ignored), exact or else without
  // regard to ASCII case.
  [[nodiscard]] std::optional<std::uint64_t> find(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return find(name).has_value(); }

  // Hands the entry's inflated bytes to `sink` in chunks. Fails with Corrupt
  // (bad data, CRC), Unsupported (encrypted, unknown method) or TooLarge (the
  // archive's inflate allowance is spent); `sink` returning false stops
  // reading without an error.
  [[nodiscard]] Expected<Ok, ReadError> stream(std::uint64_t index, std::string_view name,
                                               const std::function<bool(std::string_view)>& sink);

  // The whole entry, within the same allowance.
  [[nodiscard]] Expected<std::string, ReadError> read(std::uint64_t index, std::string_view name);

  [[nodiscard]] std::uint64_t allowance() const { return allowance_; }

 private:
  ZipArchive(zip* archive, std::uint64_t allowance) : zip_(archive), allowance_(allowance) {}
  zip* zip_;
  std::uint64_t allowance_;  // inflated bytes still allowed
};

}  // namespace qdl::sheets::detail
