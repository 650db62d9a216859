// Composing the document: observing and writing each group, pruning the held
// DICT groups, synthesising TRAN, UNIT, TYPE and ABBR from what the written
// groups use, and finishing the builder into the ParsedFile of the output.
#include <unordered_set>

#include "common/ascii.hpp"
#include "emit/state.hpp"
#include "unicode/unicode.hpp"
#include "validate/validate.hpp"

namespace qdl::emit::detail {
namespace {

std::string_view trimmed(std::string_view s) { return unicode::trim(s); }

// The cells of one column, each distinct text once, in first-seen order (a
// large column repeats few values: the ordered sets see each once).
template <class Visit>
void distinct_cells(const GroupMatrix& g, std::size_t column, Visit&& visit) {
  // The set holds views into the matrix, so the rows must stay unchanged while the visits run.
  // Texts are compared untrimmed: "m" and "m " are visited separately.
  std::unordered_set<std::string_view> seen;
  for (std::size_t r = 0; r < g.rows.size(); ++r) {
    // Rows may be ragged; one too short to reach this column contributes nothing.
    if (column >= g.rows.width(r)) continue;
    const std::string_view cell = g.rows.cell(r, column);
    if (seen.insert(cell).second) visit(cell);
  }
}

// Gathers what the synthesised groups are later built from. Units and types are trimmed before
// they are stored, so padding makes no second entry, and the literal words UNIT and TYPE are not
// counted as a unit or a type.
void observe(Observations& obs, const GroupMatrix& g) {
  obs.codes.insert(g.code);
  for (const std::string& unit : g.units) {
    const std::string_view u = trimmed(unit);
    if (!u.empty() && u != "UNIT") obs.units.emplace(u);
  }
  for (std::size_t c = 0; c < g.types.size(); ++c) {
    const std::string_view t = trimmed(g.types[c]);
    if (!t.empty() && t != "TYPE") obs.types.emplace(t);
    if (t == "PU") {
      // The values of a PU column are units.
      distinct_cells(g, c, [&](std::string_view cell) {
        const std::string_view u = trimmed(cell);
        if (!u.empty()) obs.units.emplace(u);
      });
    } else if (t == "PA" && c < g.headings.size()) {
      distinct_cells(g, c, [&](std::string_view cell) {
        // The cell is stored whole under its heading, because the concatenator may come from a
        // TRAN group observed later. Splitting and trimming wait for synthesised_abbr, which also
        // drops cells holding nothing but blanks.
        if (!cell.empty()) obs.pa_codes.emplace(g.headings[c], std::string(cell));
      });
    }
  }
  // The first TRAN group whose first row has a non-blank TRAN_RCON settles the concatenator; later
  // ones are ignored.
  if (!obs.concatenator && g.code == "TRAN") {
    if (auto col = first_heading(g, "TRAN_RCON"); col && !g.rows.empty() && *col < g.rows.width(0)) {
      const std::string_view rcon = trimmed(g.rows.cell(0, *col));
      if (!rcon.empty()) obs.concatenator = std::string(rcon);
    }
  }
}

// The text before the first underscore: LOCA_ID gives LOCA. Without an underscore find returns
// npos and the whole heading comes back.
std::string_view heading_family(std::string_view heading) { return heading.substr(0, heading.find('_')); }

// Decides whether one DICT row is still needed: definitions the standard dictionary already has
// go, and so do those nothing written uses. The tests read groups_present and headings_present, so
// these must be complete before the first call.
bool retain_dict_row(const EmitState& state, const GroupMatrix& g, std::size_t row, std::size_t grp_col,
                     std::optional<std::size_t> type_col, std::optional<std::size_t> hdng_col) {
  const auto cell = [&](std::optional<std::size_t> col) -> std::optional<std::string_view> {
    if (!col || *col >= g.rows.width(row)) return std::nullopt;
    return trimmed(g.rows.cell(row, *col));
  };
  const auto group = cell(grp_col);
  // A row naming no group cannot be matched against anything and is kept.
  if (!group || group->empty()) return true;
  if (const auto type = cell(type_col); type && equal_ignoring_ascii_case(*type, "group")) {
    if (dict::lookup_group(state.view, *group)) return false;
    if (state.groups_present.count(*group)) return true;
    // A group that was not written still needs its definition when some written heading carries
    // its prefix: a row defining ABCD stays if another group has a column ABCD_REF.
    for (const auto& [code, heading] : state.headings_present)
      if (heading_family(heading) == *group) return true;
    return false;
  }
  if (const auto heading = cell(hdng_col); heading && !heading->empty()) {
    if (dict::lookup_heading(state.view, *group, *heading)) return false;
    if (state.headings_present.count(std::pair<std::string, std::string>(*group, *heading))) return true;
    // Past this point use by any group is enough, but only for a heading defined under its own
    // prefix. With ABCD_REF written in EFGH alone, a row for group ABCD stays, while a row for
    // group JKLM goes.
    if (heading_family(*heading) != *group) return false;
    for (const auto& [code, used] : state.headings_present)
      if (used == *heading) return true;
    return false;
  }
  // Neither a group row nor one with a heading, so there is nothing to judge it by.
  return true;
}

GroupMatrix synthesised_abbr(const EmitState& state, const Observations& obs) {
  const std::string_view concatenator = obs.concatenator ? std::string_view(*obs.concatenator) : "+";
  // Ordered and free of duplicates: cells "A+B" and "B" under one heading give two rows, A then B.
  std::set<std::pair<std::string, std::string>, std::less<>> pairs;
  for (const auto& [heading, cell] : obs.pa_codes) {
    std::string_view rest = cell;
    // With "+", the cell "A + B+" yields A, B and an empty last piece, which is skipped. The loop
    // advances because observe never stores an empty concatenator; an empty one would match at 0
    // forever.
    for (;;) {
      const std::size_t at = rest.find(concatenator);
      const std::string_view piece = trimmed(rest.substr(0, at));
      if (!piece.empty()) pairs.emplace(heading, std::string(piece));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + concatenator.size());
    }
  }
  GroupMatrix g;
  g.code = "ABBR";
  g.headings = {"ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"};
  g.units.assign(3, "");
  g.types.assign(3, "X");
  for (const auto& [heading, code] : pairs) {
    const auto desc = dict::lookup_abbreviation(state.view, heading, code);
    // A code the dictionary does not describe serves as its own description.
    const std::string_view row[] = {heading, code, desc ? *desc : std::string_view(code)};
    g.rows.add_row(row);
  }
  return g;
}

// A refused finish as the validation side names it, inside Reparse.
EmitError refused_finish(const text::ParseError& error) {
  return EmitError::reparse(validate::validator_error_message(validate::validator_error_from_parse(error)));
}

}  // namespace

