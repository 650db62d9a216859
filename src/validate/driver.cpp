// The validation driver: edition resolution, the dictionary view, the rule
// families in their fixed order, and the notes that compare a custom
// dictionary with the standard one.
#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <numeric>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fault.hpp"
#include "dict/file_dict.hpp"
#include "text/document.hpp"
#include "unicode/unicode.hpp"
#include "validate/rules/families.hpp"

namespace qdl::validate {

namespace {

struct RuleFamily {
  std::string_view name;
  FamilyCheck check;
  // For a family that reads every DATA row: its plan, for the shared walk.
  RowWorkMaker plan = nullptr;
  // For the family that holds the relational key checks: those checks alone
  // (their plan), and the rest of the family (its check).
  RowWorkMaker keys = nullptr;
  FamilyCheck without_keys = nullptr;
  // A check that reads the document alone and files findings without looking
  // at any: on a large document it runs beside the shared walk, on a thread
  // of its own.
  bool beside_walk = false;
  // For a family that reads every record or DATA row: the family again on a
  // document changed in some cells (validate_edited), reading only what they
  // may change. With `keys`, the whole family's; the run without the key
  // checks runs `without_keys` whole instead. Every other family runs whole.
  FamilyRecheck again = nullptr;
};

// Run order is part of the output order within a label.
constexpr RuleFamily kFamilies[] = {
    {"line_format", check_line_format, nullptr, nullptr, nullptr, true, recheck_line_format},
    {"structure", check_structure},
    {"naming", check_naming},
    {"dictionary", check_dictionary},
    {"typed_values", check_typed_values, plan_typed_values, nullptr, nullptr, false, recheck_typed_values},
    {"declared_types", check_declared_types},
    {"relational", check_relational, plan_relational, plan_relational_keys, check_relational_links, false,
     recheck_relational},
    {"references", check_references},
    {"groups", check_groups},
};
constexpr std::size_t kFamilyCount = std::size(kFamilies);

// Which of the rule families a run covers: all of them, all but the
// relational key checks, those checks alone, or none.
enum class FamilyScope : std::uint8_t { All, WithoutKeys, KeysOnly, None };

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kLabelFyi = "FYI";
constexpr std::string_view kLabelDict = "DICT";
constexpr std::string_view kLabelDictFyi = "FYI (Related to DICT)";

// Headings introduced in 4.0.4, looked for in this order. A file that uses one
// of them without defining it in its own DICT was written against 4.0.4; a
// file whose DICT defines one (as a heading of its own) was written against
// 4.0.3, where the heading was not yet standard.
struct IntroducedHeading {
  std::string_view group, heading;
};
constexpr IntroducedHeading kHeadingsOf404[] = {
    {"GCHM", "GCHM_DLM"},  {"GCHM", "GCHM_RTXT"}, {"LOCA", "LOCA_NATD"}, {"LOCA", "LOCA_ORCO"},
    {"LOCA", "LOCA_ORID"}, {"LOCA", "LOCA_ORJO"}, {"RDEN", "RDEN_IDEN"}, {"SAMP", "SAMP_RECL"},
};

struct EditionEvidence {
  std::optional<std::string_view> of_404;  // the first heading used and not defined by the file's DICT
  std::optional<std::string_view> of_403;  // the first heading the file's DICT defines
};

EditionEvidence edition_evidence(const text::ParsedFile& parsed) {
  EditionEvidence found;
  const dict::FileDict file_dict = dict::file_dict_definitions(parsed);
  for (const IntroducedHeading& h : kHeadingsOf404) {
    const auto defs = dict::file_dict_group_headings(file_dict, h.group);
    if (std::any_of(defs.begin(), defs.end(), [&](const dict::FileHeadingDef& d) { return d.name == h.heading; })) {
      if (!found.of_403) found.of_403 = h.heading;
      continue;
    }
    const text::ParsedGroup* g = parsed.group(h.group);
    if (g && std::find(g->headings.begin(), g->headings.end(), h.heading) != g->headings.end()) {
      found.of_404 = h.heading;
      break;
    }
  }
  return found;
}

// Below this much text the checks that may run beside the row walk run
// after it, on the calling thread, and the families that read every row walk
// together there: threads would cost more than they save.
constexpr std::size_t kBesideWalkBytes = std::size_t{2} << 20;

// What one run does for each family, settled before anything runs: a plan
// for the shared row walk, or a check of its own (neither: nothing), and
// where each goes on a large document.
struct FamilyStep {
  std::unique_ptr<RowWork> work;  // walks the rows with the other families' work
  FamilyCheck check = nullptr;    // runs alone
  // The check runs beside the walk, on the helper thread, into findings of its own.
  std::optional<FindingsByRule> beside;
  // The work walks the rows on threads of its own (when they can be had),
  // one for each half of the groups.
  bool own_walker = false;
};
using RunPlan = std::array<FamilyStep, kFamilyCount>;

RunPlan plan_families(const RuleContext& cx, FamilyScope scope) {
  RunPlan plan;
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    const RuleFamily& f = kFamilies[i];
    RowWorkMaker make = nullptr;
    if (scope == FamilyScope::KeysOnly)
      make = f.keys;
    else if (scope == FamilyScope::WithoutKeys && f.keys)
      plan[i].check = f.without_keys;
    else if (f.plan)
      make = f.plan;
    else
      plan[i].check = f.check;
    if (make) plan[i].work = make(cx);
  }
  const bool large = cx.parsed.text && cx.parsed.text->size() >= kBesideWalkBytes;
  const auto walks = [](const FamilyStep& s) { return s.work != nullptr; };
  if (!large || !std::ranges::any_of(plan, walks)) return plan;
  // Every family that reads every row walks on threads of its own: a
  // family's work keeps its own state by group and only reads the document.
  for (FamilyStep& s : plan)
    if (s.work) s.own_walker = true;
  for (std::size_t i = 0; i < kFamilyCount; ++i)
    if (plan[i].check && kFamilies[i].beside_walk && plan[i].check == kFamilies[i].check) plan[i].beside.emplace();
  return plan;
}

// The positions of the groups in two halves of about as many rows each, a
// group whole in one of them (the largest first, each to the half with fewer
// rows so far), each half in group order.
std::array<std::vector<std::size_t>, 2> halves_by_rows(GroupList groups) {
  std::vector<std::size_t> largest_first(groups.size());
  std::iota(largest_first.begin(), largest_first.end(), std::size_t{0});
  std::ranges::stable_sort(largest_first, std::greater<>{},
                           [&](std::size_t position) { return groups[position]->rows.size(); });
  std::array<std::vector<std::size_t>, 2> halves;
  std::array<std::size_t, 2> rows{};
  for (const std::size_t position : largest_first) {
    const std::size_t half = rows[0] <= rows[1] ? 0 : 1;
    halves[half].push_back(position);
    rows[half] += groups[position]->rows.size();
  }
  for (std::vector<std::size_t>& half : halves) std::ranges::sort(half);
  return halves;
}

// Runs what goes on at once: the checks beside the walk on a helper thread,
// each own walker's halves of the groups on threads of their own (the last on
// the calling thread), the rest of the walk on the calling thread. A thread
// that cannot be had leaves its walks to the calling thread. Rethrows the
// first failure once every thread is joined.
void run_concurrent(const RuleContext& cx, RunPlan& plan) {
  std::exception_ptr beside_failure;
  const auto run_beside = [&]() noexcept {
    try {
      for (FamilyStep& s : plan)
        if (s.beside) s.check(cx, *s.beside);
    } catch (...) {
      beside_failure = std::current_exception();
    }
  };
  std::array<RowWork*, kFamilyCount> walking{};
  // One walk per own walker and half of the groups.
  struct Walk {
    RowWork* work;
    std::span<const std::size_t> positions;
    std::exception_ptr failure;
  };
  std::vector<Walk> walks;
  std::array<std::vector<std::size_t>, 2> halves;
  if (std::ranges::any_of(plan, &FamilyStep::own_walker)) halves = halves_by_rows(cx.groups);
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    if (!plan[i].own_walker) {
      walking[i] = plan[i].work.get();
      continue;
    }
    for (const std::vector<std::size_t>& half : halves)
      if (!half.empty()) walks.push_back({plan[i].work.get(), half, nullptr});
  }
  const auto walk = [&](Walk& w) noexcept {
    try {
      for (const std::size_t position : w.positions)
        detail::walk_group(cx.groups, position, std::initializer_list<RowWork*>{w.work});
    } catch (...) {
      w.failure = std::current_exception();
    }
  };
  {
    std::jthread helper;                // joined before the findings are filed, and on every way out
    std::vector<std::jthread> walkers;  // likewise
    if (std::ranges::any_of(plan, [](const FamilyStep& s) { return s.beside.has_value(); })) {
      try {
        helper = std::jthread(run_beside);
      } catch (const std::system_error&) {
        run_beside();  // no thread to be had
      }
    }
    std::size_t here = walks.empty() ? 0 : walks.size() - 1;  // the walks left to the calling thread
    for (std::size_t k = 0; k < here; ++k) {
      try {
        walkers.emplace_back(walk, std::ref(walks[k]));
      } catch (const std::system_error&) {
        here = k;  // no thread to be had: the rest walk here
        break;
      }
    }
    for (std::size_t k = here; k < walks.size(); ++k) walk(walks[k]);
    detail::walk_rows(cx.groups, walking);
  }
  if (beside_failure) std::rethrow_exception(beside_failure);
  for (const Walk& w : walks)
    if (w.failure) std::rethrow_exception(w.failure);
}

