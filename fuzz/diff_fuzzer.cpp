// libFuzzer target: any bytes parsed as document a, and a revision b made
// from the same bytes with every third line left out, compared both ways. A
// crash, a sanitizer report or a hang is a bug; so is a document that differs
// from itself, totals that are not the sums of their groups, counts beyond the
// rows, a comparison whose reverse does not swap added and removed, a JSON
// text the reader refuses, a document whose text lost to quoting is not the
// same as its own, or a diff_files call that does not give what comparing
// its parsed documents gives (the same text, or a refusal of the document it
// cannot compare or of text their quoting lost differently).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "diff/diff.hpp"
#include "diff/diff_files.hpp"
#include "json/json.hpp"
#include "revision.hpp"
#include "text/blocks.hpp"

namespace {

using namespace qdl;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t rows_of(const text::ParsedFile& f) {
  std::uint64_t n = 0;
  for (const auto& [code, g] : f.groups) n += g.rows.size();
  return n;
}

void check_sums(const diff::RevisionDelta& d, const text::ParsedFile& a, const text::ParsedFile& b) {
  std::uint64_t added = 0, removed = 0, changed = 0;
  for (const diff::GroupDelta& g : d.groups) {
    added += g.added;
    removed += g.removed;
    changed += g.changed;
    check(g.rows.size() == g.added + g.removed + g.changed);
  }
  check(added == d.total_added && removed == d.total_removed && changed == d.total_changed);
  check(removed + changed <= rows_of(a) && added + changed <= rows_of(b));
  check(json::parse(diff::revision_delta_json(d)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [a, b] = fuzzing::parse_with_revision(in);
  if (!a) return 0;
  // What quoting lost is read before blocks that differ only in heading
  // order are read as one table, as diff_files reads them.
  std::vector<diff::LostRow> lost_a = diff::lost_to_quoting(*a), lost_b;
  if (b) lost_b = diff::lost_to_quoting(*b);
  text::read_reordered_blocks(*a);
  if (b) text::read_reordered_blocks(*b);
  const auto view = dict::DictionaryView::standard(diff::diff_edition(std::nullopt, *a));

  diff::QuoteLossCheck itself(lost_a, lost_a);
  check(diff::diff_documents(*a, *a, view, std::nullopt, &itself).empty() && !itself.refusal());
  if (!b) return 0;
  const diff::RevisionDelta forth = diff::diff_documents(*a, *b, view);
  const diff::RevisionDelta back = diff::diff_documents(*b, *a, view);
  check_sums(forth, *a, *b);
  check_sums(back, *b, *a);
  check(forth.total_added == back.total_removed && forth.total_removed == back.total_added &&
        forth.total_changed == back.total_changed);
  check(forth.groups_added == back.groups_removed && forth.groups_removed == back.groups_added);

  diff::DiffFilesRequest call;
  call.a = load::InputBytes::held(std::string(in));
  call.b = load::InputBytes::held(fuzzing::without_every_third_line(in));
  auto called = diff::diff_files(call);
  // A document with bytes that did not decode is refused, as one that cannot be compared is.
  if (a->replaced || b->replaced || diff::comparison_refusal(*a, "a") || diff::comparison_refusal(*b, "b")) {
    check(!called && called.error().kind == FailureKind::NotAgs4);
  } else {
    const auto b_view = dict::DictionaryView::standard(diff::diff_edition(std::nullopt, *b));
    diff::QuoteLossCheck losses(std::move(lost_a), std::move(lost_b));
    const diff::RevisionDelta delta = diff::diff_documents(*a, *b, b_view, std::nullopt, &losses);
    if (losses.refusal())
      check(!called && called.error().kind == FailureKind::NotAgs4);
    else
      check(called && called->delta_json == diff::revision_delta_json(delta) && called->warnings.empty());
  }
  return 0;
}
