// The bytes a workbook may expand to while it is read, one allowance for all
// of them: what its zip entries inflate to and the text its cells stand for
// beyond what is written out (each use of a shared string, each copy a repeat
// count adds, each run of spaces). A small file cannot become a huge one in
// memory, however it is built.
#pragma once

#include <algorithm>
#include <cstdint>

namespace qdl::sheets::detail {

class ExpansionAllowance {
 public:
  // This many times the workbook's own size, and never less than kFloor.
  // Deflate reaches at most about 1032 to one, so a deflated workbook however
  // repetitive is read, and the work stays linear in the file; methods that
  // reach further (bzip2, xz, zstd) are stopped here.
  static constexpr std::uint64_t kRatio = 1100;
  static constexpr std::uint64_t kFloor = std::uint64_t(16) << 20;

  explicit ExpansionAllowance(std::uint64_t workbook_bytes)
      : left_(std::max(workbook_bytes > UINT64_MAX / kRatio ? UINT64_MAX : workbook_bytes * kRatio, kFloor)) {}

  // Takes `bytes`; false, taking nothing, when fewer are left.
  [[nodiscard]] bool take(std::uint64_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }

  [[nodiscard]] std::uint64_t left() const { return left_; }

 private:
  std::uint64_t left_;
};

// `a` times `b`, or UINT64_MAX when that does not fit.
[[nodiscard]] constexpr std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace qdl::sheets::detail
