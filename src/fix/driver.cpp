// The fix driver: one document decoded once, validated, planned, selected,
// fixed and validated again, pass after pass while fixes apply. Each pass
// plans and applies on one text, so what is planned is what is applied.
#include <algorithm>
#include <memory>
#include <numeric>
#include <set>
#include <tuple>
#include <unordered_set>

#include "common/fault.hpp"
#include "dict/custom.hpp"
#include "fix/fix.hpp"
#include "fix/planner.hpp"
#include "text/document.hpp"
#include "text/encoding.hpp"
#include "text/parser.hpp"
#include "unicode/unicode.hpp"

namespace qdl::fix {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

FixError validator_fix_error(validate::ValidatorError e) { return FixError{FixErrc::Validator, std::move(e), {}}; }

// The source as UTF-8 text with its byte-order mark (a UTF-8 or UTF-16 mark
// in the bytes, or a mark the encoding decodes to U+FEFF) set aside: a view of
// the source itself when it is UTF-8, else the decoded text. The mark selects
// the encoding as every parse's does (a UTF-16 mark UTF-16, a UTF-8 mark UTF-8
// under a UTF-16 label). A decode that would have to replace bytes fails: the
// fixed document would otherwise carry replacement characters where the
// source had bytes, a loss nobody asked for reported as a fix.
struct DecodedSource {
  std::optional<std::string> owned;  // the decoded text; none: `borrowed` is the text
  std::size_t mark = 0;              // bytes of `owned` that are a decoded mark
  std::string_view borrowed;
  bool had_bom = false;

  std::string_view text() const { return owned ? std::string_view(*owned).substr(mark) : borrowed; }
};

// `known`, when given, is true of `source`: well-formed UTF-8 is not read again.
Expected<DecodedSource, FixError> decode_source(std::string_view source, const text::Encoding& label,
                                                const text::InputFacts* known) {
  DecodedSource out;
  const auto [chosen, utf16_mark] = text::encoding_for_mark(label, source);
  const text::Encoding& encoding = *chosen;
  if (utf16_mark != 0 || source.starts_with(kBom)) {
    out.had_bom = true;
    source.remove_prefix(utf16_mark != 0 ? utf16_mark : kBom.size());
  }
  auto not_valid = [&] {
    return unexpected(validator_fix_error(validate::ValidatorError::not_ags4(text::not_valid_text(encoding.name))));
  };
  if (encoding.id == text::EncodingId::Utf8) {
    if (!(known && known->utf8) && !unicode::is_valid_utf8(source)) return not_valid();
    out.borrowed = source;
    return out;
  }
  text::DecodedText decoded = text::decode(encoding, source);
  if (decoded.malformed) return not_valid();
  // A mark the encoding decodes to U+FEFF is a byte-order mark too.
  if (!out.had_bom && std::string_view(decoded.text).starts_with(kBom)) {
    out.had_bom = true;
    out.mark = kBom.size();
  }
  out.owned = std::move(decoded.text);
  return out;
}

Expected<text::ParsedFile, FixError> parse_failure(const text::ParseError& error) {
  return unexpected(validator_fix_error(validate::validator_error_from_parse(error)));
}

// UTF-8, nothing replaced: every text of the run is valid UTF-8, all the
// parse reads of it for UTF-8.
constexpr text::InputFacts kValidUtf8{false, true};

// Parses UTF-8 text whose byte-order mark, if it had one, was set aside.
Expected<text::ParsedFile, FixError> parse_text(std::string_view text, bool had_bom) {
  // Copied once, after the parse, with the unescaped copies of cells holding
  // doubled quotes: a copy made first would move again to make room for them.
  auto parsed = text::parse_document(text, text::ParseOptions{}, kValidUtf8);
  if (!parsed) return parse_failure(parsed.error());
  parsed->had_bom = had_bom;
  return std::move(parsed).value();
}

// parse_text of a buffer that holds the text alone: the parse keeps the text
// where it lies (adding its copies after it), without a copy.
Expected<text::ParsedFile, FixError> parse_in_place(std::shared_ptr<std::string> buffer, bool had_bom) {
  auto parsed = text::parse_shared_document(std::move(buffer), text::ParseOptions{}, &kValidUtf8);
  if (!parsed) return parse_failure(parsed.error());
  parsed->had_bom = had_bom;
  return std::move(parsed).value();
}

// The validation a pass plans from: without the relational key checks, whose
// labels the planner never reads; the pass that ends the run has them added.
Expected<validate::ValidationOutcome, FixError> validate_text(const text::ParsedFile& parsed,
                                                             const validate::ValidateOptions& options) {
  auto outcome = validate::validate_parsed_without_keys(parsed, options);
  if (!outcome) return unexpected(validator_fix_error(std::move(outcome).error()));
  return std::move(outcome).value();
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A run stops after this many passes; what is left is for another run.
constexpr int kMaxPasses = 8;

// A heading written three times takes one rename a run: renames are planned
// in the first pass only.
bool one_per_run(const AppliedFix& fix) { return fix.kind == FixKind::RenameDuplicateHeading; }

// Whether `a` and `b` edit one record at ranges that meet (or touch).
bool edits_meet(const TextEdit& a, const TextEdit& b) {
  return a.line == b.line && a.start <= b.end && b.start <= a.end;
}

// Takes out of `others` every fix with an edit that meets one of the recode
// fix's: a rewrite the caller asked for is carried out whole in its pass (no
// other fix can block it, or rewrite a code it names), and what it leaves to
// fix is planned again in the next.
void clear_the_way_for_recode(std::vector<AppliedFix>& others, const AppliedFix& recode) {
  if (others.empty()) return;
  std::vector<const TextEdit*> by_line;  // the recode's edits, by line
  by_line.reserve(recode.edits.size());
  for (const TextEdit& e : recode.edits) by_line.push_back(&e);
  std::sort(by_line.begin(), by_line.end(), [](const TextEdit* a, const TextEdit* b) { return a->line < b->line; });
  auto meets_recode = [&](const AppliedFix& fix) {
    return std::any_of(fix.edits.begin(), fix.edits.end(), [&](const TextEdit& e) {
      auto it = std::lower_bound(by_line.begin(), by_line.end(), e.line,
                                 [](const TextEdit* r, std::uint32_t line) { return r->line < line; });
      for (; it != by_line.end() && (*it)->line == e.line; ++it)
        if (edits_meet(**it, e)) return true;
      return false;
    });
  };
  others.erase(std::remove_if(others.begin(), others.end(), meets_recode), others.end());
}

// The rewrites of `map`, but those of a code to itself.
std::vector<detail::MapRewrite> rewrites_of(const dict::RecodeMap& map) {
  std::vector<detail::MapRewrite> out;
  for (const auto& [heading, rules] : map)
    for (const auto& rule : rules)
      if (rule.first != rule.second) out.push_back(detail::MapRewrite{heading, rule.first, rule.second});
  return out;
}

// Takes the rewrites `spent` out of `map`, and a heading left without
// rewrites. `spent` are rewrites of `map` in its order (code_use lists them
// so): one walk finds them all, where a search for each would compare its
// strings again from the root.
void take_out(dict::RecodeMap& map, std::span<const detail::MapRewrite> spent) {
  auto heading = map.begin();
  for (auto next = spent.begin(); next != spent.end();) {
    while (heading->first != next->heading) ++heading;
    auto& rules = heading->second;
    auto rule = rules.begin();
    for (; next != spent.end() && next->heading == heading->first; ++next) {
      while (rule->first != next->code) ++rule;
      rule = rules.erase(rule);
    }
    heading = rules.empty() ? map.erase(heading) : std::next(heading);
  }
}

// The fixes of one pass: the planner's, in plan order, and the recode fix
// the caller asked for, while it is still to be carried out.
struct PassPlan {
  std::vector<AppliedFix> fixes;
  std::optional<AppliedFix> recode;
  std::vector<SkippedCodeFix> left_behind;  // the recode's rewrite sets that would leave a code behind
};

// The fixes a pass carries out together, in plan order: the planner's, then
// the recode when it takes its turn (its place goes to `recode_at`).
std::vector<AppliedFix> in_plan_order(PassPlan plan, std::optional<std::size_t>& recode_at) {
  if (plan.recode) {
    recode_at = plan.fixes.size();
    plan.fixes.push_back(std::move(*plan.recode));
  }
  return std::move(plan.fixes);
}

// The first line of every record of a parse.
std::vector<std::uint32_t> record_lines(const text::ParsedFile& parsed) {
  std::vector<std::uint32_t> out;
  out.reserve(parsed.records.size());
  for (const text::RecordSpan& r : parsed.records) out.push_back(r.line);
  return out;
}

// The lines of the records that the applied fixes delete.
std::vector<std::uint32_t> deleted_lines(std::span<const AppliedFix> fixes, const std::vector<bool>& applied) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < fixes.size(); ++i)
    if (applied[i])
      for (const TextEdit& e : fixes[i].edits)
        if (detail::deletes_record(fixes[i], e)) out.push_back(e.line);
  std::sort(out.begin(), out.end());
  return out;
}

