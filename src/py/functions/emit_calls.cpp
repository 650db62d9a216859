// The Arrow emit functions: AGS4 from Arrow tables, judged and unchecked.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dict/host_options.hpp"
#include "dict/modes.hpp"
#include "emit/emit.hpp"
#include "fix/model.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/freed_memory.hpp"
#include "py/functions/functions.hpp"
#include "py/functions/named_tables.hpp"
#include "validate/findings.hpp"

namespace qdl::py {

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
  for (emit::NamedTable& named : tables.value) {
    emit::ArrowGroupInput input;
    if (!group_texts(units, named.code, "units", input.units) || !group_texts(types, named.code, "types", input.types))
      return false;
    input.code = std::move(named.code);
    input.table = std::move(named.table);
    out.push_back(std::move(input));
  }
  return true;
}

// ---------------------------------------------------------------------------
// AGS4 from Arrow tables

// The engine's request beside the tables and the caller's units and types,
// which are read with the lock held once the request is judged.
struct EmitFromArrowArgs : emit::EmitRequest {
  NamedTables tables;
  std::optional<GroupTexts> units;
  std::optional<GroupTexts> types;
};
using EmitParams = ParamsOf<EmitFromArrowArgs>;
// The edition and the modes, None their default; each refusal is kept for
// judge_request (dict_rows and row_order share theirs, in that order).
using EditionArg = ParsedArg<emit::parse_emit_edition, &EmitFromArrowArgs::refused_edition, NoneIs::Default>;
using ModeArg = ParsedArg<dict::parse_emit_mode, &EmitFromArrowArgs::refused_mode, NoneIs::Default>;
template <auto Parse>
using RowsMode = ParsedArg<Parse, &EmitFromArrowArgs::refused_rows, NoneIs::Default>;
constexpr Param kEmitAgs4FromArrowParams[] = {
    EmitParams::param<&EmitFromArrowArgs::tables>("tables", kRequired),
    EmitParams::param<&EmitFromArrowArgs::edition, EditionArg>("edition"),
    EmitParams::param<&EmitFromArrowArgs::mode, ModeArg>("mode"),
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
    EmitParams::param<&EmitFromArrowArgs::dict_rows, RowsMode<dict::parse_dict_rows>>("dict_rows"),
    EmitParams::param<&EmitFromArrowArgs::row_order, RowsMode<dict::parse_row_order>>("row_order")};

struct EmitUncheckedArgs {
  NamedTables tables;
  dict::DictVersion edition = dict::kFallbackEdition;
  std::optional<std::string> refused_edition;
  std::optional<GroupTexts> units;
  std::optional<GroupTexts> types;
};
using UncheckedParams = ParamsOf<EmitUncheckedArgs>;
constexpr Param kEmitAgs4FromArrowUncheckedParams[] = {
    UncheckedParams::param<&EmitUncheckedArgs::tables>("tables", kRequired),
    UncheckedParams::param<&EmitUncheckedArgs::edition,
                           ParsedArg<emit::parse_emit_edition, &EmitUncheckedArgs::refused_edition, NoneIs::Default>>(
        "edition"),
    UncheckedParams::param<&EmitUncheckedArgs::units>("units"),
    UncheckedParams::param<&EmitUncheckedArgs::types>("types")};

PyObject* emit_ags4_from_arrow_body(PyObject*, EmitFromArrowArgs& a) {
  if (auto judged = emit::judge_request(a); !judged) return raise_error(judged.error());
  std::vector<emit::ArrowGroupInput> groups;
  if (!arrow_groups(a.tables, a.units, a.types, groups)) return nullptr;

  // The tables are ours: the emit and its judge touch no Python object. The
  // tables are released after the lock is back (a producer's release may need it).
  std::string findings;
  auto result = engine_phase([&] {
    auto emitted = emit::emit_checked(groups, a);
    if (emitted) findings = validate::write_findings_json(emitted->verdict);
    return emitted;
  });
  if (!result) return raise_arrow_emit_error(result.error());
  emit::EmitResult& r = *result;
  Ref bytes = new_bytes_beside(r.bytes.view());
  r.bytes = emit::EmittedBytes();  // the text, kept for the next emit or freed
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
  if (a.refused_edition) return raise_error(emit::RequestError{emit::RequestErrc::Edition, *a.refused_edition});
  std::vector<emit::ArrowGroupInput> groups;
  if (!arrow_groups(a.tables, a.units, a.types, groups)) return nullptr;
  auto result = engine_phase([&] { return emit::emit_unchecked(groups, a.edition); });
  if (!result) return raise_arrow_emit_error(result.error());
  return new_bytes_beside(result->view()).release();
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

}  // namespace qdl::py
