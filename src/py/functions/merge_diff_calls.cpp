// diff_files and merge_files.
//
// Both convert their arguments into their engine's request with the
// interpreter lock held (every document is copied), then run the engine phase
// without it (diff::diff_files, merge::merge_files: option checks, decoding
// and parsing each document, comparing or merging), and build the result once
// the lock is back (freed_memory.hpp).
#include "diff/diff_files.hpp"
#include "merge/merge_files.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/document_input.hpp"
#include "py/failures.hpp"
#include "py/functions/freed_memory.hpp"
#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

// ---- diff_files ------------------------------------------------------------------

// The engine's request, filled by the binding.
struct DiffFilesArgs : diff::DiffFilesRequest {};

using DiffParams = ParamsOf<DiffFilesArgs>;
// Each row ties a Python argument name to a field of the request, so a field can be renamed
// without changing what callers type. The last two rows name no converter and are read by their
// field's own type.
constexpr Param kDiffFilesParams[] = {DiffParams::param<&DiffFilesArgs::a, As<Bytes>>("a", kRequired),
                                      DiffParams::param<&DiffFilesArgs::b, As<Bytes>>("b", kRequired),
                                      DiffParams::param<&DiffFilesArgs::dict_version>("dict_version"),
                                      DiffParams::param<&DiffFilesArgs::encoding>("encoding")};

// The body checks no option itself: the whole request goes to diff::diff_files, and what comes
// back is either a result or a failure, both plain C++ values that outlive the unlocked phase.
PyObject* diff_files_body(PyObject*, DiffFilesArgs& args) {
  // The arguments are C++ values.
  auto out = engine_phase([&] { return diff::diff_files(args); });
  // The lock is held again here, since engine_phase takes it back as it returns, so Python objects
  // may be made from this line on. A refusal by the engine becomes an ordinary return value, the
  // failure dict, and not a Python exception.
  if (!out) return failure_dict(out.error());
  Ref result = new_dict();
  PyObject* r = result.get();
  // The chain stops at the first item that cannot be set, and the Ref then drops the half-filled
  // dict. Here warnings is a Python list of str, while merge_files returns its warnings as one
  // JSON text.
  if (!set_item(r, "ok", new_bool(true)) || !set_item(r, "delta_json", new_str(out->delta_json)) ||
      !set_item(r, "warnings", str_list(out->warnings)))
    return nullptr;
  // Ownership of the dict passes to the interpreter; returning r instead would hand over an object
  // that the Ref frees on the way out.
  return result.release();
}

// ---- merge_files ------------------------------------------------------------------

// The engine's request, filled by the binding.
struct MergeFilesArgs : merge::MergeFilesRequest {};

using MergeParams = ParamsOf<MergeFilesArgs>;
// A mode, its refusal kept for the call's own check (the rows of the five
// modes stand in the order it checks them).
template <auto Parse>
using MergeMode = ParsedArg<Parse, &MergeFilesArgs::refused_mode>;
// The five mode rows share refused_mode, and ParsedArg stores a refusal only while that is empty,
// so row order decides which one is reported. With on_type_clash and row_order both unknown, the
// first stores its text, the second finds it taken, and the caller hears of on_type_clash. These
// modes keep NoneIs::Refused, so an explicit None is a TypeError, unlike the same options of
// emit_ags4_from_arrow.
constexpr Param kMergeFilesParams[] = {
    MergeParams::param<&MergeFilesArgs::files, As<std::vector<Bytes>>>("files", kRequired),
    MergeParams::param<&MergeFilesArgs::type_clash, MergeMode<dict::parse_type_clash_mode>>("on_type_clash"),
    MergeParams::param<&MergeFilesArgs::missing_tran, MergeMode<dict::parse_missing_tran_mode>>("on_missing_tran"),
    MergeParams::param<&MergeFilesArgs::dict_version>("dict_version"),
    MergeParams::param<&MergeFilesArgs::encoding>("encoding"),
    MergeParams::param<&MergeFilesArgs::issue, As<StrView>>("tran_issue"),
    MergeParams::param<&MergeFilesArgs::date, As<StrView>>("tran_date"),
    MergeParams::param<&MergeFilesArgs::producer, As<StrView>>("tran_producer"),
    MergeParams::param<&MergeFilesArgs::recipient, As<StrView>>("tran_recipient"),
    MergeParams::param<&MergeFilesArgs::status, As<StrView>>("tran_status"),
    MergeParams::param<&MergeFilesArgs::description, As<StrView>>("tran_description"),
    MergeParams::param<&MergeFilesArgs::remarks, As<StrView>>("tran_remarks"),
    MergeParams::param<&MergeFilesArgs::dict_rows, MergeMode<dict::parse_dict_rows>>("dict_rows"),
    MergeParams::param<&MergeFilesArgs::row_order, MergeMode<dict::parse_row_order>>("row_order"),
    MergeParams::param<&MergeFilesArgs::code_case, MergeMode<dict::parse_code_case_mode>>("on_code_case"),
    MergeParams::param<&MergeFilesArgs::recode, As<std::optional<dict::RecodeMap>>>("recode")};

