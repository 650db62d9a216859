/*
 * Gives fix_file its name and signature through pending_function, with thirteen optional
 * parameters and no body.
 */
#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

// Defaults are source text, so a string default carries its own quotes: "keep" with them, None
// without.
constexpr Param kFixFileParams[] = {
    unbound_param("path", "None"), unbound_param("text", "None"), unbound_param("data", "None"), unbound_param("dict_version", "None"), unbound_param("encoding", "None"), unbound_param("include_risky", "False"), unbound_param("only", "None"), unbound_param("exclude", "None"), unbound_param("dict_path", "None"), unbound_param("dict_bytes", "None"), unbound_param("dict_replace", "False"), unbound_param("on_code_case", "\"keep\""), unbound_param("recode", "None")};

}  // namespace

constinit const CallableSpec kFixFile = pending_function("fix_file", kFixFileParams);

}  // namespace qdl::py
