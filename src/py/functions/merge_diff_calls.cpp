// diff_files and merge_files.
//
// Both convert their arguments with the interpreter lock held (every document
// is copied), then judge their options, decode and parse each document and
// compare or merge them without it, and build the result once the lock is
// back.
#include "diff/diff.hpp"
#include "dict/host_options.hpp"
#include "merge/merge.hpp"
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
  if (auto refused = diff::comparison_refusal(a, "a")) return unexpected(not_ags4_failure(std::move(*refused)));
  QDL_TRY(b, parse_document_bytes(std::move(args.b.value), *encoding));
  if (auto refused = diff::comparison_refusal(b, "b")) return unexpected(not_ags4_failure(std::move(*refused)));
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

// ---- merge_files ------------------------------------------------------------------

struct MergeFilesArgs {
  std::vector<Bytes> files;
  std::string on_type_clash = "error";
  std::string on_missing_tran = "reconcile";
  std::optional<std::string> dict_version;
  std::optional<std::string> encoding;
  std::optional<std::string> tran_issue;
  std::optional<std::string> tran_date;
  std::optional<std::string> tran_producer;
  std::optional<std::string> tran_recipient;
  std::optional<std::string> tran_status;
  std::optional<std::string> tran_description;
  std::optional<std::string> tran_remarks;
  std::string dict_rows = "keep";
  std::string row_order = "input";
  std::string on_code_case = "keep";
  std::optional<dict::RecodeMap> recode;  // heading -> code -> target
};

constexpr Param kMergeFilesParams[] = {
    param<&MergeFilesArgs::files>("files", kRequired),
    param<&MergeFilesArgs::on_type_clash>("on_type_clash"),
    param<&MergeFilesArgs::on_missing_tran>("on_missing_tran"),
    param<&MergeFilesArgs::dict_version>("dict_version"),
    param<&MergeFilesArgs::encoding>("encoding"),
    param<&MergeFilesArgs::tran_issue>("tran_issue"),
    param<&MergeFilesArgs::tran_date>("tran_date"),
    param<&MergeFilesArgs::tran_producer>("tran_producer"),
    param<&MergeFilesArgs::tran_recipient>("tran_recipient"),
    param<&MergeFilesArgs::tran_status>("tran_status"),
    param<&MergeFilesArgs::tran_description>("tran_description"),
    param<&MergeFilesArgs::tran_remarks>("tran_remarks"),
    param<&MergeFilesArgs::dict_rows>("dict_rows"),
    param<&MergeFilesArgs::row_order>("row_order"),
    param<&MergeFilesArgs::on_code_case>("on_code_case"),
    param<&MergeFilesArgs::recode>("recode")};

struct MergeFilesOutput {
  emit::EmittedBytes merged;
  std::string warnings_json;
  std::string revisions_json;
};

// The engine phase: runs without the interpreter lock and touches no Python
// object. Refusals in this order: too few files, the five mode options, the
// edition option, the encoding, each document in turn, the TRAN stamp, then
// the merge's own.
Expected<MergeFilesOutput, CallFailure> merge_files_engine(MergeFilesArgs& a) {
  if (a.files.size() < 2) return unexpected(bad_args_failure("merge needs at least two files"));
  merge::MergeOptions options;
  {
    auto type_clash = dict::parse_type_clash_mode(a.on_type_clash);
    if (!type_clash) return unexpected(bad_args_failure(std::move(type_clash).error()));
    auto missing_tran = dict::parse_missing_tran_mode(a.on_missing_tran);
    if (!missing_tran) return unexpected(bad_args_failure(std::move(missing_tran).error()));
    auto dict_rows = dict::parse_dict_rows(a.dict_rows);
    if (!dict_rows) return unexpected(bad_args_failure(std::move(dict_rows).error()));
    auto row_order = dict::parse_row_order(a.row_order);
    if (!row_order) return unexpected(bad_args_failure(std::move(row_order).error()));
    auto code_case = dict::parse_code_case_mode(a.on_code_case);
    if (!code_case) return unexpected(bad_args_failure(std::move(code_case).error()));
    options.type_clash = *type_clash;
    options.missing_tran = *missing_tran;
    options.dict_rows = *dict_rows;
    options.row_order = *row_order;
    options.code_case = *code_case;
  }
  auto forced = dict::parse_edition_option(a.dict_version);
  if (!forced) return unexpected(edition_option_failure(forced.error()));
  const text::Encoding* encoding = text::resolve_encoding(a.encoding);
  if (!encoding) return unexpected(unknown_encoding_failure(a.encoding ? &*a.encoding : nullptr));

  // The first document that does not parse is reported; the rest are not looked at.
  std::vector<text::ParsedFile> documents;
  documents.reserve(a.files.size());
  for (Bytes& file : a.files) {
    QDL_TRY(parsed, parse_document_bytes(std::move(file.value), *encoding));
    documents.push_back(std::move(parsed));
  }
  std::vector<const text::ParsedFile*> inputs;
  for (const text::ParsedFile& d : documents) inputs.push_back(&d);
  options.edition = merge::merge_edition(*forced, inputs);
  options.stamp_edition = merge::stamp_edition(*forced, inputs);

  auto stamp = emit::build_tran_stamp({view_of(a.tran_issue), view_of(a.tran_date), view_of(a.tran_producer),
                                       view_of(a.tran_recipient), view_of(a.tran_status),
                                       view_of(a.tran_description), view_of(a.tran_remarks)});
  if (!stamp) return unexpected(bad_args_failure(emit::incomplete_tran_message(stamp.error())));
  options.stamp = std::move(*stamp);
  if (a.recode) options.recode = std::move(*a.recode);

  auto merged = merge::merge_documents(inputs, options);
  if (!merged) return unexpected(failure_of(merged.error()));
  return MergeFilesOutput{std::move(merged->merged), merge::merge_warnings_json(merged->warnings),
                          merge::revisions_json(merged->revisions)};
}

