// The state of one emit and the steps that share it: each group passes
// order_rows (columns, rows, DICT holding, observation, writing) in input
// order; compose_document then writes the held DICT groups and the
// synthesised metadata groups and finishes the builder. Internal to the emit
// engine.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dict/file_dict.hpp"
#include "emit/emit.hpp"
#include "text/builder.hpp"
#include "text/model.hpp"
#include "validate/validate.hpp"

namespace qdl::emit::detail {

// One DATA row of a DICT group: DICT_TYPE, DICT_GRP, DICT_HDNG, DICT_STAT,
// DICT_DTYP, DICT_UNIT, DICT_PGRP, DICT_DESC, each trimmed ("" when the column
// or the cell is missing).
using DictRowRecord = std::array<std::string, 8>;

// What synthesis observes while the groups are written; every set ordered
// by bytes.
struct Observations {
  std::optional<std::string> concatenator;  // the first TRAN_RCON of an input TRAN group
  std::set<std::string, std::less<>> codes;
  std::set<std::string, std::less<>> units;
  std::set<std::string, std::less<>> types;
  std::set<std::pair<std::string, std::string>, std::less<>> pa_codes;  // (heading, cell as it stands)
};

struct EmitState {
  EmitOptions options;
  dict::DictionaryView view;  // the options' edition, no custom dictionary
  text::ParsedFileBuilder builder;

  // DictRows::Prune: the DICT groups held back, the codes and the
  // (code, heading) pairs of every other group written.
  std::optional<std::vector<GroupMatrix>> held_dict;
  std::set<std::string, std::less<>> groups_present;
  std::set<std::pair<std::string, std::string>, std::less<>> headings_present;

  // RowOrder::Key: the DICT rows seen, and whether the driver captured the
  // input's DICT groups before the first group was ordered.
  std::optional<std::vector<DictRowRecord>> captured_dict;
  bool dict_captured_up_front = false;
  // What those rows define, read once for every group sorted, and how many
  // rows it was read from (read again once more are captured).
  std::optional<dict::FileDict> captured_definitions;
  std::size_t captured_definitions_rows = 0;

  // Synthesis on: what the written groups use.
  std::optional<Observations> observations;

  // The rows of the group written last, kept for their buffers: the next
  // group is ingested into them instead of into fresh memory.
  write::DataRows spare_rows;
  // The runs a large group's DATA lines were written in on other threads,
  // kept for their buffers likewise.
  std::vector<write::DataLineRun> spare_runs;

  // What the writing guarantees about the text, for the judge: the
  // fixed-point forms of the columns of groups written straight from their
  // tables (the lines are always well formed).
  validate::WriterGuarantees guarantees;

  explicit EmitState(const EmitOptions& opts);
  // Gives the runs back to be kept for the next emit.
  ~EmitState();
  EmitState(const EmitState&) = delete;
  EmitState& operator=(const EmitState&) = delete;
};

// The buffers an emit starts from (kept_buffers.cpp): the text and the runs
// of an emit before this one, or empty ones when none were kept or another
// emit holds them. The text comes back through the builder's text_return
// once its last holder lets it go, the runs when the emit's state goes.
struct KeptBuffers {
  std::string text;  // empty, with its capacity
  std::vector<write::DataLineRun> runs;
};
[[nodiscard]] KeptBuffers take_kept_buffers();
// Kept when larger than what is kept already (the text by its capacity, the
// runs by their count) and within kMostKeptBetweenCalls with the other:
// the text first, then as many runs as fit beside it. Freed otherwise.
void keep_text(std::string&& text) noexcept;
void keep_runs(std::vector<write::DataLineRun>&& runs) noexcept;

// The index of the first heading equal to `name`.
inline std::optional<std::size_t> first_heading(const GroupMatrix& g, std::string_view name) {
  for (std::size_t i = 0; i < g.headings.size(); ++i)
    if (g.headings[i] == name) return i;
  return std::nullopt;
}

// Appends one record per DATA row of a DICT group.
void capture_dict_rows(std::vector<DictRowRecord>& records, const GroupMatrix& dict_group);

// Records a group written (not held) for DICT pruning: its code and its
// (code, heading) pairs. Nothing without pruning.
void note_written_group(EmitState& state, const GroupMatrix& group);

// Columns, rows (with RowOrder::Key), DICT holding (with DictRows::Prune),
// then observe_and_write_group. Consumes the group.
[[nodiscard]] Expected<Ok, EmitError> order_rows(EmitState& state, GroupMatrix group);

// Records what the group uses (with synthesis on) and writes it.
[[nodiscard]] Expected<Ok, EmitError> observe_and_write_group(EmitState& state, const GroupMatrix& group);

// Records what the group uses (with synthesis on).
void observe_group(EmitState& state, const GroupMatrix& group);
// Whether observing the group reads its cells (a PU or PA column, or the
// TRAN_RCON of a TRAN group while no concatenator is known); false without
// synthesis.
[[nodiscard]] bool observes_cells(const EmitState& state, const GroupMatrix& group);

// One table's group, ordered and written: straight from its columns into the
// document when nothing needs its rows as text first (no key order, not a
// DICT group held back, no cells observed), else ingested and passed to
// order_rows.
[[nodiscard]] Expected<Ok, EmitError> emit_arrow_table(EmitState& state, const ArrowGroupInput& input);

// A held DICT group with only the rows that define non-standard groups or
// headings the document uses; none when it is to be left out.
[[nodiscard]] std::optional<GroupMatrix> prune_dict_group(const EmitState& state, GroupMatrix group);

// Headings h1, h2, empty units, types X, one row per element (both cells).
[[nodiscard]] GroupMatrix code_list_group(std::string code, std::string h1, std::string h2,
                                          const std::set<std::string, std::less<>>& items);

// Writes the held DICT groups and the synthesised groups, then finishes the
// builder into the ParsedFile of the written text (Reparse when it refuses).
[[nodiscard]] Expected<text::BuiltFile, EmitError> compose_document(EmitState& state);

}  // namespace qdl::emit::detail
