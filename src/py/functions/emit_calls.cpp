// The emit functions: AGS4 from Arrow tables (judged and unchecked) and the
// two compat emitters, which write line-laid-out tables verbatim.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/arrow.hpp"
#include "dict/host_options.hpp"
#include "dict/modes.hpp"
#include "emit/emit.hpp"
#include "files/files.hpp"
#include "fix/fix.hpp"
#include "py/arrow_bridge.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "unicode/unicode.hpp"
#include "validate/findings.hpp"
#include "write/write.hpp"

namespace qdl::py {
namespace {

// ---------------------------------------------------------------------------
// The `tables` argument: a sequence (not a str) of 2-tuples (str, table), every
// table read to its end and validated while the arguments are converted.

using emit::NamedTable;

struct NamedTables {
  std::vector<NamedTable> value;
};

}  // namespace

template <>
struct ArgConverter<NamedTables> {
  static bool convert(PyObject* seq, NamedTables& out) {
    if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
      raise_wrong_type(seq, "Sequence");
      return false;
    }
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) return false;
    out.value.clear();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(seq, i));
      if (!item) return false;
      if (!PyTuple_Check(item.get())) {
        raise_wrong_type(item.get(), "tuple");
        return false;
      }
      const Py_ssize_t size = PyTuple_Size(item.get());
      if (size != 2) {
        raise_wrong_tuple_length(2, size);
        return false;
      }
      NamedTable named;
      if (!ArgConverter<std::string>::convert(PyTuple_GetItem(item.get(), 0), named.code)) return false;
      // A stream that cannot be read names its group (and the import its column).
      const std::string whose = "table of group " + unicode::quoted_literal(named.code) + ": ";
      if (!import_arrow_table(PyTuple_GetItem(item.get(), 1), named.table, whose)) return false;
      out.value.push_back(std::move(named));
    }
    return true;
  }
};

// `units` / `types`: a dict from group code to a dict from heading to text.
// Only the entries of the tables' codes are read, when the groups are built.
struct GroupTexts {
  PyObject* dict = nullptr;  // borrowed for the call
};

template <>
struct ArgConverter<GroupTexts> {
  static bool convert(PyObject* value, GroupTexts& out) {
    if (!PyDict_Check(value)) {
      raise_wrong_type(value, "dict");
      return false;
    }
    out.dict = value;
    return true;
  }
};

