// parse_compat_arrow: one all-text Arrow table per group in the compat layer's
// line shape (a HEADING column carrying UNIT, TYPE, DATA, then one column per
// heading), with the GROUP rows and ragged DATA rows the Python side checks.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arrow/arrow.hpp"
#include "py/arrow_bridge.hpp"
#include "py/bind/objects.hpp"
#include "py/document_input.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "text/document.hpp"
#include "text/parser.hpp"

namespace qdl::py {
namespace {

// `only_groups`: the codes of the groups that get a table.
struct GroupCodes {
  // Being a set, it drops repeated codes and the caller's order; the order of the result comes
  // from file.group_order instead.
  std::set<std::string, std::less<>> value;
};

}  // namespace

// A sequence (not a str) of str.
template <>
struct ArgConverter<GroupCodes> {
  static bool convert(PyObject* value, GroupCodes& out) {
    // A str is itself a sequence of one-character strs, so "LOCA" could otherwise be read as the
    // four codes L, O, C and A.
    if (PyUnicode_Check(value)) {
      raise_wrong_type(value, "Sequence");
      return false;
    }
    std::vector<std::string> codes;
    if (!ArgConverter<std::vector<std::string>>::convert(value, codes)) return false;
    // The strings are moved, not copied, out of the vector. The set is assigned only after the
    // whole sequence has converted, so a failed conversion leaves out as it was.
    out.value = {std::make_move_iterator(codes.begin()), std::make_move_iterator(codes.end())};
    return true;
  }
};

namespace {

struct ParseCompatArrowArgs : DocumentArgs {
  std::optional<GroupCodes> only_groups;
};

constexpr Param kParseCompatArrowParams[] = {
    document_param_path<ParseCompatArrowArgs>, document_param_text<ParseCompatArrowArgs>,
    document_param_data<ParseCompatArrowArgs>, document_param_encoding<ParseCompatArrowArgs>,
    param<&ParseCompatArrowArgs::only_groups>("only_groups")};

// Gives back the result of raise_runtime_error, so that compat_table can return it straight away.
// For the code LOCA the message begins "compat arrow for LOCA: ".
PyObject* raise_compat_failure(const std::string& code, const std::string& error) {
  std::string message = "compat arrow for ";
  message.append(code).append(": ").append(error);
  return raise_runtime_error(message);
}

// The group's table: HEADING, c0, c1, ... all non-nullable Utf8; rows UNIT,
// TYPE, then one per DATA row, cut or padded with "" to the heading count.
// Cell text goes straight from the parsed text into the value buffers.
PyObject* compat_table(const text::ParsedGroup& group) {
  // The heading count alone fixes the table's width. With 3 headings and 5 DATA rows the table has
  // 4 columns of 7 rows each, and every column below must append exactly that many values.
  const std::size_t width = group.headings.size();
  const std::size_t rows = 2 + group.rows.size();
  const std::string& text = *group.text;
  std::vector<arrow::Field> fields;
  fields.reserve(width + 1);
  fields.push_back({"HEADING", arrow::ColumnType::Utf8, false});
  // Columns are named by position, so repeated headings cannot collide. The real names travel
  // beside the table, in the "headings" list that group_dict sets.
  for (std::size_t i = 0; i < width; ++i) fields.push_back({"c" + std::to_string(i), arrow::ColumnType::Utf8, false});

  std::vector<arrow::Column> columns;
  columns.reserve(width + 1);
  {
    // Each of the tags UNIT, TYPE and DATA is four bytes long, so rows * 4 is the exact text size.
    arrow::Utf8Builder tags(rows, rows * 4);
    tags.append("UNIT");
    tags.append("TYPE");
    for (std::size_t r = 0; r < group.rows.size(); ++r) tags.append("DATA");
    auto column = tags.finish();
    if (!column) return raise_compat_failure(group.code, column.error());
    columns.push_back(std::move(column).value());
  }
  for (std::size_t i = 0; i < width; ++i) {
    // Cell lengths vary, unlike those of the tags, so eight bytes a row is only an estimate.
    arrow::Utf8Builder cells(rows, rows * 8);
    // The UNIT and TYPE rows may be shorter than the headings, so the index is checked against
    // each. A missing entry becomes "" and a surplus one is not read.
    cells.append(i < group.units.size() ? std::string_view(group.units[i]) : std::string_view());
    cells.append(i < group.types.size() ? std::string_view(group.types[i]) : std::string_view());
    // A group's cells lie in one flat array, and each row knows where its own begin. With 3
    // headings, a row with first_cell 10 and cell_count 2 gives cells 10 and 11 to c0 and c1, and
    // "" to c2. Without the check against cell_count, c2 would take cell 12, which is not this
    // row's.
    for (const text::DataRow& row : group.rows)
      cells.append(i < row.cell_count ? text::span_text(text, group.cells[row.first_cell + i]) : std::string_view());
    auto column = cells.finish();
    if (!column) return raise_compat_failure(group.code, column.error());
    columns.push_back(std::move(column).value());
  }
  // The fields are needed again for the table, so they are passed as they are here and moved only
  // in the last call.
  auto batch = arrow::make_batch(fields, std::move(columns));
  if (!batch) return raise_compat_failure(group.code, batch.error());
  return table_from_batch(std::move(fields), std::move(batch).value());
}

// The group dict; nullptr with an exception when its table cannot be made.
PyObject* group_dict(const text::ParsedGroup& group, const GroupEntries& entries, bool with_table) {
  Ref dict = new_dict();
  // The steps are chained so that the first failure ends the function, and no further Python
  // object is built while an exception is pending.
  if (!set_item(dict.get(), "headings", str_list(group.headings)) || !entries.lines(dict.get(), group) ||
      !entries.line_numbers(dict.get(), group))
    return nullptr;
  Ref ragged = new_list(0);
  // PyList_Append takes a reference of its own, so the temporary tuple may let go of its one at
  // the end of the expression.
  for (const text::DataRow& row : group.rows)
    if (row.cell_count != group.headings.size() &&
        PyList_Append(ragged.get(), new_tuple(new_uint(row.line), new_uint(row.cell_count)).get()) < 0)
      fault_from_python("ragged");
  if (!set_item(dict.get(), "ragged", std::move(ragged))) return nullptr;
  // A group left out by only_groups still gets its headings, lines and ragged rows; only the
  // "table" key is absent.
  if (with_table) {
    Ref table = Ref::steal(compat_table(group));
    if (!table || !set_item(dict.get(), "table", std::move(table))) return nullptr;
  }
  return dict.release();
}

PyObject* parse_compat_arrow_body(PyObject*, ParseCompatArrowArgs& a) {
  DocumentRequest request = document_request(a);
  PyObject* early = nullptr;
  // When no document comes back, early holds what the call must return, and it is passed on
  // unchanged.
  std::optional<text::ParsedFile> parsed = load_document_for_call(request, LockWhileLoading::Release, &early);
  if (!parsed) return early;
  const text::ParsedFile& file = *parsed;

  Ref result = new_dict();
  const auto tran_ags = text::read_tran_ags(file);
  // The list is created at its full length and filled by index, so the loop has to set each slot
  // before the list is handed on. A code that occurs in several GROUP rows appears here once for
  // each, while "groups" has one entry per code.
  Ref records = new_list(file.group_records.size());
  for (std::size_t i = 0; i < file.group_records.size(); ++i) {
    const text::GroupOccurrence& occurrence = file.group_records[i];
    list_set(records.get(), i, new_tuple(new_str(occurrence.code), new_uint(occurrence.line)));
  }
  if (!set_item(result.get(), "ok", new_bool(true)) ||
      !set_item(result.get(), "group_order", str_list(file.group_order)) ||
      !set_item(result.get(), "tran_ags", tran_ags ? new_str(*tran_ags) : new_none()) ||
      !set_item(result.get(), "group_records", std::move(records)))
    return nullptr;

  GroupEntries entries;
  Ref groups = new_dict();
  for (const std::string& code : file.group_order) {
    const text::ParsedGroup* group = file.group(code);
    // A code without a parsed group is skipped, so "groups" can have fewer keys than "group_order"
    // has entries.
    if (!group) continue;
    // An empty selection selects every group, as no selection does.
    const bool selected = !a.only_groups || a.only_groups->value.empty() || a.only_groups->value.count(code) != 0;
    Ref dict = Ref::steal(group_dict(*group, entries, selected));
    // Python dicts keep insertion order, so the keys of "groups" follow file.group_order.
    if (!dict || !set_item(groups.get(), new_str(code).get(), dict.get())) return nullptr;
  }
  if (!set_item(result.get(), "groups", std::move(groups))) return nullptr;
  return result.release();
}

}  // namespace

// constinit makes the compiler reject the spec unless it is initialised at compile time, so other
// static initialisers can read it whatever order they run in.
constinit const CallableSpec kParseCompatArrow = function<ParseCompatArrowArgs, parse_compat_arrow_body>(
    "parse_compat_arrow", kParseCompatArrowParams,
    "Parse an AGS4 document into one all-text Arrow table per group in the compat layer's\n"
    "shape: a HEADING column carrying UNIT, TYPE and DATA, then columns c0, c1, ... by heading\n"
    "position. Also lists every GROUP row and, per group, the DATA rows whose field count\n"
    "differs from the heading count. only_groups limits which groups get a table. Read and\n"
    "parse failures come back as the failure dict.");

}  // namespace qdl::py