// Files every family's findings in run order: a walk's report, the findings
// of a check run beside the walk, or the check run now.
void file_findings(const RuleContext& cx, RunPlan& plan, FindingsByRule& findings) {
  for (FamilyStep& s : plan) {
    if (s.work) {
      s.work->report(findings);
    } else if (s.beside) {
      for (auto& [label, list] : *s.beside) {
        std::vector<Finding>& to = findings[label];
        to.insert(to.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
      }
    } else if (s.check) {
      s.check(cx, findings);
    }
  }
}

// The families again for a document changed in some cells only, in run
// order on the calling thread: those that read every record or row read
// again what the edits may change, the others run whole.
void recheck_families(const RuleContext& cx, FamilyScope scope, const Revision& revision, FindingsByRule& findings) {
  for (const RuleFamily& f : kFamilies) {
    if (scope == FamilyScope::WithoutKeys && f.keys)
      f.without_keys(cx, findings);
    else if (f.again)
      f.again(cx, revision, findings);
    else
      f.check(cx, findings);
  }
}

// run_rules on a document already cut to its first blocks, for the scope of
// the families asked for (All or WithoutKeys with a revision).
void run_families(const text::ParsedFile& parsed, const dict::DictionaryView& view, const ValidateOptions& options,
                  FindingsByRule& findings, FamilyScope scope = FamilyScope::All, const Revision* revision = nullptr,
                  const WriterGuarantees* guarantees = nullptr) {
  if (scope == FamilyScope::None) return;
  const RuleContext cx{parsed, view, options, guarantees};
  if (revision) {
    recheck_families(cx, scope, *revision, findings);
    return;
  }
  RunPlan plan = plan_families(cx, scope);
  run_concurrent(cx, plan);
  file_findings(cx, plan, findings);
}

void add_custom_dictionary_notes(const dict::EffectiveDictionary& custom, dict::DictVersion edition,
                                 const ValidateOptions& options, FindingsByRule& out) {
  const dict::DictionaryView standard = dict::DictionaryView::standard(edition);
  for (const auto& [code, group] : custom.groups) {
    std::optional<dict::GroupDef> std_group = dict::lookup_group(standard, code);
    if (!std_group || std_group->parent == group.parent || !options.include_warnings) continue;
    std::string desc = "custom dictionary re-parents standard group " + code + " from ";
    desc += std_group->parent;
    desc += " to " + group.parent + " — honoured, but it reshapes the standard tree.";
    add_finding(out, kLabelDict, std::nullopt, code, std::move(desc), {}, Severity::Warning);
  }
  for (const auto& [key, heading] : custom.headings) {
    std::size_t sep = key.find(dict::kUnitSeparator);
    if (sep == std::string::npos) continue;
    std::string_view group = std::string_view(key).substr(0, sep);
    std::string_view name = std::string_view(key).substr(sep + 1);
    std::optional<dict::HeadingDef> std_heading = dict::lookup_heading(standard, group, name);
    if (!std_heading) continue;
    std::string where = std::string(group) + "/" + std::string(name);
    bool demoted = std_heading->status.find("KEY") != std::string_view::npos &&
                   heading.status.find("KEY") == std::string::npos;
    if (demoted) {
      if (options.include_warnings)
        add_finding(out, kLabelDict, std::nullopt, std::string(group),
                    "custom dictionary demotes standard KEY heading " + where + " to status " + heading.status +
                        " — honoured, but it changes row identity.",
                    {}, Severity::Warning);
    } else if (std_heading->type != heading.type || std_heading->status != heading.status) {
      if (options.include_fyi) {
        std::string desc = "custom dictionary overrides standard heading " + where + " (";
        desc += std_heading->type;
        desc += '/';
        desc += std_heading->status;
        desc += " → " + heading.type + "/" + heading.status + ") — honoured.";
        add_finding(out, kLabelDictFyi, std::nullopt, std::string(group), std::move(desc), {}, Severity::Fyi);
      }
    }
  }
}

}  // namespace