// Each optional is engaged only when its option asks for it, and the code that follows tests the
// optional instead of the option.
EmitState::EmitState(const EmitOptions& opts) : options(opts), view(dict::DictionaryView::standard(opts.edition)) {
  if (options.dict_rows == dict::DictRows::Prune) held_dict.emplace();
  if (options.row_order == dict::RowOrder::Key) captured_dict.emplace();
  if (options.synthesise_metadata) observations.emplace();
}

void observe_group(EmitState& state, const GroupMatrix& group) {
  if (state.observations) observe(*state.observations, group);
}

// Tells whether observing this group would read its cells and not just its code, units and types.
// The conditions mirror those in observe and must change with them.
bool observes_cells(const EmitState& state, const GroupMatrix& group) {
  if (!state.observations) return false;
  if (!state.observations->concatenator && group.code == "TRAN") return true;
  for (const std::string& type : group.types)
    if (const std::string_view t = trimmed(type); t == "PU" || t == "PA") return true;
  return false;
}

Expected<Ok, EmitError> observe_and_write_group(EmitState& state, const GroupMatrix& group) {
  observe_group(state, group);
  return write::write_document(state.builder, group);
}

// Returns the group with its needed rows, or nullopt when it should not be written at all. Without
// a DICT_GRP heading no row can be judged, so the group passes through whole.
std::optional<GroupMatrix> prune_dict_group(const EmitState& state, GroupMatrix g) {
  const auto grp_col = first_heading(g, "DICT_GRP");
  if (!grp_col) return g;
  const auto type_col = first_heading(g, "DICT_TYPE");
  const auto hdng_col = first_heading(g, "DICT_HDNG");
  std::vector<std::size_t> kept;
  for (std::size_t r = 0; r < g.rows.size(); ++r)
    if (retain_dict_row(state, g, r, *grp_col, type_col, hdng_col)) kept.push_back(r);
  if (!kept.empty()) {
    if (kept.size() != g.rows.size()) g.rows = g.rows.select_rows(kept);
    return g;
  }
  // Nothing retained: the group stays whole when some written heading needs a
  // definition the standard dictionary lacks, and goes otherwise.
  for (const auto& [code, heading] : state.headings_present)
    if (code != "DICT" && !dict::lookup_heading(state.view, code, heading)) return g;
  return std::nullopt;
}