PyObject* merge_files_body(PyObject*, MergeFilesArgs& args) {
  auto out = [&] {
    GilReleased nogil;  // the arguments are C++ values
    return merge_files_engine(args);
  }();
  if (!out) return failure_dict(out.error());
  Ref result = new_dict();
  PyObject* r = result.get();
  if (!set_item(r, "ok", new_bool(true)) || !set_item(r, "merged", new_bytes(out->merged.view())) ||
      !set_item(r, "warnings_json", new_str(out->warnings_json)) ||
      !set_item(r, "revisions_json", new_str(out->revisions_json)))
    return nullptr;
  return result.release();
}

}  // namespace

constinit const CallableSpec kDiffFiles = function<DiffFilesArgs, diff_files_body>(
    "diff_files", kDiffFilesParams,
    "Compare two AGS4 documents given as bytes: a is the earlier, b the later. Both are decoded\n"
    "with encoding (UTF-8 when None; undecodable bytes replaced) and parsed; TYPEs missing from a\n"
    "TYPE row are read from the dictionary of dict_version, else of the edition b's TRAN_AGS names,\n"
    "else 4.1.1. Rows are matched by their standard KEY headings, or by all their cells in a group\n"
    "without any. A document with a group written in blocks with different HEADING rows is\n"
    "refused (not_ags4). Returns {ok: True, delta_json} (the revision delta as indented JSON) or the\n"
    "failure dict {ok: False, error_kind, error, exit_code}. Releases the interpreter lock while\n"
    "it parses and compares.");
constinit const CallableSpec kMergeFiles = function<MergeFilesArgs, merge_files_body>(
    "merge_files", kMergeFilesParams,
    "Merge two or more AGS4 documents given as bytes, in files order, into one new document.\n"
    "Each is decoded with encoding (UTF-8 when None; undecodable bytes replaced) and parsed.\n"
    "Groups are united by code and rows by their KEY values, a later file's values winning;\n"
    "a keyed row whose values differ between files is a revision. on_type_clash settles a\n"
    "heading declared with different TYPEs (error, widen to X, promote to the greatest nDP);\n"
    "different UNITs are refused. The tran_* values give the merged file its own TRAN row\n"
    "(without them on_missing_tran says whether the inputs' TRAN rows are merged or the merge\n"
    "refused). recode maps heading -> code -> new code; on_code_case \"standard\" rewrites case\n"
    "variants of an ABBR code to the dictionary's spelling. Every value is written as its input\n"
    "holds it: never converted, rounded or fixed (only promote's zero-padding, recode and the\n"
    "stamp change cells). A group written in blocks with different HEADING rows is refused\n"
    "(not_ags4), as is a cell holding a line break (emit_error, naming input, group, heading and\n"
    "line). Returns {ok: True, merged (bytes), warnings_json, revisions_json} or the failure\n"
    "dict {ok: False, error_kind, error, exit_code}. Releases the interpreter lock while it\n"
    "decodes, parses, merges and writes.");

}  // namespace qdl::py
