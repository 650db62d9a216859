/*
 * Declares the eight transport functions as a name and a parameter list each, with no body
 * attached. The specs at the end pair a Python name with one of the parameter arrays above them.
 * The names, parameter order and defaults match those of transport_calls.cpp, which binds bodies
 * to them, so a signature changed in one place has to change in the other.
 */
#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

// The default is given as text here; it has to agree with `level = 9` in PackArgs.
constexpr Param kTransportPackParams[] = {
    unbound_param("src"), unbound_param("dest"), unbound_param("level", "9")};

constexpr Param kTransportUnpackParams[] = {
    unbound_param("src"), unbound_param("dest")};

// "None" corresponds to the empty optional in LockArgs, for which lock_params puts in
// kDefaultLogN.
constexpr Param kTransportLockParams[] = {
    unbound_param("src"), unbound_param("dest"), unbound_param("password"), unbound_param("level", "9"), unbound_param("log_n", "None")};

constexpr Param kTransportUnlockParams[] = {
    unbound_param("src"), unbound_param("dest"), unbound_param("password")};

constexpr Param kTransportPackBytesParams[] = {
    unbound_param("data"), unbound_param("level", "9")};

constexpr Param kTransportUnpackBytesParams[] = {
    unbound_param("data")};

constexpr Param kTransportLockBytesParams[] = {
    unbound_param("data"), unbound_param("password"), unbound_param("level", "9"), unbound_param("log_n", "None")};

constexpr Param kTransportUnlockBytesParams[] = {
    unbound_param("data"), unbound_param("password")};

}  // namespace

// constinit makes the build fail unless the spec is a compile-time constant, so it is usable
// before any dynamic initializer runs.
constinit const CallableSpec kTransportPack = pending_function("transport_pack", kTransportPackParams);
constinit const CallableSpec kTransportUnpack = pending_function("transport_unpack", kTransportUnpackParams);
constinit const CallableSpec kTransportLock = pending_function("transport_lock", kTransportLockParams);
constinit const CallableSpec kTransportUnlock = pending_function("transport_unlock", kTransportUnlockParams);
constinit const CallableSpec kTransportPackBytes = pending_function("transport_pack_bytes", kTransportPackBytesParams);
constinit const CallableSpec kTransportUnpackBytes = pending_function("transport_unpack_bytes", kTransportUnpackBytesParams);
constinit const CallableSpec kTransportLockBytes = pending_function("transport_lock_bytes", kTransportLockBytesParams);
constinit const CallableSpec kTransportUnlockBytes = pending_function("transport_unlock_bytes", kTransportUnlockBytesParams);

}  // namespace qdl::py
