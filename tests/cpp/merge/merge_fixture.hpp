// Hand-made deliveries merged and the merged document read back, for the
// merge engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../emit/emit_fixture.hpp"
#include "merge/merge.hpp"

namespace qdl::merge::testing {

using emit::testing::Document;
using emit::testing::Rows;

// One group as AGS4 text. Units and types may be shorter than the headings
// (the rows are written as they stand); empty units are written as blanks.
struct Group {
  std::string code;
  std::vector<std::string> headings;
  std::vector<std::string> units;
  std::vector<std::string> types;
  Rows rows;
};

inline std::string line(std::string_view tag, const std::vector<std::string>& cells) {
  std::string out = "\"" + std::string(tag) + "\"";
  for (const std::string& c : cells) out += ",\"" + c + "\"";
  return out + "\r\n";
}

inline std::string document(const std::vector<Group>& groups) {
  std::string out;
  for (const Group& g : groups) {
    if (!out.empty()) out += "\r\n";
    out += line("GROUP", {g.code}) + line("HEADING", g.headings) + line("UNIT", g.units) + line("TYPE", g.types);
    for (const auto& row : g.rows) out += line("DATA", row);
  }
  return out;
}

// A LOCA group with LOCA_ID and LOCA_GL (unit m, the given TYPE).
inline Group loca(const Rows& rows, std::string gl_type = "2DP") {
  return Group{"LOCA", {"LOCA_ID", "LOCA_GL"}, {"", "m"}, {"ID", std::move(gl_type)}, rows};
}

// A TRAN group with an issue number and a date.
inline Group tran(std::string issue, std::string date) {
  return Group{"TRAN", {"TRAN_ISNO", "TRAN_DATE", "TRAN_AGS", "TRAN_RCON"}, {"", "yyyy-mm-dd", "", ""},
               {"X", "DT", "X", "X"}, {{std::move(issue), std::move(date), "4.1", "+"}}};
}

struct Inputs {
  std::vector<text::ParsedFile> files;
  std::vector<const text::ParsedFile*> pointers;

  explicit Inputs(const std::vector<std::string>& texts) {
    files.reserve(texts.size());
    for (const std::string& t : texts) {
      text::ParseOptions options;
      options.lossy = true;
      auto parsed = text::parse_document(t, options);
      EXPECT_TRUE(parsed) << t;
      if (parsed) files.push_back(std::move(*parsed));
    }
    for (const text::ParsedFile& f : files) pointers.push_back(&f);
  }
};

inline Expected<MergeOutcome, MergeError> merge_texts(const std::vector<std::string>& texts,
                                                      const MergeOptions& options = {}) {
  Inputs inputs(texts);
  return merge_documents(inputs.pointers, options);
}

inline Expected<MergeOutcome, MergeError> merge_groups(const std::vector<std::vector<Group>>& docs,
                                                       const MergeOptions& options = {}) {
  std::vector<std::string> texts;
  for (const auto& d : docs) texts.push_back(document(d));
  return merge_texts(texts, options);
}

// A merge that must succeed, with its document read back.
struct Merged {
  MergeOutcome outcome;
  Document doc;

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const MergeWarning& w : outcome.warnings) out.emplace_back(warning_kind_name(w.kind));
    return out;
  }
};

inline Merged merged(const std::vector<std::vector<Group>>& docs, const MergeOptions& options = {}) {
  auto r = merge_groups(docs, options);
  EXPECT_TRUE(r) << (r ? "" : merge_error_message(r.error()));
  if (!r) return Merged{};
  std::string bytes(r->merged.view());
  Document doc = emit::testing::read_back(bytes);
  return Merged{std::move(*r), std::move(doc)};
}

// The texts joined by "|".
inline std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "|" : "") + items[i];
  return out;
}

}  // namespace qdl::merge::testing
