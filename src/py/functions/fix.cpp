#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

constexpr Param kFixFileParams[] = {
    {"path", "None"}, {"text", "None"}, {"data", "None"}, {"dict_version", "None"}, {"encoding", "None"}, {"include_risky", "False"}, {"only", "None"}, {"exclude", "None"}, {"dict_path", "None"}, {"dict_bytes", "None"}, {"dict_replace", "False"}, {"on_code_case", "\"keep\""}, {"recode", "None"}};

}  // namespace

const FunctionSpec kFixFile{.name = "fix_file", .params = kFixFileParams, .pending = true};

}  // namespace qdl::py