Expected<dict::EditionChoice, ValidatorError> resolve_edition(std::optional<dict::DictVersion> forced,
                                                              std::optional<std::string_view> tran_ags) {
  auto choice = dict::resolve_edition(forced, tran_ags);
  if (!choice) return unexpected(ValidatorError::unsupported_edition(std::move(choice.error().found)));
  return *choice;
}

Expected<SettledEdition, ValidatorError> settle_edition(const text::ParsedFile& parsed,
                                                       std::optional<dict::DictVersion> forced) {
  const std::optional<std::string> tran_ags = text::read_tran_ags(parsed);
  QDL_TRY(choice, validate::resolve_edition(forced, tran_ags));
  SettledEdition out{choice, std::nullopt, std::nullopt};
  // 4.0.3 and 4.0.4 are told apart by the headings 4.0.4 made standard.
  const bool declared_403 = choice.edition == dict::DictVersion::V4_0_3 && choice.resolution != dict::Resolution::Forced;
  const bool guessed_404 = choice.edition == dict::DictVersion::V4_0_4 && choice.resolution == dict::Resolution::Guessed;
  if (declared_403 || guessed_404) {
    const EditionEvidence evidence = edition_evidence(parsed);
    if (declared_403 && evidence.of_404) {
      out.heading_404 = evidence.of_404;
      out.choice = dict::EditionChoice{dict::DictVersion::V4_0_4, dict::Resolution::Guessed};
    } else if (guessed_404 && !evidence.of_404 && evidence.of_403) {
      out.heading_403 = evidence.of_403;
      out.choice.edition = dict::DictVersion::V4_0_3;
    }
  }
  return out;
}

