// The applier: carries out the planned fixes on the text, record by record,
// then the two whole-text fixes (byte-order mark, line endings). The only
// place where fixes touch text.
//
// A fix is carried out whole or not at all: a fix half done can leave a
// record worse than before (a quote opened and never closed, a code
// rewritten in its cells but not in ABBR), and every fix reported as
// applied is one the text holds in full. The records that fixes edit are
// found first; then each is edited on paper with the fixes still in play,
// and fixes with an edit that cannot be applied leave play, a round at a
// time (one leaving can free a place for another), until every fix in play
// is carried out whole; then the KEY guard, when given, may send more out
// and the rounds go on. Only then is the text written, once.
#include <algorithm>
#include <optional>

#include "common/fault.hpp"
#include "fix/fix.hpp"
#include "fix/planner.hpp"
#include "text/parser.hpp"
#include "unicode/unicode.hpp"

namespace qdl::fix {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kCrLf = "\r\n";

// One edit or record deletion, filed under its line.
struct LineWork {
  std::uint32_t line;
  std::uint32_t fix;        // index into the fixes
  const TextEdit* edit;
  bool deletion;
};

// A record some fix works on, as found in the text. Its edited content is
// made when it is written (and kept only for the KEY guard): kept for every
// record, the edited records of a large document would be a second copy of
// all they change.
struct Target {
  std::uint32_t line;
  std::size_t start, end, next;  // content [start, end); `next` is past the terminator
  std::size_t first, last;       // its work: [first, last) of the sorted work list
  bool deleted = false;
  std::string text;              // the edited content, of a record the KEY guard watches
};

// The fixes as the caller weighs them: the parts of one fix (in a row) are
// carried out or taken out of play together, as the fix would be, but where
// a guard holds a part back.
struct Wholes {
  std::span<const std::uint32_t> whole;  // per fix, the fix it is part of; empty: each its own

  std::uint32_t of(std::size_t fix) const { return whole.empty() ? std::uint32_t(fix) : whole[fix]; }
  // Takes `fix` and the other parts of its fix out of play.
  void take_out(std::size_t fix, std::vector<bool>& in_play) const {
    in_play[fix] = false;
    if (whole.empty()) return;
    for (std::size_t i = fix; i > 0 && whole[i - 1] == whole[fix]; --i) in_play[i - 1] = false;
    for (std::size_t i = fix + 1; i < whole.size() && whole[i] == whole[fix]; ++i) in_play[i] = false;
  }
};

// Why fixes in play could not be carried out in one paper run.
struct Failures {
  std::vector<bool> intrinsic;  // an edit that cannot apply whatever else is done
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocked;  // (fix, the fix whose edit is in its way)
};

// Whether the range of `e` holds its old text in `content`.
bool holds(std::string_view content, const detail::CharOffsets& offsets, const TextEdit& e) {
  return e.start <= e.end && e.end <= offsets.count() &&
         content.substr(offsets.at(e.start), offsets.at(e.end) - offsets.at(e.start)) == e.old_text;
}

// The edits in play on one record (not its deletions), in plan order, each
// per-character edit as the edits of its characters (held in `characters`)
// where another fix works on the record too or its range does not hold its
// old text. Alone and intact it is carried out whole, which comes to the
// same: its characters' edits never block one another. Where other edits
// could fall between them in the right-to-left order, or one character's
// edit fails alone, the characters' edits are what the applier weighs.
std::vector<LineWork> edits_in_play(std::string_view content, const detail::CharOffsets& offsets,
                                    std::span<const LineWork> work, const std::vector<bool>& in_play,
                                    const Wholes& wholes, std::vector<TextEdit>& characters) {
  const auto plays = [&](const LineWork& w) { return !w.deletion && in_play[w.fix]; };
  const auto first = std::find_if(work.begin(), work.end(), plays);
  const bool shared = std::any_of(first, work.end(), [&](const LineWork& w) {
    return plays(w) && wholes.of(w.fix) != wholes.of(first->fix);
  });
  const auto by_character = [&](const TextEdit& e) {
    return e.per_character != PerCharacter::No && (shared || !holds(content, offsets, e));
  };
  std::vector<std::size_t> ends;  // per edit in play: where its characters' edits end in `characters`
  for (const LineWork& w : work) {
    if (!plays(w)) continue;
    const bool split = by_character(*w.edit);
    if (split) detail::character_edits(*w.edit, characters);
    ends.push_back(split ? characters.size() : SIZE_MAX);
  }
  std::vector<LineWork> out;
  std::size_t k = 0, next = 0;
  for (const LineWork& w : work) {
    if (!plays(w)) continue;
    const std::size_t end = ends[k++];
    if (end == SIZE_MAX) {
      out.push_back(w);
      continue;
    }
    for (; next < end; ++next) out.push_back(LineWork{w.line, w.fix, &characters[next], false});
  }
  return out;
}

// Edits one record on paper with the fixes in play, noting the failures
// and whether the edits carried out delete it (t.deleted); the content
// they leave is appended to `written` when given (nothing when deleted).
void edit_record(std::string_view content, Target& t, std::span<const LineWork> work,
                 const std::vector<bool>& in_play, const Wholes& wholes, Failures& failures, std::string* written) {
  t.deleted = false;
  std::optional<std::uint32_t> deleted_by;
  for (const LineWork& w : work) {
    if (!w.deletion || !in_play[w.fix]) continue;
    if (w.edit->old_text == content)
      deleted_by = w.fix;
    else
      failures.intrinsic[w.fix] = true;  // the record is not the one planned against
  }
  if (deleted_by) {
    t.deleted = true;
    for (const LineWork& w : work)
      if (!w.deletion && in_play[w.fix]) failures.blocked.emplace_back(w.fix, *deleted_by);
    return;
  }

  const detail::CharOffsets offsets(content);
  std::vector<TextEdit> characters;
  std::vector<LineWork> order = edits_in_play(content, offsets, work, in_play, wholes, characters);
  std::stable_sort(order.begin(), order.end(),
                   [](const LineWork& a, const LineWork& b) { return a.edit->start > b.edit->start; });
  std::vector<const LineWork*> applied;  // in application order: right to left
  for (const LineWork& work_item : order) {
    const LineWork* w = &work_item;
    const TextEdit& e = *w->edit;
    // Edits to the right never change the characters left of their start,
    // so the range is held against the record as it was planned.
    if (!holds(content, offsets, e)) {
      failures.intrinsic[w->fix] = true;
      continue;
    }
    if (!applied.empty() && e.end > applied.back()->edit->start) {
      failures.blocked.emplace_back(w->fix, applied.back()->fix);
      continue;
    }
    applied.push_back(w);
  }
  if (!written) return;
  // Written left to right: the last applied edit comes first in the text.
  std::size_t at = 0;
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    const TextEdit& e = *(*it)->edit;
    const std::size_t from = offsets.at(e.start);
    written->append(content.substr(at, from - at));
    detail::append_new_text(e, *written);
    at = offsets.at(e.end);
  }
  written->append(content.substr(at));
}

