// The parse functions. parse_arrow, which hands a parsed document to Python as
// a Reading with per-group metadata, and parse_compat_arrow, which hands it
// over as one all-text Arrow table per group in the compat layer's line shape,
// parse without the interpreter lock; parse_primitives, read_groups_raw,
// render_read_csv and render_read_json: the functions that hand a document's
// cells to Python as strings, and the two renderings of one group, hold it,
// except while a file is read.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arrow/arrow.hpp"
#include "py/arrow_bridge.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/document_input.hpp"
#include "py/failures.hpp"
#include "py/functions/freed_memory.hpp"
#include "py/functions/functions.hpp"
#include "py/line_numbers.hpp"
#include "py/reading.hpp"
#include "text/blocks.hpp"
#include "text/document.hpp"
#include "text/parser.hpp"
#include "text/raw_groups.hpp"
#include "text/render.hpp"

namespace qdl::py {
namespace {

// ---- parse_arrow -----------------------------------------------------------------

struct ParseArrowArgs : load::DocumentArgs {};

constexpr Param kParseArrowParams[] = {document_param_path<ParseArrowArgs>, document_param_text<ParseArrowArgs>,
                                       document_param_data<ParseArrowArgs>,
                                       document_param_encoding<ParseArrowArgs>};

PyObject* parse_arrow_body(PyObject*, ParseArrowArgs& a) {
  PyObject* early = nullptr;
  LineNumberLists lines;
  std::optional<text::ParsedFile> file = parse_making_line_numbers(load::kParseArrow, a, lines, &early);
  if (!file) return early;
  Ref result = Ref::steal(parsed_metadata_dict(*file, MetadataRows::LineNumbers, &lines));
  if (!result) return nullptr;
  Ref handle = Ref::steal(new_reading(std::move(*file)));
  if (!handle || !set_item(result.get(), "_handle", std::move(handle))) return nullptr;
  return result.release();
}

// ---- parse_primitives ----------------------------------------------------------

struct ParsePrimitivesArgs : load::DocumentArgs {};

constexpr Param kParsePrimitivesParams[] = {
    document_param_path<ParsePrimitivesArgs>, document_param_text<ParsePrimitivesArgs>,
    document_param_data<ParsePrimitivesArgs>, document_param_encoding<ParsePrimitivesArgs>};

PyObject* parse_primitives_body(PyObject*, ParsePrimitivesArgs& a) {
  PyObject* early = nullptr;
  std::optional<text::ParsedFile> file = parse_for_call(load::kParsePrimitives, a, LockWhileLoading::Keep, &early);
  if (!file) return early;
  // A group written in blocks: each block's rows by heading name, as table_for reads them.
  if (auto read = text::read_blocks_by_heading_name(*file); !read)
    return failure_dict(CallFailure{FailureKind::NotAgs4, text::unreadable_block_text(read.error())});
  return parsed_metadata_dict(*file, MetadataRows::Cells);
}

// ---- parse_compat_arrow ------------------------------------------------------------
//
// One all-text Arrow table per group in the compat layer's line shape (a
// HEADING column carrying UNIT, TYPE, DATA, then one column per heading), with
// the GROUP rows and ragged DATA rows the Python side checks.

// `only_groups`: the codes of the groups that get a table.
struct GroupCodes {
  std::set<std::string, std::less<>> value;
};

}  // namespace

// A sequence (not a str) of str.
template <>
struct ArgConverter<GroupCodes> {
  static bool convert(PyObject* value, GroupCodes& out) {
    if (PyUnicode_Check(value)) {
      raise_wrong_type(value, "Sequence");
      return false;
    }
    std::vector<std::string> codes;
    if (!ArgConverter<std::vector<std::string>>::convert(value, codes)) return false;
    out.value = {std::make_move_iterator(codes.begin()), std::make_move_iterator(codes.end())};
    return true;
  }
};

namespace {

struct ParseCompatArrowArgs : load::DocumentArgs {
  std::optional<GroupCodes> only_groups;
};

constexpr Param kParseCompatArrowParams[] = {
    document_param_path<ParseCompatArrowArgs>, document_param_text<ParseCompatArrowArgs>,
    document_param_data<ParseCompatArrowArgs>, document_param_encoding<ParseCompatArrowArgs>,
    param<&ParseCompatArrowArgs::only_groups>("only_groups")};

PyObject* raise_compat_failure(const std::string& code, const std::string& error) {
  std::string message = "compat arrow for ";
  message.append(code).append(": ").append(error);
  return raise_runtime_error(message);
}

// A group's table as made from the parse: its fields and its batch, or why
// the batch cannot be made.
struct CompatBatch {
  std::vector<arrow::Field> fields;
  Expected<arrow::Batch, std::string> batch;
};

// The group's table: HEADING, c0, c1, ... all non-nullable Utf8; rows UNIT,
// TYPE, then one per DATA row, cut or padded with "" to the heading count.
// Cell text goes straight from the parsed text into the value buffers.
CompatBatch compat_batch(const text::ParsedGroup& group) {
  const std::size_t width = group.headings.size();
  const std::size_t rows = 2 + group.rows.size();
  const std::string& text = *group.text;
  std::vector<arrow::Field> fields;
  fields.reserve(width + 1);
  fields.push_back({"HEADING", arrow::ColumnType::Utf8, false});
  for (std::size_t i = 0; i < width; ++i) fields.push_back({std::string("c").append(std::to_string(i)), arrow::ColumnType::Utf8, false});
  auto failed = [&](std::string error) { return CompatBatch{std::move(fields), unexpected(std::move(error))}; };

  std::vector<arrow::Column> columns;
  columns.reserve(width + 1);
  {
    arrow::Utf8Builder tags(rows, rows * 4);
    tags.append("UNIT");
    tags.append("TYPE");
    for (std::size_t r = 0; r < group.rows.size(); ++r) tags.append("DATA");
    auto column = tags.finish();
    if (!column) return failed(std::move(column).error());
    columns.push_back(std::move(column).value());
  }
  for (std::size_t i = 0; i < width; ++i) {
    arrow::Utf8Builder cells(rows, rows * 8);
    cells.append(i < group.units.size() ? std::string_view(group.units[i]) : std::string_view());
    cells.append(i < group.types.size() ? std::string_view(group.types[i]) : std::string_view());
    for (const text::DataRow& row : group.rows)
      cells.append(i < row.cell_count ? text::span_text(text, group.cells[row.first_cell + i]) : std::string_view());
    auto column = cells.finish();
    if (!column) return failed(std::move(column).error());
    columns.push_back(std::move(column).value());
  }
  auto batch = arrow::make_batch(fields, std::move(columns));
  return CompatBatch{std::move(fields), std::move(batch)};
}

// Cells from which a group's table contents are made without the lock.
constexpr std::size_t kCellsWithoutLock = 4096;

// The group dict of `group` as read (`written`: as the parse holds it, its
// rows ragged by the HEADING row of their own block); nullptr with an
// exception when its table cannot be made.
PyObject* group_dict(const text::ParsedGroup& group, const text::ParsedGroup& written, const GroupEntries& entries,
                     CompatBatch* table) {
  Ref dict = new_dict();
  if (!set_item(dict.get(), "headings", str_list(group.headings)) || !entries.lines(dict.get(), group) ||
      !entries.line_numbers(dict.get(), group))
    return nullptr;
  Ref ragged = new_list(0);
  for (std::uint32_t r = 0; r < written.rows.size(); ++r) {
    const text::DataRow& row = written.rows[r];
    if (row.cell_count != text::row_block_headings(written, r).size() &&
        PyList_Append(ragged.get(), new_tuple(new_uint(row.line), new_uint(row.cell_count)).get()) < 0)
      fault_from_python("ragged");
  }
  if (!set_item(dict.get(), "ragged", std::move(ragged))) return nullptr;
  if (table) {
    if (!table->batch) return raise_compat_failure(group.code, table->batch.error());
    Ref object = Ref::steal(table_from_batch(std::move(table->fields), std::move(table->batch).value()));
    if (!object || !set_item(dict.get(), "table", std::move(object))) return nullptr;
  }
  return dict.release();
}

// The ("code", line) tuple of every GROUP row. The first row of each code
// takes its str from `order` (the "group_order" list): first rows come in
// that order. Empty with an exception set when `order` has been changed.
Ref group_records(const text::ParsedFile& file, PyObject* order, LongBuild& build) {
  Ref records = filled_list(file.group_records.size());
  std::size_t next_new = 0;
  for (std::size_t i = 0; i < file.group_records.size(); ++i) {
    const text::GroupOccurrence& occurrence = file.group_records[i];
    Ref code;
    if (next_new < file.group_order.size() && occurrence.code == file.group_order[next_new])
      code = Ref::borrow(PyList_GetItem(order, Py_ssize_t(next_new++)));  // checked: see for_each_group
    else
      code = new_str(occurrence.code);
    if (!code) return Ref();
    list_set(records.get(), i, new_tuple(std::move(code), new_uint(occurrence.line)));
    build.step();
  }
  return records;
}

PyObject* parse_compat_arrow_body(PyObject*, ParseCompatArrowArgs& a) {
  PyObject* early = nullptr;
  std::optional<text::ParsedFile> parsed = parse_for_call(load::kParseCompatArrow, a, LockWhileLoading::Release, &early);
  if (!parsed) return early;
  const text::ParsedFile& file = *parsed;

  // Named members, not a structured binding: the lambdas below capture them (clang 14).
  const FoundGroups found = find_groups(file);
  const auto& in_order = found.in_order;
  const auto& tran_ags = found.tran_ags;
  // A group written in blocks: each block's rows by heading name, as table_for
  // reads them, or the call's refusal before anything is built.
  std::vector<std::optional<text::ParsedGroup>> by_name(in_order.size());
  if (text::has_repeated_group(file)) {
    std::optional<CallFailure> refused;
    engine_phase([&] {
      for (std::size_t i = 0; i < in_order.size() && !refused; ++i) {
        if (in_order[i]->blocks.empty()) continue;
        auto read = text::rows_by_heading_name(*in_order[i]);
        if (read)
          by_name[i] = std::move(*read);
        else
          refused = CallFailure{FailureKind::NotAgs4, text::unreadable_block_text(read.error())};
      }
    });
    if (refused) return failure_dict(*refused);
  }

  LongBuild build;
  Ref order = str_list(file.group_order, build);
  Ref result = parse_result_head(order.get(), tran_ags);
  if (!result) return nullptr;
  Ref records = group_records(file, order.get(), build);
  if (!records || !set_item(result.get(), "group_records", std::move(records))) return nullptr;

  GroupEntries entries;
  Ref groups = new_dict();
  std::size_t visited = 0;
  const auto visit = [&](const text::ParsedGroup& written, PyObject* code) {
    const std::optional<text::ParsedGroup>& read = by_name[visited++];
    const text::ParsedGroup& group = read ? *read : written;
    // An empty selection selects every group, as no selection does.
    std::optional<CompatBatch> table;
    if (!a.only_groups || a.only_groups->value.empty() || a.only_groups->value.count(group.code) != 0) {
      // A large group's table contents are made without the lock; a small
      // one's take less than letting go of the lock would.
      if (group.cells.size() >= kCellsWithoutLock)
        build.without_lock([&] { table = compat_batch(group); });
      else
        table = compat_batch(group);
    }
    Ref dict = Ref::steal(group_dict(group, written, entries, table ? &*table : nullptr));
    if (!dict || !set_item(groups.get(), code, dict.get())) return false;
    build.step();
    return true;
  };
  const bool whole = for_each_group(file, in_order, order.get(), visit);
  if (!whole || !set_item(result.get(), "groups", std::move(groups))) return nullptr;
  build.without_lock([&] {  // the tables hold their own copies of the cells
    parsed.reset();
    by_name.clear();
  });
  return result.release();
}

// ---- read_groups_raw -------------------------------------------------------------

struct ReadGroupsRawArgs : text::ReadOptions {
  Path path;
};

using RawParams = ParamsOf<ReadGroupsRawArgs>;
constexpr Param kReadGroupsRawParams[] = {
    RawParams::param<&ReadGroupsRawArgs::path>("path", kRequired),
    RawParams::param<&ReadGroupsRawArgs::recover_duplicate_headings>("recover_duplicate_headings"),
    RawParams::param<&ReadGroupsRawArgs::excess_fields, TruncateExcessFields>("truncate_excess_fields")};

Ref raw_group_dict(const text::RawGroup& g) {
  Ref d = new_dict();
  Ref rows = new_list(g.parsed.rows.size());
  for (std::size_t r = 0; r < g.parsed.rows.size(); ++r) {
    Ref row = new_list(g.headings.size());
    for (std::size_t c = 0; c < g.headings.size(); ++c)
      list_set(row.get(), c, new_str(text::raw_cell(g, r, c).value_or(std::string_view())));
    list_set(rows.get(), r, std::move(row));
  }
  if (!set_item(d.get(), "headings", str_list(g.headings)) || !set_item(d.get(), "rows", std::move(rows)))
    return Ref();
  return d;
}

PyObject* read_groups_raw_body(PyObject*, ReadGroupsRawArgs& a) {
  // A FIFO or a slow disk must not stop every other thread.
  auto bytes = without_lock([&] { return text::read_raw_source(a.path.value); });
  if (!bytes) return raise_error(bytes.error());
  auto read = text::read_groups_raw_from_bytes(*bytes, a);
  if (!read) return raise_error(read.error());

  Ref result = new_dict();
  if (!set_item(result.get(), "order", str_list(read->order))) return nullptr;
  Ref groups = new_dict();
  for (const std::string& code : read->order) {
    Ref group = raw_group_dict(read->groups.at(code));
    if (!group || !set_item(groups.get(), new_str(code).get(), group.get())) return nullptr;
  }
  if (!set_item(result.get(), "groups", std::move(groups))) return nullptr;
  return result.release();
}

// ---- render_read_csv / render_read_json ---------------------------------------------

// The rows of one group: a sequence (not a str) of sequences of str.
struct Rows {
  std::vector<std::vector<std::string>> value;
};

}  // namespace

template <>
struct ArgConverter<Rows> {
  static bool convert(PyObject* value, Rows& out) {
    out.value.clear();
    return detail::for_each_item(value, "rows",
                                 [&](PyObject* row, std::size_t reserve) {
                                   if (out.value.empty()) out.value.reserve(reserve);
                                   return ArgConverter<std::vector<std::string>>::convert(row, out.value.emplace_back());
                                 });
  }
};

namespace {

struct RenderArgs {
  std::vector<std::string> headings;
  Rows rows;
};

constexpr Param kRenderParams[] = {param<&RenderArgs::headings>("headings", kRequired),
                                   param<&RenderArgs::rows>("rows", kRequired)};

PyObject* render_read_csv_body(PyObject*, RenderArgs& a) {
  return new_str(text::render_rows_csv(a.headings, a.rows.value)).release();
}

PyObject* render_read_json_body(PyObject*, RenderArgs& a) {
  return new_str(text::render_rows_json(a.headings, a.rows.value)).release();
}

}  // namespace

constinit const CallableSpec kParseArrow = function<ParseArrowArgs, parse_arrow_body>(
    "parse_arrow", kParseArrowParams,
    "Parse an AGS4 document without the interpreter lock. Returns per-group metadata and\n"
    "line numbers and a Reading under \"_handle\" that builds typed Arrow tables per group\n"
    "on demand; or the failure dict.");

constinit const CallableSpec kParsePrimitives = function<ParsePrimitivesArgs, parse_primitives_body>(
    "parse_primitives", kParsePrimitivesParams,
    "Parse an AGS4 document (the first of path, text, data given) into plain Python values:\n"
    "per group its lines, headings, units, types and every DATA row as strings; or the\n"
    "failure dict.");

constinit const CallableSpec kParseCompatArrow = function<ParseCompatArrowArgs, parse_compat_arrow_body>(
    "parse_compat_arrow", kParseCompatArrowParams,
    "Parse an AGS4 document into one all-text Arrow table per group in the compat layer's\n"
    "shape: a HEADING column carrying UNIT, TYPE and DATA, then columns c0, c1, ... by heading\n"
    "position. Also lists every GROUP row and, per group, the DATA rows whose field count\n"
    "differs from the heading count. only_groups limits which groups get a table. Read and\n"
    "parse failures come back as the failure dict.");

constinit const CallableSpec kReadGroupsRaw = function<ReadGroupsRawArgs, read_groups_raw_body>(
    "read_groups_raw", kReadGroupsRawParams,
    "Read every group of an AGS4 file strictly as trimmed strings, rows padded to the\n"
    "headings. Raises ValueError for unreadable or malformed input.");

constinit const CallableSpec kRenderReadJson = function<RenderArgs, render_read_json_body>(
    "render_read_json", kRenderParams, "One group's rows as the JSON text of `qdl read --json`.");

constinit const CallableSpec kRenderReadCsv = function<RenderArgs, render_read_csv_body>(
    "render_read_csv", kRenderParams, "One group's rows as the CSV text of `qdl read --csv`.");

}  // namespace qdl::py
