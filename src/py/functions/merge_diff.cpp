#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

constexpr Param kDiffFilesParams[] = {
    unbound_param("a"), unbound_param("b"), unbound_param("dict_version", "None"), unbound_param("encoding", "None")};

constexpr Param kMergeFilesParams[] = {
    unbound_param("files"), unbound_param("on_type_clash", "\"error\""), unbound_param("on_missing_tran", "\"reconcile\""), unbound_param("dict_version", "None"), unbound_param("encoding", "None"), unbound_param("tran_issue", "None"), unbound_param("tran_date", "None"), unbound_param("tran_producer", "None"), unbound_param("tran_recipient", "None"), unbound_param("tran_status", "None"), unbound_param("tran_description", "None"), unbound_param("tran_remarks", "None"), unbound_param("dict_rows", "\"keep\""), unbound_param("row_order", "\"input\""), unbound_param("on_code_case", "\"keep\""), unbound_param("recode", "None")};

}  // namespace

constinit const CallableSpec kDiffFiles = pending_function("diff_files", kDiffFilesParams);
constinit const CallableSpec kMergeFiles = pending_function("merge_files", kMergeFilesParams);

}  // namespace qdl::py