// What the fixes in play leave of each target, once they are settled (no
// fix in play fails): appended to a text as it is written.
class SettledEdits {
 public:
  SettledEdits(std::string_view text, std::span<const LineWork> work, const std::vector<bool>& in_play,
               const Wholes& wholes)
      : text_(text), work_(work), in_play_(in_play), wholes_(wholes),
        none_{std::vector<bool>(in_play.size(), false), {}} {}

  // Appends the target's edited content (nothing when deleted: t.deleted).
  void write(Target& t, std::string& out) {
    edit_record(text_.substr(t.start, t.end - t.start), t, work_.subspan(t.first, t.last - t.first), in_play_,
                wholes_, none_, &out);
  }

 private:
  std::string_view text_;
  std::span<const LineWork> work_;
  const std::vector<bool>& in_play_;
  const Wholes& wholes_;
  Failures none_;  // settled: none
};

// One round of taking fixes out of play: those that fail on their own first;
// else those blocked by a fix that carries out all its edits; else, when
// every blocker is blocked too, the last blocked fix of the plan. A fix
// leaves with the other parts of its fix. False when every fix in play was
// carried out.
bool take_out_failing(const Failures& f, const Wholes& wholes, std::vector<bool>& in_play) {
  bool any = false;
  for (std::size_t i = 0; i < in_play.size(); ++i) {
    if (f.intrinsic[i] && in_play[i]) {
      wholes.take_out(i, in_play);
      any = true;
    }
  }
  if (any || f.blocked.empty()) return any;
  std::vector<bool> blocked(in_play.size(), false);  // by the fix it is part of
  for (const auto& [fix, by] : f.blocked) blocked[wholes.of(fix)] = true;
  for (const auto& [fix, by] : f.blocked) {
    if (!blocked[wholes.of(by)] && in_play[fix]) {
      wholes.take_out(fix, in_play);
      any = true;
    }
  }
  if (!any) {
    std::uint32_t last = 0;
    for (const auto& [fix, by] : f.blocked) last = std::max(last, fix);
    wholes.take_out(last, in_play);
  }
  return true;
}

