// libFuzzer target: any bytes parsed as document a, and a revision b made
// from the same bytes with every third line left out, merged in that order,
// and a merged with itself. A crash, a sanitizer report or a hang is a bug;
// so is a merge that succeeds but writes an input DATA value anywhere but
// under its own heading (each row's cells must come out as the last row with
// its KEY values left them, heading by heading), a merge of a document
// with itself that reports a revision of a row the document holds once, or a
// merge_files call that does not give what merging its parsed documents
// gives (the same bytes, or the same refusal).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dict/registry.hpp"
#include "dict/standard.hpp"
#include "merge/merge.hpp"
#include "merge/merge_files.hpp"
#include "revision.hpp"
#include "text/blocks.hpp"

namespace {

using namespace qdl;

void check(bool ok) {
  if (!ok) std::abort();
}

using Key = std::vector<std::string>;
using Cells = std::map<std::string, std::string, std::less<>>;  // heading -> value
using Rows = std::map<Key, Cells>;

// The KEY headings a merge unites the group's rows by: the registry's, among
// `headings`, in its order; every heading where it names none.
std::vector<std::string> key_headings(std::string_view code, const std::vector<std::string>& headings) {
  std::vector<std::string> keys;
  if (const dict::GroupDescriptor* descriptor = dict::registry_lookup(code))
    for (const dict::HeadingDescriptor& h : descriptor->headings)
      if (dict::status_has_key(h.status))
        for (const std::string& name : headings)
          if (name == h.name) keys.push_back(name);
  return keys.empty() ? headings : keys;
}

// Row `r` of `group` keyed by `keys` (a heading the group lacks, or a cell
// past the row's end, is the empty text), with its cells by heading.
std::pair<Key, Cells> row_by_name(const text::ParsedGroup& group, std::uint32_t r,
                                  const std::vector<std::string>& keys) {
  const text::DataRow& row = group.rows[r];
  Cells cells;
  for (std::uint32_t i = 0; i < group.headings.size() && i < row.cell_count; ++i)
    cells[group.headings[i]] = std::string(*text::group_cell(group, row, i));
  Key key;
  for (const std::string& k : keys) {
    const auto at = cells.find(k);
    key.push_back(at == cells.end() ? std::string() : at->second);
  }
  return {std::move(key), std::move(cells)};
}

// The headings group `code` unites its rows by: among the inputs' headings
// in order of first appearance.
std::vector<std::string> merged_keys(std::string_view code, const std::vector<const text::ParsedFile*>& inputs) {
  std::vector<std::string> headings;
  std::set<std::string, std::less<>> seen;
  for (const text::ParsedFile* input : inputs)
    if (const text::ParsedGroup* g = input->group(code))
      for (const std::string& h : g->headings)
        if (seen.insert(h).second) headings.push_back(h);
  return key_headings(code, headings);
}

// Group `code` as the merge must write it: the inputs' rows united by their
// values under `keys`, each heading's cell the last one an input row gave.
Rows expected_rows(std::string_view code, const std::vector<const text::ParsedFile*>& inputs,
                   const std::vector<std::string>& keys) {
  Rows rows;
  for (const text::ParsedFile* input : inputs) {
    const text::ParsedGroup* g = input->group(code);
    if (!g) continue;
    for (std::uint32_t r = 0; r < g->rows.size(); ++r) {
      auto [key, cells] = row_by_name(*g, r, keys);
      Cells& merged = rows[key];
      for (auto& [heading, value] : cells) merged[heading] = std::move(value);
    }
  }
  return rows;
}

// Every input DATA value comes out under its own heading, in the row of its KEY.
void check_values_under_their_headings(const std::vector<const text::ParsedFile*>& inputs,
                                       const text::ParsedFile& merged) {
  std::set<std::string, std::less<>> codes;
  for (const text::ParsedFile* input : inputs) codes.insert(input->group_order.begin(), input->group_order.end());
  for (const std::string& code : codes) {
    const std::vector<std::string> keys = merged_keys(code, inputs);
    const Rows expected = expected_rows(code, inputs, keys);
    if (expected.empty()) continue;
    const text::ParsedGroup* out = merged.group(code);
    check(out != nullptr);
    Rows written;
    for (std::uint32_t r = 0; r < out->rows.size(); ++r) written.insert(row_by_name(*out, r, keys));
    for (const auto& [key, cells] : expected) {
      const auto row = written.find(key);
      check(row != written.end());
      for (const auto& [heading, value] : cells) {
        const auto cell = row->second.find(heading);
        check(cell != row->second.end() && cell->second == value);
      }
    }
  }
}

// The keys a document holds in more than one row of a group, by group.
std::set<std::pair<std::string, Key>> repeated_keys(const text::ParsedFile& document) {
  std::set<std::pair<std::string, Key>> seen, repeated;
  for (const auto& [code, group] : document.groups) {
    const std::vector<std::string> keys = key_headings(code, group.headings);
    for (std::uint32_t r = 0; r < group.rows.size(); ++r) {
      std::pair<std::string, Key> entry{code, row_by_name(group, r, keys).first};
      if (!seen.insert(entry).second) repeated.insert(std::move(entry));
    }
  }
  return repeated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [a, b] = fuzzing::parse_with_revision(in);
  if (!a) return 0;
  // Blocks that differ only in heading order read as one table, as merge_files reads them.
  text::read_reordered_blocks(*a);
  if (b) text::read_reordered_blocks(*b);

  merge::MergeOptions merging;
  const std::vector<const text::ParsedFile*> itself{&*a, &*a};
  merging.edition = merge::merge_edition(std::nullopt, itself);
  if (auto merged = merge::merge_documents(itself, merging)) {
    const std::set<std::pair<std::string, Key>> repeated = repeated_keys(*a);
    for (const merge::RowRevision& r : merged->revisions) check(repeated.count({r.group, r.key}) != 0);
    auto back = text::parse_document(merged->merged.view(), text::ParseOptions{});
    check(back.has_value());
    check_values_under_their_headings(itself, *back);
  }
  merge::MergeFilesRequest call;
  call.files.push_back(load::InputBytes::held(std::string(in)));
  call.files.push_back(load::InputBytes::held(fuzzing::without_every_third_line(in)));
  auto called = merge::merge_files(call);
  if (!b) {
    check(!called && (called.error().kind == FailureKind::NotAgs4 ||
                      called.error().kind == FailureKind::UnsupportedEdition));
    return 0;
  }
  // A document with bytes that did not decode is refused before anything is merged.
  if (a->replaced || b->replaced) {
    check(!called && called.error().kind == FailureKind::NotAgs4);
    return 0;
  }
  const std::vector<const text::ParsedFile*> both{&*a, &*b};
  merging.edition = merge::merge_edition(std::nullopt, both);
  auto merged = merge::merge_documents(both, merging);
  if (merged) {
    auto back = text::parse_document(merged->merged.view(), text::ParseOptions{});
    check(back.has_value());
    check_values_under_their_headings(both, *back);
    check(called && called->merged.view() == merged->merged.view());
  } else {
    check(!called && called.error() == merge::merge_failure(merged.error()));
  }
  return 0;
}
