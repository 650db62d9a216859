// diff_files and merge_files.
//
// Both convert their arguments with the interpreter lock held (every document
// is copied), then judge their options, decode and parse each document and
// compare or merge them without it, and build the result once the lock is
// back.
#include "diff/diff.hpp"
#include "load/load.hpp"
#include "merge/merge.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/document_input.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

// A document given as bytes, parsed.
Expected<text::ParsedFile, CallFailure> parse_given(const load::Options& options, load::InputBytes&& bytes) {
  return load::parse_document(load::given_document(options, std::move(bytes)));
}

// ---- diff_files ------------------------------------------------------------------

struct DiffFilesArgs : load::OptionArgs {
  load::InputBytes a;
  load::InputBytes b;
};

using DiffParams = ParamsOf<DiffFilesArgs>;
constexpr Param kDiffFilesParams[] = {DiffParams::param<&DiffFilesArgs::a, As<Bytes>>("a", kRequired),
                                      DiffParams::param<&DiffFilesArgs::b, As<Bytes>>("b", kRequired),
                                      DiffParams::param<&DiffFilesArgs::dict_version>("dict_version"),
                                      DiffParams::param<&DiffFilesArgs::encoding>("encoding")};

// The engine phase: runs without the interpreter lock and touches no Python
// object. The delta's JSON text, or the call's failure: the loader's
// (load::kDiffFiles), a refused before b is looked at.
Expected<std::string, CallFailure> diff_files_engine(DiffFilesArgs& args) {
  QDL_TRY(options, load::judge_options(load::kDiffFiles, args));
  QDL_TRY(a, parse_given(options, std::move(args.a)));
  if (auto refused = diff::comparison_refusal(a, "a"))
    return unexpected(CallFailure{FailureKind::NotAgs4, std::move(*refused)});
  QDL_TRY(b, parse_given(options, std::move(args.b)));
  if (auto refused = diff::comparison_refusal(b, "b"))
    return unexpected(CallFailure{FailureKind::NotAgs4, std::move(*refused)});
  const auto view = dict::DictionaryView::standard(diff::diff_edition(options.edition, b));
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

struct MergeFilesArgs : load::OptionArgs, emit::TranValues {
  std::vector<Bytes> files;
  std::string on_type_clash = "error";
  std::string on_missing_tran = "reconcile";
  std::string dict_rows = "keep";
  std::string row_order = "input";
  std::string on_code_case = "keep";
  std::optional<dict::RecodeMap> recode;  // heading -> code -> target
};

using MergeParams = ParamsOf<MergeFilesArgs>;
constexpr Param kMergeFilesParams[] = {
    MergeParams::param<&MergeFilesArgs::files>("files", kRequired),
    MergeParams::param<&MergeFilesArgs::on_type_clash>("on_type_clash"),
    MergeParams::param<&MergeFilesArgs::on_missing_tran>("on_missing_tran"),
    MergeParams::param<&MergeFilesArgs::dict_version>("dict_version"),
    MergeParams::param<&MergeFilesArgs::encoding>("encoding"),
    MergeParams::param<&MergeFilesArgs::issue, As<StrView>>("tran_issue"),
    MergeParams::param<&MergeFilesArgs::date, As<StrView>>("tran_date"),
    MergeParams::param<&MergeFilesArgs::producer, As<StrView>>("tran_producer"),
    MergeParams::param<&MergeFilesArgs::recipient, As<StrView>>("tran_recipient"),
    MergeParams::param<&MergeFilesArgs::status, As<StrView>>("tran_status"),
    MergeParams::param<&MergeFilesArgs::description, As<StrView>>("tran_description"),
    MergeParams::param<&MergeFilesArgs::remarks, As<StrView>>("tran_remarks"),
    MergeParams::param<&MergeFilesArgs::dict_rows>("dict_rows"),
    MergeParams::param<&MergeFilesArgs::row_order>("row_order"),
    MergeParams::param<&MergeFilesArgs::on_code_case>("on_code_case"),
    MergeParams::param<&MergeFilesArgs::recode>("recode")};

struct MergeFilesOutput {
  emit::EmittedBytes merged;
  std::string warnings_json;
  std::string revisions_json;
};

// The file count and the five modes: merge_files' own checks, in this order.
std::optional<CallFailure> merge_modes(const MergeFilesArgs& a, merge::MergeOptions& options) {
  auto bad_args = [](std::string message) { return CallFailure{FailureKind::BadArgs, std::move(message)}; };
  if (a.files.size() < 2) return bad_args("merge needs at least two files");
  auto type_clash = dict::parse_type_clash_mode(a.on_type_clash);
  if (!type_clash) return bad_args(std::move(type_clash).error());
  auto missing_tran = dict::parse_missing_tran_mode(a.on_missing_tran);
  if (!missing_tran) return bad_args(std::move(missing_tran).error());
  auto dict_rows = dict::parse_dict_rows(a.dict_rows);
  if (!dict_rows) return bad_args(std::move(dict_rows).error());
  auto row_order = dict::parse_row_order(a.row_order);
  if (!row_order) return bad_args(std::move(row_order).error());
  auto code_case = dict::parse_code_case_mode(a.on_code_case);
  if (!code_case) return bad_args(std::move(code_case).error());
  options.type_clash = *type_clash;
  options.missing_tran = *missing_tran;
  options.dict_rows = *dict_rows;
  options.row_order = *row_order;
  options.code_case = *code_case;
  return std::nullopt;
}

// The engine phase: runs without the interpreter lock and touches no Python
// object. Refusals in this order: the loader's (load::kMergeFiles, the file
// count and the modes its own check), each document in turn, the TRAN stamp,
// then the merge's own.
Expected<MergeFilesOutput, CallFailure> merge_files_engine(MergeFilesArgs& a) {
  merge::MergeOptions options;
  auto modes = [&] { return merge_modes(a, options); };
  QDL_TRY(loaded, load::judge_options(load::kMergeFiles, a, modes));

  // The first document that does not parse is reported; the rest are not looked at.
  std::vector<text::ParsedFile> documents;
  documents.reserve(a.files.size());
  for (Bytes& file : a.files) {
    QDL_TRY(parsed, parse_given(loaded, load::InputBytes::held(std::move(file.value))));
    documents.push_back(std::move(parsed));
  }
  std::vector<const text::ParsedFile*> inputs;
  for (const text::ParsedFile& d : documents) inputs.push_back(&d);
  options.edition = merge::merge_edition(loaded.edition, inputs);
  options.stamp_edition = merge::stamp_edition(loaded.edition, inputs);

  auto stamp = emit::build_tran_stamp(a);
  if (!stamp) return unexpected(CallFailure{FailureKind::BadArgs, emit::incomplete_tran_message(stamp.error())});
  options.stamp = std::move(*stamp);
  if (a.recode) options.recode = std::move(*a.recode);

  auto merged = merge::merge_documents(inputs, options);
  if (!merged) return unexpected(merge::failure_of(merged.error()));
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
    "without any. A document with a group no table of named columns holds (blocks with different\n"
    "HEADING, UNIT or TYPE rows, no headings, a heading named twice) is refused (not_ags4).\n"
    "Returns {ok: True, delta_json} (the revision delta as indented JSON) or the failure dict\n"
    "{ok: False, error_kind, error, exit_code}. Releases the interpreter lock while it parses and\n"
    "compares.");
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
    "stamp change cells). A group no table of named columns holds (blocks with different\n"
    "HEADING, UNIT or TYPE rows, no headings, a heading named twice) is refused (not_ags4), as is\n"
    "a cell holding a line break (emit_error, naming input, group, heading and line). Returns\n"
    "{ok: True, merged (bytes), warnings_json, revisions_json} or the failure dict {ok: False,\n"
    "error_kind, error, exit_code}. Releases the interpreter lock while it decodes, parses,\n"
    "merges and writes.");

}  // namespace qdl::py
