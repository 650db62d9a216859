// diff_files, and merge_files (pending).
//
// diff_files converts its arguments with the interpreter lock held (both
// documents are copied), then judges its options, decodes and parses each
// document and compares them without it, and builds the result once the lock
// is back.
#include "diff/diff.hpp"
#include "dict/host_options.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/document_input.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

// ---- diff_files ------------------------------------------------------------------

struct DiffFilesArgs {
  Bytes a;
  Bytes b;
  std::optional<std::string> dict_version;
  std::optional<std::string> encoding;
};

constexpr Param kDiffFilesParams[] = {
    param<&DiffFilesArgs::a>("a", kRequired), param<&DiffFilesArgs::b>("b", kRequired),
    param<&DiffFilesArgs::dict_version>("dict_version"), param<&DiffFilesArgs::encoding>("encoding")};

// The engine phase: runs without the interpreter lock and touches no Python
// object. The delta's JSON text, or the call's failure.
Expected<std::string, CallFailure> diff_files_engine(DiffFilesArgs& args) {
  auto edition = dict::parse_edition_option(args.dict_version);
  if (!edition) return unexpected(edition_option_failure(edition.error()));
  const text::Encoding* encoding = text::resolve_encoding(args.encoding);
  if (!encoding) return unexpected(unknown_encoding_failure(args.encoding ? &*args.encoding : nullptr));
  // a is refused before b is looked at.
  QDL_TRY(a, parse_document_bytes(std::move(args.a.value), *encoding));
  QDL_TRY(b, parse_document_bytes(std::move(args.b.value), *encoding));
  const auto view = dict::DictionaryView::standard(diff::diff_edition(*edition, b));
  return diff::revision_delta_json(diff::diff_documents(a, b, view));
}

PyObject* diff_files_body(PyObject*, DiffFilesArgs& args) {
  Expected<std::string, CallFailure> json = std::string();
  {
    GilReleased nogil;
    json = diff_files_engine(args);
  }
  if (!json) return failure_dict(json.error());
  Ref result = new_dict();
  if (!set_item(result.get(), "ok", new_bool(true)) || !set_item(result.get(), "delta_json", new_str(*json)))
    return nullptr;
  return result.release();
}

// ---- merge_files (pending) ------------------------------------------------------------

constexpr Param kMergeFilesParams[] = {
    unbound_param("files"), unbound_param("on_type_clash", "\"error\""), unbound_param("on_missing_tran", "\"reconcile\""), unbound_param("dict_version", "None"), unbound_param("encoding", "None"), unbound_param("tran_issue", "None"), unbound_param("tran_date", "None"), unbound_param("tran_producer", "None"), unbound_param("tran_recipient", "None"), unbound_param("tran_status", "None"), unbound_param("tran_description", "None"), unbound_param("tran_remarks", "None"), unbound_param("dict_rows", "\"keep\""), unbound_param("row_order", "\"input\""), unbound_param("on_code_case", "\"keep\""), unbound_param("recode", "None")};

}  // namespace

constinit const CallableSpec kDiffFiles = function<DiffFilesArgs, diff_files_body>(
    "diff_files", kDiffFilesParams,
    "Compare two AGS4 documents given as bytes: a is the earlier, b the later. Both are decoded\n"
    "with encoding (UTF-8 when None; undecodable bytes replaced) and parsed; TYPEs missing from a\n"
    "TYPE row are read from the dictionary of dict_version, else of the edition b's TRAN_AGS names,\n"
    "else 4.1.1. Rows are matched by their standard KEY headings, or by all their cells in a group\n"
    "without any. Returns {ok: True, delta_json} (the revision delta as indented JSON) or the\n"
    "failure dict {ok: False, error_kind, error, exit_code}. Releases the interpreter lock while\n"
    "it parses and compares.");
constinit const CallableSpec kMergeFiles = pending_function("merge_files", kMergeFilesParams);

}  // namespace qdl::py