namespace {

// The entry of `texts` under `code` (exact match) as a heading -> text map;
// none when the argument or the entry is absent. False with TypeError
// (naming `argument`) when the entry is not a dict of str to str.
bool group_texts(const std::optional<GroupTexts>& texts, std::string_view code, const char* argument,
                 std::optional<emit::HeadingTexts>& out) {
  out.reset();
  if (!texts) return true;
  Ref key = new_str(code);
  PyObject* entry = PyDict_GetItemWithError(texts->dict, key.get());
  if (entry == nullptr) return !PyErr_Occurred();
  emit::HeadingTexts map;
  bool ok = PyDict_Check(entry);
  if (!ok) raise_wrong_type(entry, "dict");
  Py_ssize_t pos = 0;
  PyObject *heading = nullptr, *text = nullptr;
  while (ok && PyDict_Next(entry, &pos, &heading, &text)) {
    std::string h, t;
    ok = ArgConverter<std::string>::convert(heading, h) && ArgConverter<std::string>::convert(text, t);
    if (ok) map.insert_or_assign(std::move(h), std::move(t));
  }
  if (!ok) {
    add_argument_note(argument);
    return false;
  }
  out = std::move(map);
  return true;
}

// One group input per (code, table), in order, with its units and types.
bool arrow_groups(NamedTables& tables, const std::optional<GroupTexts>& units,
                  const std::optional<GroupTexts>& types, std::vector<emit::ArrowGroupInput>& out) {
  out.reserve(tables.value.size());
  for (NamedTable& named : tables.value) {
    emit::ArrowGroupInput input;
    if (!group_texts(units, named.code, "units", input.units) || !group_texts(types, named.code, "types", input.types))
      return false;
    input.code = std::move(named.code);
    input.table = std::move(named.table);
    out.push_back(std::move(input));
  }
  return true;
}

// An edition argument: None, blank or "auto" is the fallback edition, since
// a new document has no TRAN_AGS to resolve from.
bool emit_edition(const std::optional<StrView>& text, dict::DictVersion& out) {
  auto parsed = dict::parse_edition_option(text ? std::optional<std::string_view>(text->value) : std::nullopt);
  if (!parsed) {
    raise_emit_option_error(parsed.error());
    return false;
  }
  out = parsed->value_or(dict::kFallbackEdition);
  return true;
}

// ---------------------------------------------------------------------------
// AGS4 from Arrow tables

struct EmitFromArrowArgs : emit::TranValues {
  NamedTables tables;
  std::optional<StrView> edition;
  std::optional<StrView> mode;
  std::optional<GroupTexts> units;
  std::optional<GroupTexts> types;
  bool synthesise_metadata = false;
  std::optional<StrView> dict_rows;
  std::optional<StrView> row_order;
};
using EmitParams = ParamsOf<EmitFromArrowArgs>;
constexpr Param kEmitAgs4FromArrowParams[] = {
    EmitParams::param<&EmitFromArrowArgs::tables>("tables", kRequired),
    EmitParams::param<&EmitFromArrowArgs::edition>("edition"),
    EmitParams::param<&EmitFromArrowArgs::mode>("mode"),
    EmitParams::param<&EmitFromArrowArgs::units>("units"),
    EmitParams::param<&EmitFromArrowArgs::types>("types"),
    EmitParams::param<&EmitFromArrowArgs::synthesise_metadata>("synthesise_metadata"),
    EmitParams::param<&EmitFromArrowArgs::issue, As<StrView>>("tran_issue"),
    EmitParams::param<&EmitFromArrowArgs::date, As<StrView>>("tran_date"),
    EmitParams::param<&EmitFromArrowArgs::producer, As<StrView>>("tran_producer"),
    EmitParams::param<&EmitFromArrowArgs::recipient, As<StrView>>("tran_recipient"),
    EmitParams::param<&EmitFromArrowArgs::status, As<StrView>>("tran_status"),
    EmitParams::param<&EmitFromArrowArgs::description, As<StrView>>("tran_description"),
    EmitParams::param<&EmitFromArrowArgs::remarks, As<StrView>>("tran_remarks"),
    EmitParams::param<&EmitFromArrowArgs::dict_rows>("dict_rows"),
    EmitParams::param<&EmitFromArrowArgs::row_order>("row_order")};

struct EmitUncheckedArgs {
  NamedTables tables;
  std::optional<StrView> edition;
  std::optional<GroupTexts> units;
  std::optional<GroupTexts> types;
};
constexpr Param kEmitAgs4FromArrowUncheckedParams[] = {
    param<&EmitUncheckedArgs::tables>("tables", kRequired), param<&EmitUncheckedArgs::edition>("edition"),
    param<&EmitUncheckedArgs::units>("units"), param<&EmitUncheckedArgs::types>("types")};

PyObject* emit_ags4_from_arrow_body(PyObject*, EmitFromArrowArgs& a) {
  emit::EmitOptions options;
  auto mode = dict::parse_emit_mode(view_of(a.mode));
  if (!mode) return raise_emit_option_error(mode.error());
  options.mode = *mode;
  if (!emit_edition(a.edition, options.edition)) return nullptr;
  auto stamp = emit::build_tran_stamp(a);
  if (!stamp) return raise_error(stamp.error());
  options.tran = std::move(*stamp);
  options.synthesise_metadata = a.synthesise_metadata;
  if (a.dict_rows) {
    auto rows = dict::parse_dict_rows(a.dict_rows->value);
    if (!rows) return raise_value_error(rows.error());
    options.dict_rows = *rows;
  }
  if (a.row_order) {
    auto order = dict::parse_row_order(a.row_order->value);
    if (!order) return raise_value_error(order.error());
    options.row_order = *order;
  }
  std::vector<emit::ArrowGroupInput> groups;
  if (!arrow_groups(a.tables, a.units, a.types, groups)) return nullptr;

  // The tables are ours: the emit and its judge touch no Python object. The
  // tables are released after the lock is back (a producer's release may need it).
  auto result = without_lock([&] { return emit::emit_checked(groups, options); });
  if (!result) return raise_arrow_emit_error(result.error());
  emit::EmitResult& r = *result;
  std::string findings = validate::write_findings_json(r.verdict);
  Ref bytes = new_bytes(r.bytes.view());
  r.bytes = emit::EmittedBytes();
  Ref applied = applied_fixes_list(r.applied);
  if (!applied) return nullptr;
  Ref tuple = Ref::steal(PyTuple_New(4));
  if (!tuple) return nullptr;
  PyTuple_SetItem(tuple.get(), 0, bytes.release());
  PyTuple_SetItem(tuple.get(), 1, new_str(findings).release());
  PyTuple_SetItem(tuple.get(), 2, applied.release());
  PyTuple_SetItem(tuple.get(), 3, new_uint(r.applied.size()).release());
  return tuple.release();
}

PyObject* emit_ags4_from_arrow_unchecked_body(PyObject*, EmitUncheckedArgs& a) {
  dict::DictVersion edition;
  if (!emit_edition(a.edition, edition)) return nullptr;
  std::vector<emit::ArrowGroupInput> groups;
  if (!arrow_groups(a.tables, a.units, a.types, groups)) return nullptr;
  auto result = without_lock([&] { return emit::emit_unchecked(groups, edition); });
  if (!result) return raise_arrow_emit_error(result.error());
  return new_bytes(result->view()).release();
}

struct EmitCompatArgs {
  NamedTables tables;
};
constexpr Param kEmitAgs4CompatParams[] = {param<&EmitCompatArgs::tables>("tables", kRequired)};

struct EmitCompatToPathArgs {
  NamedTables tables;
  Path path;
};
constexpr Param kEmitAgs4CompatToPathParams[] = {param<&EmitCompatToPathArgs::tables>("tables", kRequired),
                                                 param<&EmitCompatToPathArgs::path>("path", kRequired)};

// ---------------------------------------------------------------------------
// Compat emitters

PyObject* emit_ags4_compat_body(PyObject*, EmitCompatArgs& a) {
  std::string out;
  if (auto r = emit::write_compat_groups(out, a.tables.value); !r) return raise_error(r.error());
  return new_bytes(out).release();
}

PyObject* emit_ags4_compat_to_path_body(PyObject*, EmitCompatToPathArgs& a) {
  // The tables are ours by now: the file is made, written and renamed without
  // the interpreter lock.
  std::optional<files::WriteError> failed;
  std::optional<write::EmitError> refused;
  {
    GilReleased nogil;
    auto sink = files::StagedFile::create(a.path.value, files::kCompatStage);
    if (!sink) {
      failed = std::move(sink).error();
    } else if (auto r = emit::write_compat_groups(*sink, a.tables.value); !r) {
      refused = std::move(r).error();  // the dropped sink removes its temporary file
    } else if (auto committed = sink->commit(); !committed) {
      failed = std::move(committed).error();
    }
  }
  if (failed) return raise_compat_write_error(*failed);
  if (refused) return raise_error(*refused);
  Py_RETURN_NONE;
}

}  // namespace

