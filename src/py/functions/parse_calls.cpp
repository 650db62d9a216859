// parse_arrow, which hands a parsed document to Python as a Reading with
// per-group metadata, without the interpreter lock; parse_primitives,
// read_groups_raw, render_read_csv and render_read_json: the functions that
// hand a document's cells to Python as strings, and the two renderings of one
// group, which hold the interpreter lock, except while a file is read.
#include <optional>
#include <vector>

#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/document_input.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "py/reading.hpp"
#include "text/blocks.hpp"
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
  std::optional<text::ParsedFile> file = parse_for_call(load::kParseArrow, a, LockWhileLoading::Release, &early);
  if (!file) return early;
  Ref result = Ref::steal(parsed_metadata_dict(*file, MetadataRows::LineNumbers));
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

constinit const CallableSpec kReadGroupsRaw = function<ReadGroupsRawArgs, read_groups_raw_body>(
    "read_groups_raw", kReadGroupsRawParams,
    "Read every group of an AGS4 file strictly as trimmed strings, rows padded to the\n"
    "headings. Raises ValueError for unreadable or malformed input.");

constinit const CallableSpec kRenderReadJson = function<RenderArgs, render_read_json_body>(
    "render_read_json", kRenderParams, "One group's rows as the JSON text of `qdl read --json`.");

constinit const CallableSpec kRenderReadCsv = function<RenderArgs, render_read_csv_body>(
    "render_read_csv", kRenderParams, "One group's rows as the CSV text of `qdl read --csv`.");

}  // namespace qdl::py