// One text of the run: the decoded source, or a fixed text, held in a buffer
// that its parse keeps it in and that gives the result back.
struct PassText {
  // The text, mark included when `marked`: the first `size` bytes of
  // `owned` (its parse keeps the unescaped copies of cells after them).
  std::shared_ptr<std::string> owned;
  std::size_t size = 0;
  bool had_bom = false;
  bool marked = false;  // a fixed text that keeps its byte-order mark
  // First pass: the decoded source, without its mark, that `owned` copies.
  std::optional<std::string_view> source;

  // The text without its byte-order mark (a view is taken anew each time:
  // the parse may move the characters when it adds its copies).
  std::string_view text() const {
    const std::size_t mark = marked ? kBom.size() : 0;
    return std::string_view(*owned).substr(mark, size - mark);
  }
};

// The first pass's text: a copy of the decoded source, with room for the
// parse's copies and for the fixed text, which later takes the buffer.
PassText source_text(std::string_view source, bool had_bom) {
  auto owned = std::make_shared<std::string>();
  owned->reserve(source.size() + source.size() / 8 + kBom.size());
  owned->append(source);
  return PassText{.owned = std::move(owned), .size = source.size(), .had_bom = had_bom, .source = source};
}

PassText fixed_text(std::string fixed) {
  const bool had_bom = std::string_view(fixed).starts_with(kBom);
  const std::size_t size = fixed.size();
  return PassText{.owned = std::make_shared<std::string>(std::move(fixed)), .size = size, .had_bom = had_bom,
                  .marked = had_bom, .source = std::nullopt};
}

// The first pass's text: the caller's buffer itself, given up to the run,
// when it holds the decoded source whole (UTF-8 without a byte-order mark),
// read where it lies and never written (a fixed text takes a new buffer);
// else a copy (source_text). `decoded` then views the buffer where it went.
PassText first_text(DecodedSource& decoded, std::string* buffer) {
  const bool whole = buffer && !decoded.owned && !decoded.had_bom && decoded.borrowed.data() == buffer->data() &&
                     decoded.borrowed.size() == buffer->size();
  if (!whole) return source_text(decoded.text(), decoded.had_bom);
  PassText text = fixed_text(std::move(*buffer));
  decoded.borrowed = text.text();
  return text;
}

// The buffer of a text whose parse is gone: the caller's alone again.
std::string take_buffer(std::shared_ptr<std::string> owned) {
  if (owned.use_count() != 1) fault("a finished parse still holds its text");
  return std::move(*owned);
}

// The whole document of a text whose parse is gone, mark included: the
// buffer itself, not a copy.
std::string take_document(PassText text) {
  std::string out = take_buffer(std::move(text.owned));
  out.resize(text.size);
  if (text.had_bom && !text.marked) out.insert(0, kBom);
  return out;
}

// One text of the run and what the validator says of it.
struct Pass {
  PassText text;
  text::ParsedFile parsed;
  validate::ValidationOutcome validation;  // without the key checks unless `with_keys`
  bool with_keys = false;
};

// The pass over `text`, parsed, not yet validated.
Expected<Pass, FixError> parse_pass(PassText text) {
  Pass pass;
  pass.text = std::move(text);
  // A fixed text with a mark is parsed from a copy without it (rare: the
  // mark is kept only when Rule 1 is left out).
  QDL_TRY(parsed, pass.text.marked ? parse_text(pass.text.text(), pass.text.had_bom)
                                   : parse_in_place(pass.text.owned, pass.text.had_bom));
  pass.parsed = std::move(parsed);
  return pass;
}

// The pass over `text`, parsed and validated.
Expected<Pass, FixError> open_pass(PassText text, const validate::ValidateOptions& options) {
  QDL_TRY(pass, parse_pass(std::move(text)));
  QDL_TRY(validated, validate_text(pass.parsed, options));
  pass.validation = std::move(validated);
  return pass;
}

// The pass over a fixed text whose parse was mended from the parse of the
// text it was fixed from, the fixes having changed the cells `edits` names:
// validated from `judged`, that text's validation (with the key checks when
// `with_keys`, and then with them too).
Expected<Pass, FixError> edited_pass(PassText text, text::ParsedFile mended, const validate::ValidationOutcome& judged,
                                     std::span<const validate::EditedRow> edits, bool with_keys,
                                     const validate::ValidateOptions& options) {
  Pass pass;
  pass.text = std::move(text);
  pass.parsed = std::move(mended);
  auto validated = validate::validate_edited(pass.parsed, options, judged, edits, with_keys);
  if (!validated) return unexpected(validator_fix_error(std::move(validated).error()));
  pass.validation = std::move(validated).value();
  pass.with_keys = with_keys;
  return pass;
}

// Adds the relational key checks to the pass's validation, once.
void add_keys(Pass& pass, const validate::ValidateOptions& options) {
  if (pass.with_keys) return;
  validate::add_key_findings(pass.parsed, options, std::nullopt, pass.validation);
  pass.with_keys = true;
}

struct AppliedPass {
  std::vector<bool> applied;  // per selected part
  PassText next;              // the fixed text, when anything was applied
  std::optional<text::ParsedFile> mended;  // the fixed text's parse, when mended from the spent one
  std::vector<validate::EditedRow> edits;  // ... and the cells the fixes changed
  // The record lines of the spent text, when the fixed text is parsed anew
  // (a mended parse keeps every record on its line).
  std::vector<std::uint32_t> read_lines;
  PassText spent;  // the text fixed, when anything was applied (the first pass's: its source)
  std::vector<detail::KeyGuard::HeldRow> held_rows;  // the rows the KEY guard took fixes out for
};

