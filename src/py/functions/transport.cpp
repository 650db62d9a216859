#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

constexpr Param kTransportPackParams[] = {
    {"src", ""}, {"dest", ""}, {"level", "9"}};

constexpr Param kTransportUnpackParams[] = {
    {"src", ""}, {"dest", ""}};

constexpr Param kTransportLockParams[] = {
    {"src", ""}, {"dest", ""}, {"password", ""}, {"level", "9"}, {"log_n", "None"}};

constexpr Param kTransportUnlockParams[] = {
    {"src", ""}, {"dest", ""}, {"password", ""}};

constexpr Param kTransportPackBytesParams[] = {
    {"data", ""}, {"level", "9"}};

constexpr Param kTransportUnpackBytesParams[] = {
    {"data", ""}};

constexpr Param kTransportLockBytesParams[] = {
    {"data", ""}, {"password", ""}, {"level", "9"}, {"log_n", "None"}};

constexpr Param kTransportUnlockBytesParams[] = {
    {"data", ""}, {"password", ""}};

}  // namespace

const FunctionSpec kTransportPack{.name = "transport_pack", .params = kTransportPackParams, .pending = true};
const FunctionSpec kTransportUnpack{.name = "transport_unpack", .params = kTransportUnpackParams, .pending = true};
const FunctionSpec kTransportLock{.name = "transport_lock", .params = kTransportLockParams, .pending = true};
const FunctionSpec kTransportUnlock{.name = "transport_unlock", .params = kTransportUnlockParams, .pending = true};
const FunctionSpec kTransportPackBytes{.name = "transport_pack_bytes", .params = kTransportPackBytesParams, .pending = true};
const FunctionSpec kTransportUnpackBytes{.name = "transport_unpack_bytes", .params = kTransportUnpackBytesParams, .pending = true};
const FunctionSpec kTransportLockBytes{.name = "transport_lock_bytes", .params = kTransportLockBytesParams, .pending = true};
const FunctionSpec kTransportUnlockBytes{.name = "transport_unlock_bytes", .params = kTransportUnlockBytesParams, .pending = true};

}  // namespace qdl::py
