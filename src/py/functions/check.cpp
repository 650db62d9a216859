#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

constexpr Param kRunCheckParams[] = {
    {"path", "None"}, {"text", "None"}, {"data", "None"}, {"dict_version", "None"}, {"include_warnings", "False"}, {"include_fyi", "False"}, {"warnings_as_errors", "False"}, {"check_files", "False"}, {"encoding", "None"}, {"dict_path", "None"}, {"dict_bytes", "None"}, {"dict_replace", "False"}, {"cert", "None"}, {"strict_cert", "False"}};

}  // namespace

const FunctionSpec kListRules{.name = "list_rules", .prose = "The rule catalogue as JSON text.", .pending = true};
const FunctionSpec kRunCheck{.name = "run_check", .params = kRunCheckParams, .pending = true};

}  // namespace qdl::py
