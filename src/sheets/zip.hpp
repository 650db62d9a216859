// A zip archive read from memory (libzip), for the XLSX, XLSB and ODS
// readers. Entries are streamed in chunks; the bytes inflated over the whole
// archive are taken from the workbook's expansion allowance, so a zip bomb is
// a clean error after bounded work. Nothing trusts a size the archive declares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sheets/allowance.hpp"
#include "sheets/sheets.hpp"

struct zip;

namespace qdl::sheets::detail {

class ZipArchive {
 public:
  // Fails with Corrupt when the bytes are not a readable zip archive.
  [[nodiscard]] static Expected<ZipArchive, ReadError> open(std::string_view bytes);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ~ZipArchive();

  // The entry with this name (a leading "/" ignored), exact or else without
  // regard to ASCII case.
  [[nodiscard]] std::optional<std::uint64_t> find(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return find(name).has_value(); }

  // The name of entry `index` as the archive writes it; none past the last.
  [[nodiscard]] std::optional<std::string> name(std::uint64_t index) const;

  // Hands the entry's inflated bytes to `sink` in chunks. Fails with Corrupt
  // (bad data, CRC), Unsupported (encrypted, unknown method) or TooLarge (the
  // workbook's expansion allowance is spent); `sink` returning false stops
  // reading without an error.
  [[nodiscard]] Expected<Ok, ReadError> stream(std::uint64_t index, std::string_view name,
                                               const std::function<bool(std::string_view)>& sink);

  // The whole entry, within the same allowance.
  [[nodiscard]] Expected<std::string, ReadError> read(std::uint64_t index, std::string_view name);

  // The allowance of the workbook this archive holds, made from the
  // archive's size; the readers take the text their cells expand to from it.
  [[nodiscard]] ExpansionAllowance& allowance() { return allowance_; }

 private:
  ZipArchive(zip* archive, std::uint64_t archive_bytes) : zip_(archive), allowance_(archive_bytes) {}
  zip* zip_;
  ExpansionAllowance allowance_;
};

}  // namespace qdl::sheets::detail