// A mode text that its parser refused does not stop the call during conversion: it arrives here
// inside args, in refused_mode, and goes on to merge::merge_files with the other options. A value
// of the wrong Python type, in contrast, fails in the converter and this body does not run.
PyObject* merge_files_body(PyObject*, MergeFilesArgs& args) {
  // The arguments are C++ values.
  auto out = engine_phase([&] { return merge::merge_files(args); });
  // As in diff_files_body, nullptr is kept for Python exceptions, so a merge that is refused
  // returns a dict whose ok is False and callers must look at ok before reading merged.
  if (!out) return failure_dict(out.error());
  Ref result = new_dict();
  PyObject* r = result.get();
  // merged.view() points into out, which therefore has to live until new_bytes has copied it. Both
  // copies exist for a moment: a merged document of 20 MB takes about 40 MB here.
  if (!set_item(r, "ok", new_bool(true)) || !set_item(r, "merged", new_bytes(out->merged.view())) ||
      !set_item(r, "warnings_json", new_str(out->warnings_json)) ||
      !set_item(r, "revisions_json", new_str(out->revisions_json)))
    return nullptr;
  // Only a dict with all four items gets this far, so a caller that sees ok as True can read the
  // other three keys without testing for them.
  return result.release();
}

}  // namespace

// A const at namespace scope is local to its source file unless an earlier declaration says
// extern. The one in functions.hpp does, so that include is what lets other sources link to this
// spec.
constinit const CallableSpec kDiffFiles = function<DiffFilesArgs, diff_files_body>(
    "diff_files", kDiffFilesParams,
    "Compare two AGS4 documents given as bytes: a is the earlier, b the later. Both are decoded\n"
    "with encoding (UTF-8 when None) and parsed; TYPEs missing from a TYPE row are read from the\n"
    "dictionary of dict_version, else of the edition b's TRAN_AGS names, else 4.1.1. Rows are\n"
    "matched by their standard KEY headings, or in a group without any by all their cells taken by\n"
    "heading name (columns in another order are no change); groups, headings and DATA cells are\n"
    "compared: UNIT and TYPE rows are outside what it reports (a TYPE only reads the cells). Blocks\n"
    "of a group that differ only in the order of their headings are read as one table. A document\n"
    "with bytes that do not decode (named with the first line holding them), or with a group no\n"
    "table of named columns holds (blocks whose HEADING, UNIT or TYPE rows differ otherwise, no\n"
    "headings, a heading named twice), or with a DATA row longer than its HEADING row in a group\n"
    "matched by KEY headings, is refused (not_ags4). So is a row with text after a field's closing\n"
    "quote, which the field's parse drops, where the other document does not drop the same text\n"
    "there (the row it is paired with, or for a GROUP, HEADING, UNIT or TYPE row one of its group):\n"
    "not_ags4, naming the document, group, line and field.\n"
    "Returns {ok: True, delta_json (the revision delta as indented JSON), warnings (texts: a\n"
    "document of valid UTF-8 read under a single-byte encoding)} or the failure dict {ok: False,\n"
    "error_kind, error, exit_code}. Releases the interpreter lock while it parses and compares.");
// The key names in this text are also written by hand in merge_files_body, and nothing ties the
// two together: a key renamed or added there has to be changed here as well. The same holds for
// the argument names, which come from kMergeFilesParams.
constinit const CallableSpec kMergeFiles = function<MergeFilesArgs, merge_files_body>(
    "merge_files", kMergeFilesParams,
    "Merge two or more AGS4 documents given as bytes, in files order, into one new document.\n"
    "Each is decoded with encoding (UTF-8 when None; the merged bytes are UTF-8) and parsed; one\n"
    "with bytes that do not decode is refused (not_ags4, naming the input and the first line\n"
    "holding them), and one of valid UTF-8 read under a single-byte encoding is named in a warning.\n"
    "Groups are united by code and rows by their KEY values, a later file's values winning;\n"
    "a keyed row whose values differ between files is a revision. on_type_clash settles a\n"
    "heading declared with different TYPEs (error, widen to X, promote to the greatest nDP);\n"
    "different UNITs are refused (a UNIT or TYPE some files leave blank and another declares is\n"
    "declared for every row, with a warning). The tran_* values give the merged file its own TRAN\n"
    "row (without them on_missing_tran says whether the inputs' TRAN rows are merged or the merge\n"
    "refused). recode maps heading -> code -> new code; on_code_case \"standard\" rewrites case\n"
    "variants of an ABBR code to the dictionary's spelling. Every value is written as its input\n"
    "holds it: never converted, rounded or fixed (only promote's zero-padding, recode and the\n"
    "stamp change cells). Blocks of a group that differ only in the order of their headings are\n"
    "read as one table; a group no table of named columns holds (blocks whose HEADING, UNIT or\n"
    "TYPE rows differ otherwise, no headings, a heading named twice) is refused (not_ags4), and\n"
    "so is text an input's groups do not hold, in Reading.emit()'s words (a DATA, UNIT or TYPE\n"
    "row longer than its HEADING row, a second HEADING, UNIT or TYPE row in a block, a line with\n"
    "another tag or before the first GROUP row, text after a GROUP row's code, text after a\n"
    "field's closing quote or a quote left open to the line's end, which the field's parse cut\n"
    "off), as is a cell holding a line break (emit_error, naming input, group, heading and line).\n"
    "Returns {ok: True, merged (bytes), warnings_json, revisions_json} or the failure dict {ok:\n"
    "False, error_kind, error, exit_code}. Releases the interpreter lock while it decodes, parses,\n"
    "merges and writes.");

}  // namespace qdl::py