bool edition_may_carry_note(dict::EditionChoice choice) {
  // settle_edition changes only a 4.0.x edition, and always to a guessed 4.0.3 or 4.0.4.
  return choice.resolution == dict::Resolution::Guessed &&
         (choice.edition == dict::DictVersion::V4_0_3 || choice.edition == dict::DictVersion::V4_0_4);
}

std::optional<text::ParsedFile> first_blocks_only(const text::ParsedFile& parsed) {
  const bool repeats = std::any_of(parsed.groups.begin(), parsed.groups.end(),
                                   [](const auto& entry) { return !entry.second.blocks.empty(); });
  if (!repeats) return std::nullopt;
  std::optional<text::ParsedFile> cut(parsed);
  for (auto& [code, g] : cut->groups) {
    if (g.blocks.size() < 2) continue;
    const text::GroupBlock& first = g.blocks.front();
    g.headings = first.headings;
    g.units = first.units;
    g.types = first.types;
    g.heading_line = first.heading_line;
    g.unit_line = first.unit_line;
    g.type_line = first.type_line;
    const std::size_t kept = g.blocks[1].first_row;
    if (kept < g.rows.size()) g.cells.truncate(g.rows[kept].first_cell);
    g.rows.resize(kept);
    if (g.row_offsets.size() > kept) g.row_offsets.resize(kept);
  }
  return cut;
}