// The fixes' edits and deletions, by line, and the whole-text fixes among
// them.
struct PlannedWork {
  std::vector<LineWork> lines;  // sorted by line, in plan order within one
  bool normalise = false;       // NormalizeCrlf
  bool strip_bom = false;       // StripBom
};

PlannedWork collect_work(std::span<const AppliedFix> fixes, const std::vector<bool>& in_play) {
  PlannedWork out;
  for (std::size_t i = 0; i < fixes.size(); ++i) {
    const AppliedFix& fix = fixes[i];
    if (!in_play[i]) continue;
    if (fix.kind == FixKind::NormalizeCrlf) {
      out.normalise = true;
      continue;
    }
    if (fix.kind == FixKind::StripBom) {
      out.strip_bom = true;
      continue;
    }
    for (const TextEdit& e : fix.edits)
      out.lines.push_back(LineWork{e.line, std::uint32_t(i), &e, detail::deletes_record(fix, e)});
  }
  std::stable_sort(out.lines.begin(), out.lines.end(),
                   [](const LineWork& a, const LineWork& b) { return a.line < b.line; });
  return out;
}

// The records the work names, in text order. Work on a line that starts no
// record cannot be done: its fix leaves play.
std::vector<Target> find_targets(std::string_view text, std::span<const text::RecordSpan> records,
                                 std::span<const LineWork> work, std::vector<bool>& in_play, const Wholes& wholes) {
  std::vector<Target> targets;
  std::vector<bool> found(work.size(), false);
  std::size_t w = 0;
  for (std::size_t r = 0; r < records.size() && w < work.size(); ++r) {
    const text::RecordSpan& rec = records[r];
    while (w < work.size() && work[w].line < rec.line) ++w;  // a line inside an earlier record
    if (w == work.size() || work[w].line != rec.line) continue;
    const std::size_t next = r + 1 < records.size() ? records[r + 1].start : text.size();
    Target t{rec.line, rec.start, rec.end, next, w, w, false, {}};
    while (t.last < work.size() && work[t.last].line == rec.line) found[t.last++] = true;
    w = t.last;
    targets.push_back(std::move(t));
  }
  for (std::size_t k = 0; k < work.size(); ++k)
    if (!found[k]) wholes.take_out(work[k].fix, in_play);
  return targets;
}

// Edits the targets on paper, round after round, taking fixes out of play
// until every fix in play is carried out whole and the KEY guard, when
// given, takes none out (it reads the records it watches, as edited; the
// rows it takes fixes out for go to `held_rows`, when given); the targets
// hold what the edits do.
void settle_play(std::string_view text, std::span<Target> targets, std::span<const LineWork> work,
                 std::span<const AppliedFix> fixes, const detail::Guarding& guarding, const Wholes& wholes,
                 std::vector<bool>& in_play) {
  const detail::KeyGuard* guard = guarding.guard;
  std::vector<detail::KeyGuard::HeldRow>* held_rows = guarding.held_rows;
  for (;;) {
    Failures failures{std::vector<bool>(fixes.size(), false), {}};
    for (Target& t : targets) {
      const bool watched = guard && guard->watches(t.line);
      t.text.clear();
      edit_record(text.substr(t.start, t.end - t.start), t, work.subspan(t.first, t.last - t.first), in_play,
                  wholes, failures, watched ? &t.text : nullptr);
    }
    if (take_out_failing(failures, wholes, in_play)) continue;
    if (!guard) return;
    std::vector<detail::EditedRecord> edited;
    for (const Target& t : targets)
      if (guard->watches(t.line)) edited.push_back({t.line, text.substr(t.start, t.end - t.start), t.text, t.deleted});
    detail::KeyGuard::TakenOut taken = guard->take_out(edited, fixes, in_play);
    if (held_rows)
      held_rows->insert(held_rows->end(), std::make_move_iterator(taken.rows.begin()),
                        std::make_move_iterator(taken.rows.end()));
    if (!taken.any) return;
  }
}

// The text with the targets' results in place of their records, every
// other byte as it was. With `rewritten`: the records rewritten where they
// stood. False when a record was deleted.
bool write_edited(std::string_view text, std::span<Target> targets, SettledEdits& edits, std::string& out,
                  std::vector<detail::RecordChange>* rewritten) {
  bool kept_every_record = true;
  std::size_t at = 0;
  if (rewritten) rewritten->reserve(targets.size());  // a change a target at most
  for (Target& t : targets) {
    out.append(text.substr(at, t.start - at));
    const std::size_t from = out.size();
    edits.write(t, out);
    if (t.deleted) {
      kept_every_record = false;
      at = t.next;
      continue;
    }
    if (rewritten) rewritten->push_back(detail::RecordChange{t.line, t.start, t.end, from, out.size()});
    at = t.end;
  }
  out.append(text.substr(at));
  return kept_every_record;
}

