// The eight transport functions: pack, unpack, lock and unlock, each over files
// and over bytes.
//
// Each body converts its arguments, runs the whole operation without the
// interpreter lock, and builds the result or raises the failure with it held.
// Without the lock the operation reads only what the arguments hold: the path
// copies, the bytes of `data` and the UTF-8 of `password`, both views into
// immutable objects that the caller keeps alive for the call. The passphrase
// is viewed in place and never copied here.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/huge_pages.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "transport/transport.hpp"

namespace qdl::py {
namespace {

namespace tp = transport;

// The result of an unpacking byte form, a bytes object. When the frame
// headers bound the contents, the object is made beforehand at that bound,
// while the lock is held, and the decoder writes straight into it; then it
// is shortened in place where the contents fill a third of the bound or more
// (a writer that fills its blocks leaves less than a block; one that splits
// them, as zstd's highest levels do, leaves a bound of 1.2 to 2.5 times the
// contents from 1 MB up), the pages past them given back unless they are no
// more than an eighth of the contents and a piece. Any other is copied into an
// object of its length. Without a bound the contents are gathered in a
// MappedOutput (rooms that grow without a copy) and copied into the object.
// Both copies run without the lock, a piece at a time. A large output's
// pieces are given back as they are copied, so that it is never held twice; a
// small one's memory goes back to the allocator whole, which keeps its pages
// for the next call (given back, they were faulted in again at every call).
class BytesResult final : public tp::Output {
 public:
  // `placed`: a bytes object of the headers' bound, or none.
  BytesResult(Ref placed, std::uint64_t limit) : placed_(std::move(placed)), gathered_(std::max(limit, limit + 1)) {
    if (placed_) placed_room_ = {PyBytes_AsString(placed_.get()), std::size_t(PyBytes_Size(placed_.get()))};
  }

  std::span<char> whole(std::uint64_t at_least, std::uint64_t at_most) override {
    in_place_ = placed_ && at_most == placed_room_.size();
    if (in_place_) return placed_room_;
    try {
      return gathered_.whole(at_least, at_most);
    } catch (const std::bad_alloc&) {
      return {};  // then in rooms, which fail on their own if memory stays short
    }
  }
  std::span<char> room(std::size_t most) override {
    give_up_placed();
    return gathered_.room(most);
  }
  void filled(std::size_t n) override {
    if (in_place_)
      placed_filled_ = n;
    else
      gathered_.filled(n);
  }
  void expect(std::uint64_t bytes) override {
    give_up_placed();
    gathered_.expect(bytes);
  }

  // The bytes object, with the lock held, after the producer succeeded.
  Ref take() {
    if (in_place_) return take_placed();
    Ref bytes = unfilled_bytes(gathered_.size());
    if (!bytes) throw std::bad_alloc();
    char* at = PyBytes_AsString(bytes.get());
    without_lock([&] {
      gathered_.hand_over([&at](std::string_view piece) { at = std::copy(piece.begin(), piece.end(), at); });
    });
    return bytes;
  }

 private:
  // The decoder gave up the room it took in the placed object (and will fill
  // rooms instead): what it wrote there is given back to the system now,
  // since the object itself can go only once the lock is held again.
  void give_up_placed() noexcept {
    if (in_place_) release_pages(placed_room_.data(), placed_room_.size());
    in_place_ = false;
  }

  Ref take_placed() {
    const std::size_t filled = placed_filled_, slack = placed_room_.size() - filled;
    const bool little_over = slack <= std::min(filled / 8, tp::MappedOutput::kPiece);
    if (little_over || slack <= 2 * filled) {
      if (!little_over) release_pages(placed_room_.data() + filled, slack);
      if (slack != 0) shorten_unseen_bytes(placed_.get(), filled);
      return std::move(placed_);
    }
    Ref bytes = unfilled_bytes(filled);
    if (!bytes) throw std::bad_alloc();
    char* to = PyBytes_AsString(bytes.get());
    const bool large = filled >= tp::MappedOutput::kMappedFrom;
    without_lock([&] {
      for (std::size_t at = 0; at < filled; at += tp::MappedOutput::kPiece) {
        const std::size_t n = std::min(filled - at, tp::MappedOutput::kPiece);
        std::memcpy(to + at, placed_room_.data() + at, n);
        if (large) release_pages(placed_room_.data() + at, n);
      }
    });
    return bytes;
  }