// Each item fills both columns, as code and as description; the set makes the rows sorted and
// unique.
GroupMatrix code_list_group(std::string code, std::string h1, std::string h2,
                            const std::set<std::string, std::less<>>& items) {
  GroupMatrix g;
  g.code = std::move(code);
  g.headings = {std::move(h1), std::move(h2)};
  g.units.assign(2, "");
  g.types.assign(2, "X");
  for (const std::string& item : items) {
    const std::string_view row[] = {item, item};
    g.rows.add_row(row);
  }
  return g;
}

// Call once, after all input groups have been handled: it empties the held groups, the
// observations and the builder. Held DICT groups are written first so that their units, types and
// codes are observed before synthesis starts.
Expected<text::BuiltFile, EmitError> compose_document(EmitState& state) {
  if (state.held_dict) {
    std::vector<GroupMatrix> held = std::move(*state.held_dict);
    state.held_dict->clear();
    for (GroupMatrix& g : held) {
      if (auto kept = prune_dict_group(state, std::move(g)))
        QDL_TRY_OK(observe_and_write_group(state, *kept));
    }
  }
  if (state.observations) {
    Observations obs = std::move(*state.observations);
    state.observations.reset();
    std::vector<GroupMatrix> made;
    // An input TRAN takes precedence over the one in the options. This step comes before UNIT and
    // TYPE so that their lists include what the new group uses.
    if (state.options.tran && !obs.codes.count("TRAN")) {
      made.push_back(tran_group(*state.options.tran, state.options.edition));
      // Its units and types count as used (the TRAN group itself is not observed).
      for (const std::string& u : made.back().units)
        if (!trimmed(u).empty()) obs.units.emplace(trimmed(u));
      for (const std::string& t : made.back().types)
        if (!trimmed(t).empty()) obs.types.emplace(trimmed(t));
    }
    if (!obs.codes.count("UNIT") && !obs.units.empty())
      made.push_back(code_list_group("UNIT", "UNIT_UNIT", "UNIT_DESC", obs.units));
    if (!obs.codes.count("TYPE")) {
      obs.types.emplace("X");  // the type of every synthesised column
      made.push_back(code_list_group("TYPE", "TYPE_TYPE", "TYPE_DESC", obs.types));
    }
    if (!obs.codes.count("ABBR") && !obs.pa_codes.empty()) {
      GroupMatrix abbr = synthesised_abbr(state, obs);
      // Cells made only of blanks and concatenators, such as "+", leave no codes, and then no ABBR
      // group is written.
      if (!abbr.rows.empty()) made.push_back(std::move(abbr));
    }
    for (GroupMatrix& g : made) {
      order_columns(g, state.view);
      QDL_TRY_OK(write::write_document(state.builder, g));
    }
  }
  auto built = text::finish_built_file(std::move(state.builder));
  if (!built) return unexpected(refused_finish(built.error()));
  return std::move(*built);
}

}  // namespace qdl::emit::detail