// The text a pass was spent on, to be parsed again: the first pass's copied
// from its source anew, a later one's without the copies its parse added.
PassText reopen(PassText spent) {
  if (spent.source) return source_text(*spent.source, spent.had_bom);
  spent.owned->resize(spent.size);
  return spent;
}

// Applies the selected fixes but those `held` names to the pass's text.
// When none is carried out the pass stays as it was (parse, text and
// findings); otherwise it is spent: its parse is kept without its text (the
// applier reads the text and the records, and the parse may be mended into
// the fixed text's) and the findings are let go. The first pass's text is
// read from the source it copies, so that its buffer takes the fixed text.
// The pass's KEY guard lives while the fixes are carried out, no longer.
AppliedPass apply_to(Pass& pass, const detail::FixParts& selected, const dict::DictionaryView& view,
                     const std::vector<bool>& held) {
  auto guard = std::make_unique<const detail::KeyGuard>(pass.parsed, view, selected.parts);
  const std::string_view text = pass.text.source ? *pass.text.source : pass.text.text();
  // The parse's unescaped copies of cells with doubled quotes, past its input.
  const std::size_t copies_at = std::min(pass.parsed.text->size(), pass.parsed.input_len);
  const std::size_t copies_size = pass.parsed.text->size() - copies_at;
  std::string copies;
  // Asked for once a fix is in play: the pass given up (the copies kept, the
  // parse's hold on the text let go) and the first pass's buffer taken.
  const detail::TakeBuffer spend = [&] {
    copies = pass.parsed.text->substr(copies_at);
    pass.parsed.text.reset();
    for (auto& [code, g] : pass.parsed.groups) g.text.reset();
    return pass.text.source ? take_buffer(std::move(pass.text.owned)) : std::string();
  };
  // The parse's records are spans of the text itself, unless the text was
  // too large for the parse to keep it whole (then the applier finds them).
  // The fixed text has room for as many copies, and some to spare.
  std::optional<std::vector<detail::RecordChange>> changes;
  std::vector<detail::KeyGuard::HeldRow> held_rows;
  const detail::Guarding guarding{guard.get(), &held, &held_rows, selected.whole};
  TextLayerResult result =
      text.size() <= text::kMaxTextBytes / 2
          ? detail::apply_fixes(text, pass.parsed.records, pass.text.had_bom, selected.parts,
                                copies_size + copies_size / 8, spend, &changes, guarding)
          : detail::apply_guarded(text, pass.text.had_bom, selected.parts, guarding, spend);
  guard.reset();
  const bool any = std::find(result.applied.begin(), result.applied.end(), true) != result.applied.end();
  // Without anything applied, the pass as it was.
  if (!any) return AppliedPass{std::move(result.applied), {}, std::nullopt, {}, {}, {}, std::move(held_rows)};
  PassText spent_text = std::move(pass.text);
  text::ParsedFile parsed = std::move(pass.parsed);
  pass = Pass{};
  PassText next = fixed_text(std::move(result.text));
  std::optional<text::ParsedFile> mended;
  std::vector<validate::EditedRow> edits;
  std::vector<std::uint32_t> read_lines;
  if (changes && !next.marked && detail::mend_parse(parsed, text, copies, *changes, next.owned, edits))
    mended = std::move(parsed);
  else
    read_lines = record_lines(parsed);
  return AppliedPass{std::move(result.applied), std::move(next),       std::move(mended),   std::move(edits),
                     std::move(read_lines),     std::move(spent_text), std::move(held_rows)};
}

// What a pass carried out: per selected fix whether it was, the text it left
// (validated; the pass's own text when nothing was), and the record lines of
// the pass's text when the fixed text was parsed anew.
struct Carried {
  std::vector<bool> applied;
  Pass next;
  std::vector<std::uint32_t> read_lines;
  std::vector<detail::KeyGuard::HeldRow> held = {};  // the rows of the fixes a guard held back, cells listed
  // The fixes carried out in part (a guard held back some of their cells),
  // each as what was carried out of it, by its place among the selected.
  std::vector<std::pair<std::size_t, AppliedFix>> in_part = {};
};