void run_rules(const text::ParsedFile& parsed, const dict::DictionaryView& view, const ValidateOptions& options,
               FindingsByRule& findings, const WriterGuarantees* guarantees) {
  const std::optional<text::ParsedFile> cut = first_blocks_only(parsed);
  run_families(cut ? *cut : parsed, view, options, findings, FamilyScope::All, nullptr, guarantees);
}

namespace {

// The validation of `scope` of the families; with a revision (a document
// not cut into blocks), from the validation of the document before, the
// same unless the edition it settles on differs from that one's.
Expected<ValidationOutcome, ValidatorError> validate_scoped(const text::ParsedFile& whole,
                                                            const ValidateOptions& options,
                                                            std::optional<std::string_view> files_source,
                                                            FamilyScope scope, const ValidationOutcome* prior = nullptr,
                                                            std::span<const EditedRow> edits = {}) {
  const std::optional<text::ParsedFile> cut = first_blocks_only(whole);
  const text::ParsedFile& parsed = cut ? *cut : whole;
  std::optional<Revision> revision;
  if (prior) revision.emplace(Revision{prior->findings, edits});
  const auto same_edition = [&](const ValidationOutcome& outcome) -> const Revision* {
    return revision && outcome.edition == prior->edition && outcome.resolution == prior->resolution ? &*revision
                                                                                                    : nullptr;
  };
  ValidationOutcome outcome;
  if (const dict::Overlay* overlay = options.custom_dict) {
    auto effective = dict::effective_dictionary(*overlay);
    if (!effective) return unexpected(ValidatorError::dict(overlay->name, dict::dict_load_error_message(effective.error())));
    outcome.edition = overlay->base_edition;
    outcome.resolution = overlay->base_resolution;
    if (options.check_files && !files_source) return unexpected(ValidatorError::check_files_needs_source());
    const dict::DictionaryView view{effective->edition, &*effective};
    run_families(parsed, view, options, outcome.findings, scope, same_edition(outcome));
    check_files_on_disk(parsed, files_source, outcome.findings);
    if (effective->extends && (options.include_warnings || options.include_fyi))
      add_custom_dictionary_notes(*effective, overlay->base_edition, options, outcome.findings);
    return outcome;
  }

  QDL_TRY(settled, settle_edition(parsed, options.dict_version));
  outcome.edition = settled.choice.edition;
  outcome.resolution = settled.choice.resolution;
  const std::optional<std::string_view> heading_404 = settled.heading_404, heading_403 = settled.heading_403;
  if (options.check_files && !files_source) return unexpected(ValidatorError::check_files_needs_source());
  const dict::DictionaryView view = dict::DictionaryView::standard(outcome.edition);
  run_families(parsed, view, options, outcome.findings, scope, same_edition(outcome));
  check_files_on_disk(parsed, files_source, outcome.findings);
  if (heading_404) {
    // Given whatever tiers were asked for.
    std::string desc = "TRAN_AGS declares 4.0.3 but the file uses ";
    desc += *heading_404;
    desc += ", a heading introduced in 4.0.4 — validated against 4.0.4. Set TRAN_AGS to 4.0.4 (or remove the "
            "heading) to make the file self-consistent.";
    add_finding(outcome.findings, kLabelFyi, std::nullopt, "TRAN", std::move(desc), {}, Severity::Fyi);
  }
  if (heading_403) {
    // Given whatever tiers were asked for, as the note above.
    const std::optional<std::string> tran_ags = text::read_tran_ags(parsed);
    std::string desc = "TRAN_AGS declares " + std::string(unicode::trim(tran_ags.value_or(""))) +
                       " and the file's DICT defines ";
    desc += *heading_403;
    desc += ", a heading standard only from 4.0.4 — validated against 4.0.3. Set TRAN_AGS to 4.0.3 to make the "
            "edition explicit.";
    add_finding(outcome.findings, kLabelFyi, std::nullopt, "TRAN", std::move(desc), {}, Severity::Fyi);
  }
  return outcome;
}

}  // namespace

Expected<ValidationOutcome, ValidatorError> validate_parsed(const text::ParsedFile& parsed,
                                                            const ValidateOptions& options,
                                                            std::optional<std::string_view> files_source) {
  return validate_scoped(parsed, options, files_source, FamilyScope::All);
}