  Ref placed_;
  std::span<char> placed_room_;
  bool in_place_ = false;  // the producer took placed_room_ for the whole output
  std::size_t placed_filled_ = 0;
  tp::MappedOutput gathered_;
};

// {"bytes", "ratio", "elapsed_s"} for pack and lock, {"bytes", "elapsed_s"} otherwise.
PyObject* stats_dict(const tp::TransportStats& stats) {
  Ref dict = new_dict();
  PyObject* d = dict.get();
  if (!set_item(d, "bytes", new_uint(stats.bytes))) return nullptr;
  if (stats.has_ratio && !set_item(d, "ratio", new_float(stats.ratio))) return nullptr;
  if (!set_item(d, "elapsed_s", new_float(stats.elapsed_s))) return nullptr;
  return dict.release();
}

PyObject* run_file_form(tp::Operation op, const Path& src, const Path& dest, const tp::OperationParams& params) {
  auto stats = without_lock([&] { return tp::transform_file(op, src.value, dest.value, params); });
  if (!stats) return raise_error(stats.error());
  return stats_dict(*stats);
}

PyObject* run_bytes_form(tp::Operation op, std::string_view data, const tp::OperationParams& params) {
  auto result = without_lock([&] { return tp::transform(op, data, params); });
  if (!result) return raise_error(result.error());
  return new_bytes(*result).release();
}

// Unpack and unlock over bytes, into a BytesResult: an unlock's envelope is
// opened first, without the lock; then, with it, the result is made at the
// bound the frames' headers give, and the frames are decoded without it.
PyObject* run_unpacking_bytes_form(tp::Operation op, std::string_view data, const tp::OperationParams& params) {
  std::string opened;  // an unlock's frame
  if (op == tp::Operation::Unlock) {
    auto frame = without_lock([&] { return tp::age_decrypt(data, params.passphrase); });
    if (!frame) return raise_error(frame.error());
    opened = std::move(*frame);
    data = opened;
  }
  const auto room = tp::zstd_room_at_once(data, params.output_limit);
  BytesResult out(room ? unfilled_bytes(std::size_t(*room)) : Ref(), params.output_limit);
  auto written = without_lock([&] { return tp::zstd_decompress(data, out, params.output_limit); });
  if (!written) return raise_error(written.error());
  return out.take().release();
}

tp::OperationParams lock_params(StrView password, std::int32_t level, std::optional<std::uint8_t> log_n) {
  tp::OperationParams params;
  params.level = level;
  params.log_n = log_n.value_or(tp::kDefaultLogN);  // None and absent alike
  params.passphrase = password.value;
  return params;
}

tp::OperationParams unlock_params(StrView password) {
  tp::OperationParams params;
  params.passphrase = password.value;
  return params;
}

tp::OperationParams pack_params(std::int32_t level) {
  tp::OperationParams params;
  params.level = level;
  return params;
}

// ---- file forms

struct PackArgs {
  Path src;
  Path dest;
  std::int32_t level = 9;
};
constexpr Param kPackParams[] = {param<&PackArgs::src>("src", kRequired), param<&PackArgs::dest>("dest", kRequired),
                                 param<&PackArgs::level>("level")};
PyObject* pack_body(PyObject*, PackArgs& a) {
  return run_file_form(tp::Operation::Pack, a.src, a.dest, pack_params(a.level));
}

struct UnpackArgs {
  Path src;
  Path dest;
};
constexpr Param kUnpackParams[] = {param<&UnpackArgs::src>("src", kRequired),
                                   param<&UnpackArgs::dest>("dest", kRequired)};
PyObject* unpack_body(PyObject*, UnpackArgs& a) { return run_file_form(tp::Operation::Unpack, a.src, a.dest, {}); }

struct LockArgs {
  Path src;
  Path dest;
  StrView password;
  std::int32_t level = 9;
  std::optional<std::uint8_t> log_n;
};
constexpr Param kLockParams[] = {param<&LockArgs::src>("src", kRequired), param<&LockArgs::dest>("dest", kRequired),
                                 param<&LockArgs::password>("password", kRequired),
                                 param<&LockArgs::level>("level"), param<&LockArgs::log_n>("log_n")};
PyObject* lock_body(PyObject*, LockArgs& a) {
  return run_file_form(tp::Operation::Lock, a.src, a.dest, lock_params(a.password, a.level, a.log_n));
}

struct UnlockArgs {
  Path src;
  Path dest;
  StrView password;
};
constexpr Param kUnlockParams[] = {param<&UnlockArgs::src>("src", kRequired),
                                   param<&UnlockArgs::dest>("dest", kRequired),
                                   param<&UnlockArgs::password>("password", kRequired)};
PyObject* unlock_body(PyObject*, UnlockArgs& a) {
  return run_file_form(tp::Operation::Unlock, a.src, a.dest, unlock_params(a.password));
}

// ---- byte forms

struct PackBytesArgs {
  ExactBytes data;
  std::int32_t level = 9;
};
constexpr Param kPackBytesParams[] = {param<&PackBytesArgs::data>("data", kRequired),
                                      param<&PackBytesArgs::level>("level")};
PyObject* pack_bytes_body(PyObject*, PackBytesArgs& a) {
  return run_bytes_form(tp::Operation::Pack, a.data.value, pack_params(a.level));
}

struct UnpackBytesArgs {
  ExactBytes data;
};
constexpr Param kUnpackBytesParams[] = {param<&UnpackBytesArgs::data>("data", kRequired)};
PyObject* unpack_bytes_body(PyObject*, UnpackBytesArgs& a) {
  return run_unpacking_bytes_form(tp::Operation::Unpack, a.data.value, {});
}

struct LockBytesArgs {
  ExactBytes data;
  StrView password;
  std::int32_t level = 9;
  std::optional<std::uint8_t> log_n;
};
constexpr Param kLockBytesParams[] = {
    param<&LockBytesArgs::data>("data", kRequired), param<&LockBytesArgs::password>("password", kRequired),
    param<&LockBytesArgs::level>("level"), param<&LockBytesArgs::log_n>("log_n")};
PyObject* lock_bytes_body(PyObject*, LockBytesArgs& a) {
  return run_bytes_form(tp::Operation::Lock, a.data.value, lock_params(a.password, a.level, a.log_n));
}

struct UnlockBytesArgs {
  ExactBytes data;
  StrView password;
};
constexpr Param kUnlockBytesParams[] = {param<&UnlockBytesArgs::data>("data", kRequired),
                                        param<&UnlockBytesArgs::password>("password", kRequired)};
PyObject* unlock_bytes_body(PyObject*, UnlockBytesArgs& a) {
  return run_unpacking_bytes_form(tp::Operation::Unlock, a.data.value, unlock_params(a.password));
}

}  // namespace

constinit const CallableSpec kTransportPack = function<PackArgs, pack_body>(
    "transport_pack", kPackParams, "zstd-compress any file to `dest`. Returns `{bytes, ratio, elapsed_s}`.");

constinit const CallableSpec kTransportUnpack = function<UnpackArgs, unpack_body>(
    "transport_unpack", kUnpackParams,
    "zstd-decompress a `.zst` produced by `transport_pack` back to `dest`.\n"
    "Returns `{bytes, elapsed_s}`.");

constinit const CallableSpec kTransportLock = function<LockArgs, lock_body>(
    "transport_lock", kLockParams,
    "zstd-compress + age-passphrase-encrypt any file to `dest`. Returns\n"
    "`{bytes, ratio, elapsed_s}`. The envelope is a standard age file: `age -d`,\n"
    "rage and pyrage open it with the same passphrase.");

constinit const CallableSpec kTransportUnlock = function<UnlockArgs, unlock_body>(
    "transport_unlock", kUnlockParams,
    "age-passphrase-decrypt + zstd-decompress `src` to `dest`. Returns\n"
    "`{bytes, elapsed_s}`. Wrong passphrase / non-passphrase envelopes\n"
    "surface as `RuntimeError`.");

constinit const CallableSpec kTransportPackBytes = function<PackBytesArgs, pack_bytes_body>(
    "transport_pack_bytes", kPackBytesParams, "zstd-compress bytes \u2192 bytes.");

constinit const CallableSpec kTransportUnpackBytes = function<UnpackBytesArgs, unpack_bytes_body>(
    "transport_unpack_bytes", kUnpackBytesParams, "zstd-decompress bytes \u2192 bytes.");

constinit const CallableSpec kTransportLockBytes = function<LockBytesArgs, lock_bytes_body>(
    "transport_lock_bytes", kLockBytesParams, "zstd-compress + age-passphrase-encrypt bytes \u2192 bytes.");

constinit const CallableSpec kTransportUnlockBytes = function<UnlockBytesArgs, unlock_bytes_body>(
    "transport_unlock_bytes", kUnlockBytesParams,
    "age-passphrase-decrypt + zstd-decompress bytes \u2192 bytes. Wrong passphrase /\n"
    "non-passphrase envelopes surface as `RuntimeError`.");

}  // namespace qdl::py