// The rows the KEY guard held fixes back for (`held_rows`), then those the
// findings guard held fixes back for (`found`).
std::vector<detail::KeyGuard::HeldRow> rows_held(std::vector<detail::KeyGuard::HeldRow> held_rows,
                                                 std::vector<detail::KeyGuard::HeldRow> found) {
  held_rows.insert(held_rows.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return held_rows;
}

// The recode of a pass: its place among the fixes carried out, its rewrites,
// and the rewrite sets the findings guard held back.
struct RecodeHold {
  std::size_t fix = 0;
  const dict::RecodeMap* rewrites = nullptr;  // none: the pass does not recode
  std::vector<SkippedCodeFix> given_up;
};

// The recode's rows that the KEY guard held it back for (parted from a
// parent or child row, or merged with another), as the findings guard lays
// a fix to a row of `parsed` (the text planned on).
std::vector<detail::LaidFix> recode_held_rows(std::span<const detail::KeyGuard::HeldRow> held_rows,
                                              const RecodeHold& recode, const text::ParsedFile& parsed) {
  std::vector<detail::LaidFix> out;
  if (!recode.rewrites) return out;
  for (const detail::KeyGuard::HeldRow& u : held_rows)
    if (u.fix == recode.fix)
      if (const auto place = detail::data_row_at(parsed, u.line))
        out.push_back(detail::LaidFix{u.fix, place->group, place->row, u.columns});
  return out;
}

// The rewrite sets of the recode that `laid` (in fix order) holds back, from
// the rows of `parsed`, the text planned on.
void give_up_rewrites(RecodeHold& recode, std::span<const detail::LaidFix> laid, const text::ParsedFile& parsed,
                      const dict::DictionaryView& view, std::span<const AppliedFix> selected) {
  const auto is_recode = [&](const detail::LaidFix& l) { return l.fix == recode.fix; };
  const auto on_recode = std::find_if(laid.begin(), laid.end(), is_recode);
  if (!recode.rewrites || on_recode == laid.end()) return;
  const std::span on_it(on_recode, std::find_if_not(on_recode, laid.end(), is_recode));
  recode.given_up = detail::recode_held_back(parsed, view, *recode.rewrites, selected[recode.fix], on_it);
}

// Carries out the selected fixes (their parts) on the pass's text (spending the pass) and
// validates the fixed text, with the key checks when `relations` (the pass's
// validation has them then too). The fixed text may have no finding that
// `before`, the pass's own findings, lacks: where it has, the fixes the new
// findings are laid to are held back and the others carried out again on
// the pass's text, until none is added. A recode held back gives up the
// rewrite sets the findings name (`recode`), or those of the rows the KEY
// guard held it back for, parted from a row they name or merged with
// another (named from the text planned on). Every other fix a guard held
// back is listed by its cells (`Carried::held`).
Expected<Carried, FixError> carry_parts(Pass pass, const detail::FindingTally& before, bool relations,
                                        const detail::FixParts& parts, const dict::DictionaryView& view,
                                        const validate::ValidateOptions& options, RecodeHold& recode) {
  const std::span<const AppliedFix> selected = parts.parts;
  validate::ValidationOutcome judged = std::move(pass.validation);
  const bool with_keys = pass.with_keys;
  const detail::PassFacts facts(pass.parsed, selected);
  std::vector<bool> held(selected.size(), false);
  std::vector<detail::KeyGuard::HeldRow> found;  // the rows of the fixes the findings guard held back
  for (int attempt = 1;; ++attempt) {
    AppliedPass applied = apply_to(pass, parts, view, held);
    if (std::find(applied.applied.begin(), applied.applied.end(), true) == applied.applied.end()) {
      // Nothing applied: the pass as it was, as judged.
      give_up_rewrites(recode, recode_held_rows(applied.held_rows, recode, pass.parsed), pass.parsed, view, selected);
      pass.validation = std::move(judged);
      pass.with_keys = with_keys;
      return Carried{std::move(applied.applied), std::move(pass), {},
                     rows_held(std::move(applied.held_rows), std::move(found))};
    }
    QDL_TRY(next, applied.mended ? edited_pass(std::move(applied.next), std::move(*applied.mended), judged,
                                               applied.edits, relations && with_keys, options)
                                 : open_pass(std::move(applied.next), options));
    if (relations) add_keys(next, options);
    const detail::FindingTally after(next.parsed, next.validation.findings, &before,
                                     facts.deleted(applied.applied));
    const std::vector<detail::FindingTally::Added> added = before.added_in(after, facts.renamed(applied.applied));
    const bool recode_held = recode.rewrites && std::any_of(applied.held_rows.begin(), applied.held_rows.end(),
                                                            [&](const auto& u) { return u.fix == recode.fix; });
    if (added.empty() && !recode_held)
      return Carried{std::move(applied.applied), std::move(next), std::move(applied.read_lines),
                     rows_held(std::move(applied.held_rows), std::move(found))};
    // The fixes held back, named on the same text parsed anew.
    QDL_TRY(source, parse_pass(reopen(std::move(applied.spent))));
    std::vector<detail::LaidFix> laid = detail::laid_fixes(added, source.parsed, view, selected, applied.applied);
    std::vector<detail::LaidFix> guarded = recode_held_rows(applied.held_rows, recode, source.parsed);
    laid.insert(laid.end(), std::make_move_iterator(guarded.begin()), std::make_move_iterator(guarded.end()));
    std::stable_sort(laid.begin(), laid.end(),
                     [](const detail::LaidFix& a, const detail::LaidFix& b) { return a.fix < b.fix; });
    give_up_rewrites(recode, laid, source.parsed, view, selected);
    // The KEY guard left the recode out of this text already.
    if (added.empty())
      return Carried{std::move(applied.applied), std::move(next), std::move(applied.read_lines),
                     rows_held(std::move(applied.held_rows), std::move(found))};
    // Tried again on that text, the fixes held back listed.
    const std::vector<bool> was_held = held;
    detail::hold_back(laid, attempt, held);
    std::vector<detail::KeyGuard::HeldRow> rows = detail::rows_held_back(source.parsed, view, selected, laid, held,
                                                                         was_held);
    found.insert(found.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    pass = std::move(source);
  }
}

// The pass's fixes told by their parts: each fix carried out whole, in part
// (some of its parts), or not.
Carried by_fix(Carried carried, const detail::FixParts& parts, std::span<const AppliedFix> selected) {
  std::vector<bool> applied(selected.size(), false);
  std::vector<std::size_t> left_out(selected.size(), 0);  // parts not carried out
  std::vector<std::vector<TextEdit>> kept(selected.size());
  for (std::size_t p = 0; p < parts.parts.size(); ++p) {
    const std::uint32_t w = parts.whole[p];
    if (!carried.applied[p]) {
      ++left_out[w];
      continue;
    }
    applied[w] = true;
    kept[w].insert(kept[w].end(), parts.parts[p].edits.begin(), parts.parts[p].edits.end());
  }
  for (std::size_t w = 0; w < selected.size(); ++w)
    if (applied[w] && left_out[w] != 0) carried.in_part.emplace_back(w, detail::in_part(selected[w], std::move(kept[w])));
  for (detail::KeyGuard::HeldRow& h : carried.held) h.fix = parts.whole[h.fix];
  carried.applied = std::move(applied);
  return carried;
}

// carry_parts of the selected fixes, a fix that parts by cell weighed a part
// at a time, told back by fix.
Expected<Carried, FixError> carry_out(Pass pass, const detail::FindingTally& before, bool relations,
                                      std::span<const AppliedFix> selected, const dict::DictionaryView& view,
                                      const validate::ValidateOptions& options, RecodeHold& recode) {
  const detail::FixParts parts = detail::in_parts(selected);
  RecodeHold hold{0, recode.rewrites, {}};
  if (recode.rewrites)  // carried whole: one part
    hold.fix = std::size_t(std::find(parts.whole.begin(), parts.whole.end(), recode.fix) - parts.whole.begin());
  QDL_TRY(carried, carry_parts(std::move(pass), before, relations, parts, view, options, hold));
  recode.given_up = std::move(hold.given_up);
  return by_fix(std::move(carried), parts, selected);
}

// The validation options of a fix run: the caller's, without the on-disk
// FILE check, in UTF-8 when no encoding is given.
validate::ValidateOptions fixing_options(const validate::ValidateOptions& given) {
  validate::ValidateOptions out = given;
  out.check_files = false;
  if (!out.encoding) out.encoding = &text::utf8_encoding();
  return out;
}

// The dictionary planning consults: the one the validation used.
std::optional<dict::EffectiveDictionary> planning_dictionary(const validate::ValidateOptions& options) {
  if (!options.custom_dict) return std::nullopt;
  auto resolved = dict::effective_dictionary(*options.custom_dict);
  if (!resolved) fault("a custom dictionary the validation accepted no longer resolves");
  return std::move(resolved).value();
}

// Whether a pass carries out the recode, and whether a recode selected in it
// was left to wait for the next pass.
struct RecodeTurn {
  bool recoding = false;
  bool waited = false;
  bool gave_up = false;  // it gave up rewrite sets that would leave a code behind
};

// The passes of one run and what they carried out. A fix can bring another
// to light (a character made ASCII leaves a number to reformat, a padded row
// a cell to fill) or lose its place to another fix's edit: passes go on over
// the fixed text while they apply anything, up to kMaxPasses, so that one run
// leaves nothing a second run would fix. Each pass plans against its own
// text; `caller_` takes its lines back to the source's.
class FixRun {
 public:
  FixRun(const FixOptions& options, const validate::ValidateOptions& validation,
         const std::optional<dict::EffectiveDictionary>& effective)
      : options_(options),
        validation_(validation),
        effective_(effective),
        code_fixes_(options.code_fixes),
        recode_pending_(options.code_fixes.requested()) {}

  // One pass over `pass`, which becomes the text it leaves. False when the
  // run is over: nothing selected, or nothing carried out while no recode
  // waited for it.
  Expected<bool, FixError> run_pass(Pass& pass, int round) {
    const dict::DictionaryView view = view_of(pass);
    dict::RecodeMap rewrites;
    QDL_TRY(plan, plan_pass(pass, view, rewrites));
    PassPlan chosen = select(std::move(plan), round);
    if (chosen.fixes.empty() && !chosen.recode) return false;
    const RecodeTurn recode = arrange_recode(pass, view, rewrites, chosen);
    std::optional<std::size_t> recode_at;
    std::vector<AppliedFix> selected = in_plan_order(std::move(chosen), recode_at);
    RecodeHold hold{recode_at.value_or(0), recode_at ? &rewrites : nullptr, {}};
    QDL_TRY(carried, carry(std::move(pass), selected, view, hold));
    for (const detail::KeyGuard::HeldRow& h : carried.held)
      for (const SkippedCodeFix& cell : h.listed) note_held(caller_.of(h.line), cell);
    const std::vector<std::uint32_t> deleted =
        carried.read_lines.empty() ? std::vector<std::uint32_t>() : deleted_lines(selected, carried.applied);
    const bool recoded = recode_at && carried.applied[*recode_at];
    if (recoded) note_carried(rewrites);
    for (auto& [i, part] : carried.in_part) selected[i] = std::move(part);
    const bool any = keep_applied(selected, carried.applied);
    // The recode rewrites the cells as the call's fixes leave them: a pass
    // that changed the text plans it again (a character made ASCII can make
    // a code it rewrites; once the caller's map is carried out, the case
    // rewrites it decided are planned for what is left), until a pass finds
    // nothing left for it.
    recode_pending_ = recode_pending_ || (recode.recoding && !recoded) || (any && options_.code_fixes.requested());
    if (recode.recoding || recode.waited || recode.gave_up)
      pending_rewrites_ = recoded ? dict::RecodeMap() : std::move(rewrites);
    const bool gave_up = give_up(callers_first(std::move(hold.given_up))) || recode.gave_up;
    pass = std::move(carried.next);
    if (!any) {
      // A recode that waited for fixes none of which was carried out goes
      // ahead; one that gave up rewrite sets tries the others.
      if (!recode.waited && !gave_up) return false;
      recode_may_wait_ = recode_may_wait_ && !recode.waited;
      return true;
    }
    if (!carried.read_lines.empty()) caller_.follow(carried.read_lines, deleted, pass.parsed.records);
    // The text changed: the rewrite sets held back are judged again on it,
    // as the pass's fixes leave it (a trim can clear the way for one); a set
    // held back twice stays held back, so that sets held back in turn do not
    // take the run's passes.
    std::erase_if(given_up_, [&](const SkippedCodeFix& set) { return !held_twice(set); });
    return true;
  }

  // The passes of the run from `pass`, the source's first, which becomes
  // the last text.
  // A pass that changed no text (the recode waited, or gave up rewrite sets
  // to try the others) does not count towards kMaxPasses: such passes are
  // few (a wait, and each rewrite held back at most twice), and held back in
  // turn they would otherwise take the passes the call's other rewrites need.
  Expected<Ok, FixError> run_passes(Pass& pass) {
    int counted = 0;
    for (int round = 1; counted < kMaxPasses && round <= 2 * kMaxPasses; ++round) {
      const std::size_t before = out_.applied.size();
      QDL_TRY(more, run_pass(pass, round));
      if (!more) break;
      if (out_.applied.size() != before) ++counted;
    }
    return Ok{};
  }

  // Whether some pass held a risky fix back: else a run with risky fixes
  // would select, and carry out, what this one did.
  bool held_risky() const { return held_risky_; }

  // Whether no pass carried anything out: the last text is then the
  // source's, parsed and judged as the first pass of any run opens it
  // (unless the key checks were added to its findings).
  bool carried_nothing() const { return out_.applied.empty(); }

  // The risky fixes among those carried out.
  std::uint64_t risky_carried() const {
    return std::uint64_t(
        std::count_if(out_.applied.begin(), out_.applied.end(), [](const AppliedFix& f) { return f.risky; }));
  }

  // The outcome once the passes are over, `pass` the last text: the fixes
  // applied in the planner's section order, the recode's rewrite sets held
  // back, and the last text with its whole report.
  // `source_decoded`: the source was decoded from another encoding.
  FixOutcome finish(Pass pass, bool source_decoded) {
    settle(pass);
    add_keys(pass, validation_);
    take_findings(pass.validation);
    // The last text (the decoded source when nothing changed), mark included,
    // taken back once its parse is gone.
    PassText last = std::move(pass.text);
    pass = Pass{};
    // Nothing applied: the source comes back as it is when it was UTF-8;
    // decoded from another encoding it is a new text, without the mark.
    if (out_.applied.empty() && source_decoded) last.had_bom = false;
    out_.fixed = take_document(std::move(last));
    return std::move(out_);
  }

  // finish for a run that carried nothing out, leaving `pass` as it is for
  // another run (its findings without the key checks): the key checks are
  // added to a copy of its findings, and the fixed text, the source as
  // unchanged_document gives it, is the caller's to set.
  FixOutcome finish_unchanged(const Pass& pass) {
    if (!carried_nothing() || pass.with_keys) fault("a run that changed its text finished as unchanged");
    settle(pass);
    validate::ValidationOutcome judged = pass.validation;
    validate::add_key_findings(pass.parsed, validation_, std::nullopt, judged);
    take_findings(judged);
    return std::move(out_);
  }

 private:
  // The dictionary a pass plans with: the one its validation used.
  dict::DictionaryView view_of(const Pass& pass) const {
    return effective_ ? dict::DictionaryView{effective_->edition, &*effective_}
                      : dict::DictionaryView::standard(pass.validation.edition);
  }

  // The applied fixes in the planner's section order; a recode still held
  // back when the passes are over (`pass` the last text) is listed whole,
  // each rewrite set named by a row holding its codes.
  void settle(const Pass& pass) {
    const detail::KindSections& section = detail::kind_sections();
    std::stable_sort(out_.applied.begin(), out_.applied.end(), [&](const AppliedFix& a, const AppliedFix& b) {
      return section[std::size_t(a.kind)] < section[std::size_t(b.kind)];
    });
    if (recode_pending_) give_up(detail::named_rewrite_sets(pass.parsed, view_of(pass), pending_rewrites_));
    if (selected_recode_) list_unmet(pass);
    list_held(pass);
  }

  // Lists every rewrite of the caller's map that the run neither carried out
  // nor listed: a requested recode is never dropped in silence. Those spent
  // while held back are listed as they were; any other is named by a row of
  // the last text holding its code.
  void list_unmet(const Pass& pass) {
    std::set<detail::MapRewrite> listed = listed_rewrites();
    const auto unmet = [&](const detail::MapRewrite& r) { return !carried_.count(r) && !listed.count(r); };
    for (SkippedCodeFix set : lost_) {
      // Its codes the run did not carry out otherwise.
      std::erase_if(set.codes, [&](const std::string& code) {
        return !unmet(detail::MapRewrite{set.heading, code, set.target});
      });
      for (const std::string& code : set.codes) listed.insert(detail::MapRewrite{set.heading, code, set.target});
      if (!set.codes.empty()) out_.skipped.push_back(std::move(set));
    }
    dict::RecodeMap left;
    for (const detail::MapRewrite& r : asked_)
      if (unmet(r)) left[r.heading].emplace(r.code, r.target);
    if (!left.empty()) give_up(detail::named_rewrite_sets(pass.parsed, view_of(pass), left));
  }

  // Notes a cell a guard held back, on the caller's line `line` (a cell held
  // again in a later pass is the same cell, as it stands then).
  void note_held(std::uint32_t line, const SkippedCodeFix& cell) {
    const auto [at, added] = held_at_.try_emplace({line, cell.heading}, held_.size());
    if (added)
      held_.push_back(HeldCell{line, cell});
    else
      held_[at->second].cell = cell;
  }

  // Every cell a guard held back in any pass that the last text, `pass`,
  // still holds as it was held (a later pass may have carried its fix out,
  // or another fix changed it), with the KEY values of its row as they stand
  // there; each once (two rows of a group without KEY headings may list
  // alike), after the recode's rewrite sets (a cell listed as one of those
  // is not listed again).
  void list_held(const Pass& pass) {
    std::unordered_map<std::uint32_t, std::uint32_t> lines;  // caller's line -> the last text's
    if (!held_.empty())
      for (const text::RecordSpan& r : pass.parsed.records) lines.emplace(caller_.of(r.line), r.line);
    std::optional<std::vector<KeyColumns>> keys;
    std::unordered_map<const text::ParsedGroup*, const KeyColumns*> keys_of;
    // The recode's rewrite sets listed (their places in the listing), in the
    // order of their fields.
    const auto before = [](const SkippedCodeFix& a, const SkippedCodeFix& b) {
      return std::tie(a.heading, a.codes, a.target, a.group, a.key) <
             std::tie(b.heading, b.codes, b.target, b.group, b.key);
    };
    std::vector<std::size_t> recoded(out_.skipped.size());
    std::iota(recoded.begin(), recoded.end(), std::size_t(0));
    std::sort(recoded.begin(), recoded.end(),
              [&](std::size_t a, std::size_t b) { return before(out_.skipped[a], out_.skipped[b]); });
    const auto listed = [&](const SkippedCodeFix& cell) {
      const auto at = std::lower_bound(recoded.begin(), recoded.end(), cell,
                                       [&](std::size_t i, const SkippedCodeFix& c) { return before(out_.skipped[i], c); });
      return at != recoded.end() && out_.skipped[*at] == cell;
    };
    for (HeldCell& held : held_) {
      const auto line = lines.find(held.line);
      if (line == lines.end()) continue;
      if (const auto place = detail::data_row_at(pass.parsed, line->second)) {
        const text::ParsedGroup& g = *place->group;
        const text::DataRow& row = g.rows[place->row];
        const auto column = std::find(g.headings.begin(), g.headings.end(), held.cell.heading);
        if (column == g.headings.end() || held.cell.codes.empty() ||
            text::group_cell_or_empty(g, row, std::size_t(column - g.headings.begin())) != held.cell.codes.front())
          continue;
        if (!keys) {
          keys = key_columns(pass.parsed, view_of(pass));
          for (const KeyColumns& k : *keys) keys_of.emplace(k.group, &k);
        }
        held.cell.key.clear();
        if (const auto k = keys_of.find(&g); k != keys_of.end())
          for (std::size_t c : k->second->columns) held.cell.key.emplace_back(text::group_cell_or_empty(g, row, c));
      }
      if (!listed(held.cell)) out_.skipped.push_back(held.cell);
    }
  }

  // The last text's report, with the key checks.
  void take_findings(validate::ValidationOutcome& judged) {
    out_.findings = std::move(judged.findings);
    out_.edition = judged.edition;
    out_.resolution = judged.resolution;
  }

  // The pass's plan: the row layer's fixes, and the recode while it is
  // pending (it takes part in every pass until carried out: another fix may
  // hold it up, the KEY guard or an edit it overlaps), whose rewrites go to
  // `rewrites`.
  Expected<PassPlan, FixError> plan_pass(const Pass& pass, const dict::DictionaryView& view,
                                         dict::RecodeMap& rewrites) {
    // A run without risky fixes needs only to know that one is held back.
    const RiskyTypography typography =
        options_.include_risky ? RiskyTypography::Planned : RiskyTypography::Named;
    PassPlan plan{fix_row_layer(pass.parsed, pass.validation.findings, view, &caller_, typography), std::nullopt, {}};
    if (!recode_pending_) return plan;
    // Planned again on a text the run changed, a code of the caller's map that
    // no cell holds any longer is done with: rewritten, or (held back before,
    // listed) made another by a fix, whose listing stands.
    spend_unused(pass.parsed);
    auto abbreviations = fix_abbreviations(pass.parsed, view, code_fixes_, given_up_);
    if (!abbreviations) return unexpected(FixError{FixErrc::Recode, {}, std::move(abbreviations).error()});
    note_held_codes(abbreviations->skipped);
    // The map was checked whole: a rewrite of a code to itself is no more.
    if (!planned_) asked_ = rewrites_of(code_fixes_.recode);
    planned_ = true;
    plan.recode = std::move(abbreviations->fix);
    plan.left_behind = std::move(abbreviations->left_behind);
    out_.skipped = std::move(abbreviations->skipped);
    rewrites = std::move(abbreviations->rewrites);
    recode_pending_ = false;  // until selected
    return plan;
  }

  // The fixes of `plan` that the caller selects and this round carries out,
  // kept in place: a second array of every fix would be the run's peak.
  PassPlan select(PassPlan plan, int round) {
    PassPlan selected;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < plan.fixes.size(); ++i) {
      if (!selects(plan.fixes[i], round)) continue;
      if (kept != i) plan.fixes[kept] = std::move(plan.fixes[i]);
      ++kept;
    }
    plan.fixes.erase(plan.fixes.begin() + std::ptrdiff_t(kept), plan.fixes.end());
    selected.fixes = std::move(plan.fixes);
    if (plan.recode && selects(*plan.recode, round)) {
      selected.recode = std::move(plan.recode);
      selected.left_behind = std::move(plan.left_behind);
    }
    return selected;
  }

  // Whether the caller selects `fix` and this round carries it out. A risky
  // fix held back is noted before a fix that takes one run each is passed
  // over in later passes, which it would be whatever the risk.
  bool selects(const AppliedFix& fix, int round) {
    const std::string_view id = rule_identifier(fix.rule);
    if (options_.only && !listed(*options_.only, id)) return false;
    if (listed(options_.exclude, id)) return false;
    if (fix.risky && !options_.include_risky) {
      held_risky_ = true;
      return false;
    }
    return !(round > 1 && one_per_run(fix));
  }

  // The recode rewrites cells as the call's other fixes leave them: while
  // one of this pass would leave a cell holding a code it rewrites (a
  // trimmed " u", a folded line break), it waits for the next pass; else,
  // where it would leave a cell holding such a code with white space around
  // it, it gives up the rewrite sets of those codes (and is planned without
  // them next pass), never leaving a code behind; else it takes the cells
  // the pass's other fixes would make hold its codes too, in its own edits.
  // A cell holding a code of the map as it stands is the recode's: in every
  // case the fixes in its way are taken out of the pass, so that no fix
  // makes such a cell another before the recode is carried out (its trim or
  // typography is then the recode's one edit).
  RecodeTurn arrange_recode(const Pass& pass, const dict::DictionaryView& view, const dict::RecodeMap& rewrites,
                            PassPlan& selected) {
    RecodeTurn turn;
    if (!selected.recode) return turn;
    selected_recode_ = true;
    turn.recoding = true;
    // Found empty, nothing is in the recode's way: no cell to fold into it, no fix to take out.
    bool way_clear = false;
    if (recode_may_wait_) {
      way_clear = detail::in_recode_way(pass.parsed, rewrites, selected.fixes, *selected.recode).empty();
      if (!way_clear) {
        turn.recoding = false;
        turn.waited = recode_pending_ = true;
      }
    }
    if (turn.recoding && !selected.left_behind.empty()) {
      turn.recoding = false;
      turn.gave_up = give_up(std::move(selected.left_behind));
      recode_pending_ = true;
    }
    // Carried out now, it takes the cells the pass's other fixes would make
    // hold its codes too, and is judged without the fixes it waited for
    // (they were held back: judged beside it, they could hold it back too);
    // else the cells holding its codes stay as they are for the pass it is
    // carried out in.
    if (turn.recoding && !way_clear) {
      detail::fold_into_recode(pass.parsed, view, rewrites, selected.fixes, *selected.recode);
      const std::vector<std::size_t> in_way =
          detail::in_recode_way(pass.parsed, rewrites, selected.fixes, *selected.recode);
      for (auto at = in_way.rbegin(); at != in_way.rend(); ++at)
        selected.fixes.erase(selected.fixes.begin() + std::ptrdiff_t(*at));
    }
    clear_the_way_for_recode(selected.fixes, *selected.recode);
    if (!turn.recoding) selected.recode.reset();
    return turn;
  }

  // The selected fixes carried out on the pass's text, held to adding no
  // finding the text lacks (with the key checks when they may change what
  // those find).
  Expected<Carried, FixError> carry(Pass pass, std::span<const AppliedFix> selected,
                                    const dict::DictionaryView& view, RecodeHold& recode) {
    const bool relations = detail::may_change_relations(pass.parsed, view, selected);
    if (relations) add_keys(pass, validation_);
    const detail::FindingTally before(pass.parsed, pass.validation.findings);
    return carry_out(std::move(pass), before, relations, selected, view, validation_, recode);
  }

  // Lists the recode's rewrite sets that a guard held back (those not listed
  // yet), and plans the recode without them from now on. True when any is new.
  bool give_up(std::vector<SkippedCodeFix> sets) {
    bool any = false;
    std::set<detail::MapRewrite> listed;
    if (!sets.empty()) listed = listed_rewrites();
    for (SkippedCodeFix& set : sets) {
      if (std::all_of(set.codes.begin(), set.codes.end(), [&](const std::string& code) {
            return listed.count(detail::MapRewrite{set.heading, code, set.target}) != 0;
          }))
        continue;
      for (const std::string& code : set.codes) listed.insert(detail::MapRewrite{set.heading, code, set.target});
      note_held_codes(std::span(&set, 1));
      for (const std::string& code : set.codes) ++times_held_[detail::MapRewrite{set.heading, code, set.target}];
      given_up_.push_back(set);
      out_.skipped.push_back(std::move(set));
      any = true;
    }
    return any;
  }

  // Whether every rewrite of `set` was held back twice or more.
  bool held_twice(const SkippedCodeFix& set) const {
    return std::all_of(set.codes.begin(), set.codes.end(), [&](const std::string& code) {
      const auto n = times_held_.find(detail::MapRewrite{set.heading, code, set.target});
      return n != times_held_.end() && n->second >= 2;
    });
  }

  // Of the rewrite sets a guard held back, those of the caller's map where
  // any is: a case rewrite held back beside them only because the guard
  // could not tell the sets apart is judged again without them next pass.
  std::vector<SkippedCodeFix> callers_first(std::vector<SkippedCodeFix> sets) const {
    const auto asked = [&](const SkippedCodeFix& set) {
      const auto rules = code_fixes_.recode.find(set.heading);
      return rules != code_fixes_.recode.end() &&
             std::any_of(set.codes.begin(), set.codes.end(), [&](const std::string& code) {
               const auto rule = rules->second.find(code);
               return rule != rules->second.end() && rule->second == set.target;
             });
    };
    if (std::any_of(sets.begin(), sets.end(), asked)) std::erase_if(sets, [&](const auto& s) { return !asked(s); });
    return sets;
  }

  // Notes how many cells hold the codes of the caller's map that `sets`
  // hold back, in the text of the pass they are held back in.
  void note_held_codes(std::span<const SkippedCodeFix> sets) {
    for (const SkippedCodeFix& set : sets)
      for (const std::string& code : set.codes) {
        const detail::MapRewrite rewrite{set.heading, code, set.target};
        if (const detail::CodeUse* use = detail::use_of(use_, rewrite)) held_cells_[rewrite] = use->cells;
      }
  }

  // Takes out of the caller's map, once it was planned, the codes that no
  // cell holds any longer (the recode service would refuse them): those
  // rewritten, or made another by a fix. A rewrite held back (listed) that
  // its cells alone hold, in fewer cells than when it was held back, is
  // spent too: a fix made some of its cells another while it was held, and
  // it can no longer be carried out whole (nor its ABBR rows alone).
  void spend_unused(const text::ParsedFile& parsed) {
    use_ = detail::code_use(parsed, code_fixes_.recode);
    if (!planned_) return;
    const std::set<detail::MapRewrite> listed = listed_rewrites();
    std::vector<detail::MapRewrite> spent;
    for (const auto& [rewrite, use] : use_) {
      const auto held = held_cells_.find(rewrite);
      const bool was_held = held != held_cells_.end() && listed.count(rewrite);
      if ((use.cells == 0 && (!use.declared || was_held)) || (was_held && use.cells < held->second))
        spent.push_back(rewrite);
    }
    take_out(code_fixes_.recode, spent);
    spend(spent);
  }

  // The rewrites of codes the listing holds back so far.
  std::set<detail::MapRewrite> listed_rewrites() const {
    std::set<detail::MapRewrite> out;
    for (const SkippedCodeFix& s : out_.skipped)
      for (const std::string& code : s.codes) out.insert(detail::MapRewrite{s.heading, code, s.target});
    return out;
  }

  // Notes the rewrites of a recode carried out. A rewrite whose code the
  // recode wrote itself (u → U beside U → B) is done with: the map is one
  // rewrite of each cell, not a chain.
  void note_carried(const dict::RecodeMap& rewrites) {
    auto at = carried_.begin();  // the rewrites come in order: each goes in after the one before
    for (const auto& [heading, rules] : rewrites) {
      std::unordered_set<std::string_view> written;
      for (const auto& rule : rules) {
        at = std::next(carried_.insert(at, detail::MapRewrite{heading, rule.first, rule.second}));
        if (rule.first != rule.second) written.insert(rule.second);
      }
      const auto asked = code_fixes_.recode.find(heading);
      if (asked == code_fixes_.recode.end()) continue;
      for (auto rule = asked->second.begin(); rule != asked->second.end();)
        rule = written.count(rule->first) && rules.count(rule->first) ? asked->second.erase(rule) : std::next(rule);
      if (asked->second.empty()) code_fixes_.recode.erase(asked);
    }
  }

  // Notes the codes of the caller's map that no cell holds any longer: those
  // not carried out were held back and listed, their listing kept as it
  // stands now (any other is listed when the passes are over: list_unmet).
  void spend(const std::vector<detail::MapRewrite>& spent) {
    if (out_.skipped.empty()) return;  // nothing was held back
    for (const detail::MapRewrite& r : spent) {
      if (carried_.count(r)) continue;
      const auto set = std::find_if(out_.skipped.begin(), out_.skipped.end(), [&](const SkippedCodeFix& s) {
        return detail::gives_up(s, r.heading, r.code, r.target);
      });
      if (set != out_.skipped.end()) lost_.push_back(*set);
    }
  }

  // Moves the selected fixes that were carried out into the outcome, with
  // their lines the caller's; false when none was.
  bool keep_applied(std::vector<AppliedFix>& selected, const std::vector<bool>& applied) {
    const std::size_t before = out_.applied.size();
    for (std::size_t i = 0; i < selected.size(); ++i) {
      if (!applied[i]) continue;
      if (selected[i].line) selected[i].line = caller_.of(*selected[i].line);
      out_.applied.push_back(std::move(selected[i]));
    }
    return out_.applied.size() != before;
  }

  const FixOptions& options_;
  const validate::ValidateOptions& validation_;
  const std::optional<dict::EffectiveDictionary>& effective_;
  FixOutcome out_;
  CallerLines caller_;
  CodeFixOptions code_fixes_;  // the caller's, less the codes of its map no cell holds once planned
  bool planned_ = false;       // the recode was planned once
  bool selected_recode_ = false;  // ... and selected once
  std::vector<detail::MapRewrite> asked_;  // the caller's rewrites, but those of a code to itself
  std::set<detail::MapRewrite> carried_;   // the rewrites of the recodes carried out
  std::vector<SkippedCodeFix> lost_;       // the caller's codes spent while held back, as last listed
  detail::CodeUses use_;                                  // the caller's codes in the cells of the pass's text
  std::map<detail::MapRewrite, std::size_t> held_cells_;  // ... and of the text each was held back in
  std::map<detail::MapRewrite, int> times_held_;          // the passes that held each rewrite back
  bool recode_pending_;
  bool recode_may_wait_ = true;
  bool held_risky_ = false;               // some pass held a risky fix back
  std::vector<SkippedCodeFix> given_up_;  // the recode's rewrite sets a guard held back
  // The cells a guard held back, by the caller's line and the heading, in
  // the order first held.
  struct HeldCell {
    std::uint32_t line;
    SkippedCodeFix cell;
  };
  std::vector<HeldCell> held_;
  std::map<std::pair<std::uint32_t, std::string>, std::size_t> held_at_;
  dict::RecodeMap pending_rewrites_;      // the rewrites of a recode held back, or waiting
};

// The risky fixes that a run under `options` carries out from `pass`, the
// source's first: the passes alone (the count needs no report).
Expected<std::uint64_t, FixError> risky_carried_out(Pass pass, const FixOptions& options,
                                                    const validate::ValidateOptions& validation,
                                                    const std::optional<dict::EffectiveDictionary>& effective) {
  FixRun run(options, validation, effective);
  QDL_TRY_OK(run.run_passes(pass));
  return run.risky_carried();
}

// The source as a run that changed nothing gives it back (FixRun::finish):
// UTF-8 with its byte-order mark when it had one; decoded from another
// encoding, a new text without the mark.
std::string unchanged_document(const DecodedSource& decoded) {
  const bool mark = decoded.had_bom && !decoded.owned;
  std::string out;
  out.reserve(decoded.text().size() + (mark ? kBom.size() : 0));
  if (mark) out.append(kBom);
  out.append(decoded.text());
  return out;
}

}  // namespace