// Every record, edited or not, ended by CR LF; empty records at the end are
// left out (held back until a non-empty record follows). A last record
// without a line break that ends inside a quoted field keeps going without
// one: a line break would join the field.
void write_normalised(std::string_view text, std::span<const text::RecordSpan> records, std::span<Target> targets,
                      SettledEdits& edits, std::string& out) {
  auto target = targets.begin();
  std::size_t held_empty = 0;
  std::string edited;
  for (const text::RecordSpan& rec : records) {
    std::string_view content = text.substr(rec.start, rec.end - rec.start);
    if (target != targets.end() && target->start == rec.start) {
      Target& t = *target++;
      edited.clear();
      edits.write(t, edited);
      if (t.deleted) continue;
      content = edited;
    }
    if (content.empty()) {
      ++held_empty;
      continue;
    }
    for (; held_empty > 0; --held_empty) out.append(kCrLf);
    out.append(content);
    if (&rec != &records.back() || rec.end != text.size() || detail::line_break_would_end(content))
      out.append(kCrLf);
  }
  if (out.empty()) out.append(kCrLf);
}

// The byte-order mark the text had, unless a fix strips it.
void set_mark(std::string& out, bool had_bom, bool strip_bom) {
  if (!strip_bom && had_bom && !out.starts_with(kBom)) out.insert(0, kBom);
  if (strip_bom && out.starts_with(kBom)) out.erase(0, kBom.size());
}

}  // namespace

bool detail::deletes_record(const AppliedFix& fix, const TextEdit& e) {
  return fix.kind == FixKind::RecodeAbbreviation && e.start == 0 && e.new_text.empty() &&
         e.end == unicode::count_chars(e.old_text);
}

TextLayerResult detail::apply_fixes(std::string_view text, std::span<const text::RecordSpan> records, bool had_bom,
                                    std::span<const AppliedFix> fixes, std::size_t room,
                                    const TakeBuffer& take_buffer, std::optional<std::vector<RecordChange>>* changes,
                                    const Guarding& guarding) {
  std::vector<bool> in_play(fixes.size(), true);
  if (guarding.held)
    for (std::size_t i = 0; i < fixes.size(); ++i) in_play[i] = !(*guarding.held)[i];
  const Wholes wholes{guarding.whole};
  const PlannedWork work = collect_work(fixes, in_play);
  std::vector<Target> targets = find_targets(text, records, work.lines, in_play, wholes);
  settle_play(text, targets, work.lines, fixes, guarding, wholes, in_play);

  TextLayerResult result;
  result.applied = in_play;
  if (take_buffer && std::find(in_play.begin(), in_play.end(), true) == in_play.end()) return result;
  std::string& out = result.text;
  if (take_buffer) out = take_buffer();
  out.clear();
  // A buffer that must grow for the text takes room for the edits to
  // lengthen it by an eighth too (a transliteration can be longer than its
  // character), so that it does not move while it is written.
  const std::size_t wanted = text.size() + kBom.size() + (work.normalise ? text.size() / 32 : 0) + room;
  if (out.capacity() < wanted) out.reserve(wanted + text.size() / 8);
  std::vector<RecordChange> rewritten;
  bool in_place = !work.normalise && !work.strip_bom && !had_bom;
  SettledEdits edits(text, work.lines, in_play, wholes);
  if (work.normalise)
    write_normalised(text, records, targets, edits, out);
  else if (!write_edited(text, targets, edits, out, changes ? &rewritten : nullptr))
    in_place = false;
  set_mark(out, had_bom, work.strip_bom);
  if (changes) *changes = in_place ? std::optional(std::move(rewritten)) : std::nullopt;
  return result;
}

TextLayerResult detail::apply_guarded(std::string_view text, bool had_bom, std::span<const AppliedFix> fixes,
                                      const Guarding& guarding, const TakeBuffer& take_buffer) {
  QDL_ASSERT(text.size() <= text::kMaxTextBytes);  // a document's text, as every parse holds it
  std::vector<text::RecordSpan> records;
  text::RecordCursor cursor(text);
  while (auto rec = text::next_record(cursor))
    records.push_back(text::RecordSpan{rec->line, std::uint32_t(rec->start), std::uint32_t(rec->end),
                                       rec->line_end == text::LineEnd::CrLf});
  return apply_fixes(text, records, had_bom, fixes, 0, take_buffer, nullptr, guarding);
}

TextLayerResult fix_text_layer(std::string_view text, bool had_bom, std::span<const AppliedFix> fixes) {
  return detail::apply_guarded(text, had_bom, fixes, {});
}

}  // namespace qdl::fix