constinit const CallableSpec kEmitAgs4FromArrow = function<EmitFromArrowArgs, emit_ags4_from_arrow_body>(
    "emit_ags4_from_arrow", kEmitAgs4FromArrowParams,
    "Write a new AGS4 document from (code, table) pairs, one group per table in list order,\n"
    "the table's column names being the headings; any object with __arrow_c_stream__ serves\n"
    "as a table. Columns follow the edition's dictionary order; the row-identity columns of\n"
    "table_for (_id, _parent_id, _content_hash) are not headings and are left out. A unit or\n"
    "TYPE given in `units` / `types` ({code: {heading: text}}) is written as given, blank\n"
    "included; the dictionary fills only the headings given nothing. A NaN is an empty cell,\n"
    "whatever the float's width or encoding; an infinite float is refused (naming its group,\n"
    "column and row), and so is a numeric column under a DP, SF or SCI TYPE whose count cannot\n"
    "format it, such as \"SF\" or \"2 DP\" (naming its group, column and TYPE). The document\n"
    "is validated and, by `mode`, returned with its findings (\"report\"), refused when it\n"
    "holds an error (\"strict\"), or repaired by the safe fixes (\"autofix\", the default). With\n"
    "synthesise_metadata, TRAN (from the tran_* values), UNIT, TYPE and ABBR groups the input\n"
    "lacks are added; dict_rows=\"prune\" keeps only DICT rows the document needs;\n"
    "row_order=\"key\" sorts rows by their KEY headings.\n"
    "Returns (bytes, findings_json, applied, fixes_applied). An emit failure raises RuntimeError;\n"
    "an exception raised by your own code inside a table's stream propagates unchanged.");

constinit const CallableSpec kEmitAgs4FromArrowUnchecked =
    function<EmitUncheckedArgs, emit_ags4_from_arrow_unchecked_body>(
        "emit_ags4_from_arrow_unchecked", kEmitAgs4FromArrowUncheckedParams,
        "The bytes emit_ags4_from_arrow writes in report mode with its other options at their\n"
        "defaults, without validating them. An emit failure raises RuntimeError.");

constinit const CallableSpec kEmitAgs4Compat = function<EmitCompatArgs, emit_ags4_compat_body>(
    "emit_ags4_compat", kEmitAgs4CompatParams,
    "Write AGS4 bytes from (code, table) pairs whose tables are already laid out line by line:\n"
    "the column names are the HEADING line and the first column carries each row's tag.\n"
    "Every cell is written as its text, quoted, with CR LF line ends and an empty line after\n"
    "each group; a NaN is an empty cell. A cell holding CR or LF raises ValueError, as does an\n"
    "infinite float; an exception raised by your own code inside a table's stream propagates\n"
    "unchanged.");

constinit const CallableSpec kEmitAgs4CompatToPath = function<EmitCompatToPathArgs, emit_ags4_compat_to_path_body>(
    "emit_ags4_compat_to_path", kEmitAgs4CompatToPathParams,
    "Stream the document of emit_ags4_compat into path: one group at a time into a temporary\n"
    "file beside it, synced to disk and renamed over path only when everything was written.\n"
    "A refused cell raises ValueError and leaves path untouched; a failure to create, flush or\n"
    "rename the file raises RuntimeError.");

}  // namespace qdl::py