std::uint32_t CallerLines::of(std::uint32_t line) const {
  auto it = std::lower_bound(lines_.begin(), lines_.end(), line);
  return it != lines_.end() && *it == line ? caller_[std::size_t(it - lines_.begin())] : line;
}

void CallerLines::follow(std::span<const std::uint32_t> read, std::span<const std::uint32_t> deleted,
                         std::span<const text::RecordSpan> written) {
  std::vector<std::uint32_t> lines, caller;
  lines.reserve(written.size());
  caller.reserve(written.size());
  bool same = true;
  std::size_t k = 0;
  for (std::uint32_t line : read) {
    if (k == written.size()) break;
    if (std::binary_search(deleted.begin(), deleted.end(), line)) continue;
    lines.push_back(written[k++].line);
    caller.push_back(of(line));
    same = same && lines.back() == caller.back();
  }
  // Every record written is one the text read: the caller's text is the
  // same where they are too.
  if (same) {
    lines.clear();
    caller.clear();
  }
  lines_ = std::move(lines);
  caller_ = std::move(caller);
}

namespace {

// The source of a run: the caller's bytes; the buffer that holds them, when
// the caller gives it up (none: they are only viewed); and what reading
// them learnt, when known.
struct Source {
  std::string_view bytes;
  std::string* buffer = nullptr;
  const text::InputFacts* known = nullptr;
};

// The caller's buffer read in place, whole again once no parse holds it.
std::string source_document(std::shared_ptr<std::string> buffer, std::size_t size) {
  std::string out = take_buffer(std::move(buffer));
  out.resize(size);
  return out;
}

Expected<FixOutcome, FixError> fix_source(const Source& source, const FixOptions& options) {
  const validate::ValidateOptions vopts = fixing_options(options.validate);
  QDL_TRY(decoded, decode_source(source.bytes, *vopts.encoding, source.known));
  PassText first = first_text(decoded, source.buffer);
  // The caller's buffer, when the run reads it in place: kept for a run
  // with risky fixes, which starts from the source too.
  std::shared_ptr<std::string> in_place = first.source ? nullptr : first.owned;
  const std::size_t source_size = first.size;
  QDL_TRY(pass, open_pass(std::move(first), vopts));
  const std::optional<dict::EffectiveDictionary> effective = planning_dictionary(vopts);
  FixRun run(options, vopts, effective);
  QDL_TRY_OK(run.run_passes(pass));
  const bool source_decoded = decoded.owned.has_value();
  if (!run.held_risky()) {
    in_place.reset();
    return run.finish(std::move(pass), source_decoded);
  }
  // The risky fixes a run with them carries out: that run itself, so that
  // the count is what it applies, however its passes go. Where this run
  // changed nothing, that run starts from its text as it stands.
  FixOptions with_risky = options;
  with_risky.include_risky = true;
  FixOutcome outcome;
  std::uint64_t risky = 0;
  if (run.carried_nothing() && !pass.with_keys) {
    outcome = run.finish_unchanged(pass);
    QDL_TRY(counted, risky_carried_out(std::move(pass), with_risky, vopts, effective));
    risky = counted;
    outcome.fixed = in_place ? source_document(std::move(in_place), source_size) : unchanged_document(decoded);
  } else {
    // Read in place and changed nothing: the buffer is the fixed text.
    const bool given_back = in_place && run.carried_nothing();
    if (given_back) in_place.reset();
    outcome = run.finish(std::move(pass), source_decoded);
    PassText again = in_place ? fixed_text(source_document(std::move(in_place), source_size))
                              : source_text(given_back ? std::string_view(outcome.fixed) : decoded.text(),
                                            decoded.had_bom);
    QDL_TRY(reopened, open_pass(std::move(again), vopts));
    QDL_TRY(counted, risky_carried_out(std::move(reopened), with_risky, vopts, effective));
    risky = counted;
  }
  outcome.risky_available = risky;
  return outcome;
}

}  // namespace

Expected<FixOutcome, FixError> fix_document(std::string_view source, const FixOptions& options) {
  return fix_source(Source{source}, options);
}

Expected<FixOutcome, FixError> fix_owned_document(std::string&& source, const FixOptions& options,
                                                  const text::InputFacts* known) {
  return fix_source(Source{source, &source, known}, options);
}

}  // namespace qdl::fix