Expected<ValidationOutcome, ValidatorError> validate_parsed_without_keys(
    const text::ParsedFile& parsed, const ValidateOptions& options, std::optional<std::string_view> files_source) {
  return validate_scoped(parsed, options, files_source, FamilyScope::WithoutKeys);
}

Expected<ValidationOutcome, ValidatorError> validate_parsed_without_rules(
    const text::ParsedFile& parsed, const ValidateOptions& options, std::optional<std::string_view> files_source) {
  return validate_scoped(parsed, options, files_source, FamilyScope::None);
}

Expected<ValidationOutcome, ValidatorError> validate_edited(const text::ParsedFile& parsed,
                                                            const ValidateOptions& options,
                                                            const ValidationOutcome& prior,
                                                            std::span<const EditedRow> edits, bool with_keys) {
  const FamilyScope scope = with_keys ? FamilyScope::All : FamilyScope::WithoutKeys;
  if (edits.empty()) return prior;  // the same document
  // What every rule reads: the edition and the definitions (TRAN and DICT
  // rows), a group read by its first block, the files on disk.
  const auto reaches_every_rule = [&](const EditedRow& e) {
    const text::ParsedGroup* g = parsed.group(e.group);
    return !g || e.row >= g->rows.size() || e.group == "TRAN" || e.group == "DICT";
  };
  const bool blocks = std::any_of(parsed.groups.begin(), parsed.groups.end(),
                                  [](const auto& entry) { return !entry.second.blocks.empty(); });
  if (blocks || options.check_files || std::any_of(edits.begin(), edits.end(), reaches_every_rule))
    return validate_scoped(parsed, options, std::nullopt, scope);
  return validate_scoped(parsed, options, std::nullopt, scope, &prior, edits);
}

EditsByGroup::EditsByGroup(std::span<const EditedRow> edits) {
  for (const EditedRow& e : edits) by_group_[e.group].push_back(&e);
  for (auto& [code, rows] : by_group_)
    std::stable_sort(rows.begin(), rows.end(), [](const EditedRow* a, const EditedRow* b) { return a->row < b->row; });
}

std::span<const EditedRow* const> EditsByGroup::of(std::string_view code) const {
  auto it = by_group_.find(code);
  return it == by_group_.end() ? std::span<const EditedRow* const>() : std::span<const EditedRow* const>(it->second);
}

void file_list(FindingsByRule& out, std::string_view label, std::vector<Finding> list) {
  if (list.empty()) return;
  auto it = out.find(label);
  if (it == out.end()) {
    out.emplace(std::string(label), std::move(list));
    return;
  }
  it->second.insert(it->second.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

void add_key_findings(const text::ParsedFile& whole, const ValidateOptions& options,
                      std::optional<std::string_view> files_source, ValidationOutcome& outcome) {
  const std::optional<text::ParsedFile> cut = first_blocks_only(whole);
  const text::ParsedFile& parsed = cut ? *cut : whole;
  FindingsByRule keys;
  if (const dict::Overlay* overlay = options.custom_dict) {
    auto effective = dict::effective_dictionary(*overlay);
    if (!effective) fault("a custom dictionary the validation accepted no longer resolves");
    run_families(parsed, dict::DictionaryView{effective->edition, &*effective}, options, keys, FamilyScope::KeysOnly);
  } else {
    run_families(parsed, dict::DictionaryView::standard(outcome.edition), options, keys, FamilyScope::KeysOnly);
  }
  // The key checks file under labels of their own: their lists go in whole.
  // Were a label shared with the findings so far, its order would be the
  // full run's only by chance: the validation is then run whole instead.
  const bool shared = std::any_of(keys.begin(), keys.end(),
                                  [&](const auto& entry) { return outcome.findings.count(entry.first) != 0; });
  if (!shared) {
    outcome.findings.merge(keys);
    return;
  }
  auto full = validate_scoped(whole, options, files_source, FamilyScope::All);
  if (!full) fault("a validation that succeeded without its key checks fails with them");
  outcome = std::move(full).value();
}

}  // namespace qdl::validate
