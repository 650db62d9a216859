#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

constexpr Param kDiffFilesParams[] = {
    {"a", ""}, {"b", ""}, {"dict_version", "None"}, {"encoding", "None"}};

constexpr Param kMergeFilesParams[] = {
    {"files", ""}, {"on_type_clash", "\"error\""}, {"on_missing_tran", "\"reconcile\""}, {"dict_version", "None"}, {"encoding", "None"}, {"tran_issue", "None"}, {"tran_date", "None"}, {"tran_producer", "None"}, {"tran_recipient", "None"}, {"tran_status", "None"}, {"tran_description", "None"}, {"tran_remarks", "None"}, {"dict_rows", "\"keep\""}, {"row_order", "\"input\""}, {"on_code_case", "\"keep\""}, {"recode", "None"}};

}  // namespace

const FunctionSpec kDiffFiles{.name = "diff_files", .params = kDiffFilesParams, .pending = true};
const FunctionSpec kMergeFiles{.name = "merge_files", .params = kMergeFilesParams, .pending = true};

}  // namespace qdl::py
