// What must hold of every fix run, on faulty documents written here and on
// the files of others in ../shared/corpus (skipped when absent):
// - only the characters an applied fix names change: every other field of
//   every record is written back as it was;
// - every applied fix removes the finding it answers (a heading written
//   three times and a record with several line breaks take one run each);
// - the residual findings are what the validator says of the fixed text;
// - fixing the fixed text again applies nothing but the next step of those
//   two kinds (and what it brings to light).
#include "fix_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "text/encoding.hpp"
#include "unicode/unicode.hpp"
#include "validate/validate.hpp"

namespace qdl::fix {
namespace {

namespace fs = std::filesystem;

bool multi_run_kind(FixKind kind) {
  return kind == FixKind::RenameDuplicateHeading || kind == FixKind::StripEmbeddedCr;
}

// The fields of a record as written (inside their quotes), the row tag first.
std::vector<std::pair<std::uint32_t, std::uint32_t>> field_spans(std::string_view record) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  // The row tag: field_char_span counts from the field after it.
  const std::size_t comma = record.find(',');
  spans.emplace_back(0, comma == std::string_view::npos ? std::uint32_t(record.size()) : std::uint32_t(comma));
  for (std::size_t n = 0;; ++n) {
    auto span = text::field_char_span(record, n);
    if (!span) break;
    spans.push_back(*span);
  }
  return spans;
}

std::string chars(std::string_view record, std::pair<std::uint32_t, std::uint32_t> span) {
  std::string out;
  std::uint32_t i = 0;
  for (std::size_t pos = 0; pos < record.size(); ++i) {
    const std::size_t len = unicode::decode_at(record, pos).len;
    if (i >= span.first && i < span.second) out.append(record.substr(pos, len));
    pos += len;
  }
  return out;
}

// The checks of one run. `before` is the decoded source (mark included).
void check_run(const std::string& before_text, const FixOptions& options, const FixOutcome& out,
               const std::string& where) {
  SCOPED_TRACE(where);
  const text::ParsedFile before = parse(before_text);
  const text::ParsedFile after = parse(out.fixed);
  const bool recoded = std::any_of(out.applied.begin(), out.applied.end(),
                                   [](const AppliedFix& f) { return f.kind == FixKind::RecodeAbbreviation; });

  // Residual findings.
  auto again = validate::validate_parsed(after, [&] {
    validate::ValidateOptions v = options.validate;
    v.check_files = false;
    return v;
  }());
  ASSERT_TRUE(again);
  EXPECT_EQ(validate::write_findings_json(out.findings), validate::write_findings_json(again->findings));
  if (recoded) return;  // records removed: the record-by-record checks below do not apply

  // Records keep their order; only empty records at the end may go.
  ASSERT_LE(after.records.size(), before.records.size());
  for (std::size_t i = after.records.size(); i < before.records.size(); ++i)
    EXPECT_TRUE(text::record_text(before, before.records[i]).empty()) << "record " << i << " dropped";

  std::map<std::uint32_t, std::vector<const TextEdit*>> edits;
  for (const AppliedFix& f : out.applied)
    for (const TextEdit& e : f.edits) edits[e.line].push_back(&e);

  for (std::size_t i = 0; i < after.records.size(); ++i) {
    const std::string_view old_record = text::record_text(before, before.records[i]);
    const std::string_view new_record = text::record_text(after, after.records[i]);
    auto named = edits.find(before.records[i].line);
    if (named == edits.end()) {
      EXPECT_EQ(old_record, new_record) << "line " << before.records[i].line << " changed without an edit";
      continue;
    }
    const auto old_fields = field_spans(old_record);
    const auto new_fields = field_spans(new_record);
    for (std::size_t n = 0; n < old_fields.size(); ++n) {
      const std::uint32_t s = old_fields[n].first, e = old_fields[n].second;  // captured below (clang 14)
      const bool touched = std::any_of(named->second.begin(), named->second.end(),
                                       [&](const TextEdit* t) { return t->start <= e && t->end >= s; });
      if (touched) continue;
      ASSERT_LT(n, new_fields.size()) << "line " << before.records[i].line;
      EXPECT_EQ(chars(old_record, old_fields[n]), chars(new_record, new_fields[n]))
          << "line " << before.records[i].line << " field " << n << " changed without an edit";
    }
  }

  // Every applied fix removed its finding (same rule, line and place).
  for (const AppliedFix& f : out.applied) {
    if (!f.line || multi_run_kind(f.kind) || f.edits.empty()) continue;
    auto rec = std::find_if(before.records.begin(), before.records.end(),
                            [&](const text::RecordSpan& r) { return r.line == *f.line; });
    ASSERT_NE(rec, before.records.end());
    const std::uint32_t new_line = after.records[std::size_t(rec - before.records.begin())].line;
    auto list = out.findings.find(f.rule);
    if (list == out.findings.end()) continue;
    for (const validate::Finding& finding : list->second) {
      if (finding.line != new_line) continue;
      if (f.kind == FixKind::ReformatNumeric || f.kind == FixKind::CanonicalizeDatetime ||
          f.kind == FixKind::TrimAbbreviation) {
        // Cell fixes answer the finding of their cell only.
        const auto [s, e] = std::pair{f.edits[0].start, f.edits[0].end};
        const auto spans = field_spans(text::record_text(before, *rec));
        if (!finding.location.field_index || *finding.location.field_index + 1 >= spans.size()) continue;
        const auto cell = spans[*finding.location.field_index + 1];
        if (cell.first != s || cell.second != e) continue;
      }
      ADD_FAILURE() << f.label << ": still " << f.rule << " on line " << new_line << ": " << finding.desc;
    }
  }
}

// Fixes `source` and checks the run, then fixes the result until nothing is
// applied: only the multi-run kinds may apply again.
void check_document(const std::string& source, FixOptions options, const std::string& where) {
  auto first = fix_document(source, options);
  ASSERT_TRUE(first) << where << ": " << fix_error_message(first.error());
  const text::Encoding& encoding = options.validate.encoding ? *options.validate.encoding : text::utf8_encoding();
  std::string_view body = source;
  const bool bom = body.starts_with("\xEF\xBB\xBF");
  if (bom) body.remove_prefix(3);
  const std::string before = (bom ? "\xEF\xBB\xBF" : "") + text::decode(encoding, body).text;
  check_run(before, options, *first, where);

  options.validate.encoding = nullptr;  // the fixed text is UTF-8
  std::string text = first->fixed;
  for (int run = 2; run <= 12; ++run) {
    auto next = fix_document(text, options);
    ASSERT_TRUE(next) << where << " run " << run;
    if (next->applied.empty()) {
      EXPECT_EQ(next->fixed, text) << where << " run " << run;
      return;
    }
    // Only the next step of a fault that takes one run each, and what it brings to light.
    EXPECT_TRUE(std::any_of(next->applied.begin(), next->applied.end(),
                            [](const AppliedFix& f) { return multi_run_kind(f.kind); }))
        << where << " run " << run << " applied again: " << next->applied.front().label;
    check_run(text, options, *next, where + " run " + std::to_string(run));
    text = next->fixed;
  }
  ADD_FAILURE() << where << ": still fixing after 12 runs";
}

TEST(FixProperties, HoldOnDocumentsWrittenHere) {
  const std::string tail = abbr({{"LOCA_TYPE", "CP"}, {"LOCA_TYPE", "RC"}});
  std::string lf = head_groups("", "") + tail +
                   loca({"DATA,BH1,CP,1.5", "\"DATA\",\"BH2\",\" CP\"", "\"DATA\",\"BH3\",\"RC\",\"2\",\"x\xE2\x80\x99y\"",
                         "\"DATA\",\"BH4\",\"CP\",\"3.14159\",\"a\nb\rc\""}) +
                   "\n" +
                   crlf({"\"GROUP\",\"HOLE\"", "\"HEADING\",\"HOLE_ID\",\"HOLE_ID\",\"HOLE_ID\",\"HOLE_DT\"",
                         "\"UNIT\",\"\",\"\",\"\",\"yyyy-mm-dd\"", "\"TYPE\",\"X\",\"X\",\"X\",\"DT\"",
                         "\"DATA\",\"a\",\"b\",\"c\",\"03/04/2021\"", "\"DATA\",\"d\",\"e\",\"f\",\"2021-04-05T10:00\""});
  for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.replace(at, 2, "\n");
  const std::string docs[] = {
      lf,
      "\xEF\xBB\xBF" + lf,
      head_groups() + tail + loca({"\"DATA\",\"BH1\",\"CP\",\"1.5\",\"\xC2\xB5m \xC2\xB1 \xE2\x80\x9Cq\xE2\x80\x9D\""}),
  };
  for (bool risky : {false, true}) {
    for (std::size_t i = 0; i < std::size(docs); ++i) {
      FixOptions options = fix_file_options();
      options.include_risky = risky;
      check_document(docs[i], options, "document " + std::to_string(i) + (risky ? " with risky fixes" : ""));
    }
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FixProperties, HoldOnTheCorpus) {
  const fs::path corpus = QDL_CORPUS_DIR;
  std::size_t checked = 0;
  std::map<std::string_view, std::size_t> applied;
  for (const char* folder : {"real", "python-ags4-tests"}) {
    const fs::path dir = corpus / folder;
    if (!fs::is_directory(dir)) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".ags") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string source = read_file(file);
      FixOptions options = fix_file_options();
      auto probe = fix_document(source, options);
      if (!probe && fix_error_message(probe.error()).ends_with("file is not valid UTF-8")) {
        options.validate.encoding = text::resolve_encoding("windows-1252");
        probe = fix_document(source, options);
      }
      if (!probe) continue;  // not AGS4 at all: nothing to fix
      for (bool risky : {false, true}) {
        options.include_risky = risky;
        check_document(source, options, file.filename().string() + (risky ? " with risky fixes" : ""));
      }
      ++checked;
      options.include_risky = true;
      for (const AppliedFix& f : fixed(source, options).applied) ++applied[fix_kind_name(f.kind)];
    }
  }
  if (checked == 0) GTEST_SKIP() << "no corpus at " << corpus;
  // The corpus holds line-ending, byte-order-mark, typography, value and
  // short-row faults: the checks above must have seen fixes of those kinds.
  for (const char* kind : {"normalize_crlf", "strip_bom", "normalize_typography", "reformat_numeric", "pad_short_row"})
    EXPECT_GT(applied[kind], 0u) << kind;
  for (const auto& [kind, count] : applied) std::cout << "  " << kind << ": " << count << "\n";
}

}  // namespace
}  // namespace qdl::fix
