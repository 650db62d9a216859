#include "dict/recode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "text/parser.hpp"

using namespace qdl::dict;
using qdl::text::ParsedFile;

namespace {

// One group as AGS4 text: headings, types, then DATA rows (cells joined by ",").
std::string group(std::string_view code, std::vector<std::string> headings, std::vector<std::string> types,
                  std::vector<std::vector<std::string>> rows) {
  auto line = [](std::string_view tag, const std::vector<std::string>& cells) {
    std::string out = "\"" + std::string(tag) + "\"";
    for (const auto& c : cells) out += ",\"" + c + "\"";
    return out + "\r\n";
  };
  std::string out = line("GROUP", {std::string(code)}) + line("HEADING", headings);
  out += line("UNIT", std::vector<std::string>(headings.size())) + line("TYPE", types);
  for (const auto& r : rows) out += line("DATA", r);
  return out + "\r\n";
}

std::string tran(std::string_view rcon) {
  return group("TRAN", {"TRAN_ISNO", "TRAN_RCON"}, {"X", "X"}, {{"1", std::string(rcon)}});
}

std::string abbr(std::vector<std::vector<std::string>> rows) {
  return group("ABBR", {"ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"}, {"X", "X", "X"}, rows);
}

struct Docs {
  std::vector<ParsedFile> files;
  std::vector<const ParsedFile*> ptrs;
  explicit Docs(std::initializer_list<std::string> texts) {
    for (const auto& t : texts) {
      auto p = qdl::text::parse_document(t, {});
      EXPECT_TRUE(p.has_value());
      files.push_back(std::move(*p));
    }
    for (const auto& f : files) ptrs.push_back(&f);
  }
  std::span<const ParsedFile* const> span() const { return ptrs; }
};

const DictionaryView kView = DictionaryView::standard(DictVersion::V4_2);

std::string refusal(const Docs& docs, const RecodeMap& map) {
  auto r = plan_recode(docs.span(), kView, map, CodeCaseMode::Keep);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : recode_error_message(r.error());
}

}  // namespace

TEST(Recode, SplitAndRecodeCells) {
  std::map<std::string, std::string, std::less<>> rules = {{"A", "X"}};
  EXPECT_EQ(recode_cell("A+B", "+", rules), std::optional<std::string>("X+B"));
  EXPECT_EQ(recode_cell("A+B", std::nullopt, rules), std::nullopt);
  EXPECT_EQ(recode_cell("A + B", "+", rules), std::nullopt);
  EXPECT_EQ(recode_cell("A", "+", rules), std::optional<std::string>("X"));
  EXPECT_EQ(recode_cell("A++A", "+", rules), std::optional<std::string>("X++X"));
  EXPECT_EQ(split_codes("A + B", "+"), (std::vector<std::string_view>{"A ", " B"}));
  EXPECT_EQ(split_codes("A+", "+"), (std::vector<std::string_view>{"A", ""}));
}

TEST(Recode, MapRewritesPaCells) {
  Docs docs{tran("+") + group("SAMP", {"LOCA_ID", "SAMP_TYPE"}, {"ID", "PA"}, {{"BH1", "U"}, {"BH1", "U+B"}, {"BH2", "B"}}),
            group("SAMP", {"LOCA_ID", "SAMP_TYPE"}, {"ID", "PA"}, {{"BH3", "U+B"}})};
  RecodeMap map = {{"SAMP_TYPE", {{"U", "UNDIST"}}}};
  auto planned = plan_recode(docs.span(), kView, map, CodeCaseMode::Keep);
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->plan, map);
  auto edits = apply_recode(docs.span(), kView, planned->plan);
  // The second input has no TRAN_RCON: its "U+B" is one code, which has no rule.
  ASSERT_EQ(edits.cell_edits.size(), 2u);
  EXPECT_EQ(edits.cell_edits[0].value, "UNDIST");
  EXPECT_EQ(edits.cell_edits[1].value, "UNDIST+B");
  EXPECT_EQ(edits.cell_edits[1].row, 1u);
  EXPECT_EQ(edits.cell_edits[1].column, 1u);
}

TEST(Recode, Refusals) {
  Docs docs{group("SAMP", {"SAMP_TYPE", "SAMP_REM"}, {"PA", "X"}, {{"U", "x"}}) +
            abbr({{"SAMP_TYPE", "W", "w"}, {"LOCA_TYPE", "CP", "cp"}})};
  EXPECT_EQ(refusal(docs, {{"SAMP_REM", {{"x", "y"}}}}),
            "recode names SAMP_REM, which no input carries as a PA heading; only PA codes can be recoded");
  EXPECT_EQ(refusal(docs, {{"LOCA_TYPE", {{"CP", "XX"}}}}),  // PA only through ABBR rows
            "recode names LOCA_TYPE, which no input carries as a PA heading; only PA codes can be recoded");
  EXPECT_EQ(refusal(docs, {{"SAMP_TYPE", {{"u", "UNDIST"}}}}),
            "recode maps u under SAMP_TYPE, but no input uses that code there (codes are matched exactly, letter "
            "case included)");
  EXPECT_EQ(refusal(docs, {{"SAMP_TYPE", {{"U", ""}}}}),
            "recode maps U under SAMP_TYPE to an empty code; name the code to rewrite it to");
  for (const char* target : {"UND\nIST", "UNDIST\r", "\r\n"})  // no cell may hold a line break
    EXPECT_EQ(refusal(docs, {{"SAMP_TYPE", {{"U", target}}}}),
              "recode maps U under SAMP_TYPE to a code holding a line break (CR or LF), which no AGS4 cell may "
              "hold; name the code without it");
  // Two refusals: the smaller heading first, then the smaller code.
  EXPECT_EQ(refusal(docs, {{"SAMP_TYPE", {{"Z", "1"}, {"Y", "1"}}}, {"SAMP_REM", {}}}),
            "recode names SAMP_REM, which no input carries as a PA heading; only PA codes can be recoded");
  EXPECT_EQ(refusal(docs, {{"SAMP_TYPE", {{"Z", "1"}, {"Y", "1"}}}}),
            "recode maps Y under SAMP_TYPE, but no input uses that code there (codes are matched exactly, letter "
            "case included)");
  // Accepted: a code found only in ABBR, a one-space target, an empty map of a PA heading.
  EXPECT_TRUE(plan_recode(docs.span(), kView, {{"SAMP_TYPE", {{"W", " "}}}}, CodeCaseMode::Keep).has_value());
  EXPECT_TRUE(plan_recode(docs.span(), kView, {{"SAMP_TYPE", {}}}, CodeCaseMode::Keep).has_value());
}

TEST(Recode, CaseStandardisation) {
  Docs docs{abbr({{"LOCA_TYPE", "cp", "cable percussion"}}) + group("LOCA", {"LOCA_ID", "LOCA_TYPE"}, {"ID", "PA"}, {{"BH1", "cp"}}),
            abbr({{"LOCA_TYPE", "CP", "Cable percussion (shell and auger)"}})};
  auto standard = plan_recode(docs.span(), kView, {}, CodeCaseMode::Standard);
  ASSERT_TRUE(standard.has_value());
  RecodePlan expected_plan = {{"LOCA_TYPE", {{"CP", "CP"}, {"cp", "CP"}}}};
  EXPECT_EQ(standard->plan, expected_plan);
  ASSERT_EQ(standard->findings.size(), 1u);
  const CodeCaseFinding& f = standard->findings[0];
  EXPECT_EQ(f.heading, "LOCA_TYPE");
  ASSERT_EQ(f.spellings.size(), 2u);
  EXPECT_EQ(f.spellings[0].code, "cp");
  EXPECT_EQ(f.spellings[0].inputs, std::vector<std::uint32_t>{0});
  EXPECT_EQ(f.spellings[1].code, "CP");
  EXPECT_EQ(f.spellings[1].inputs, std::vector<std::uint32_t>{1});
  EXPECT_EQ(f.suggested, std::optional<std::string>("CP"));
  EXPECT_EQ(f.resolved, std::optional<std::string>("CP"));

  auto edits = apply_recode(docs.span(), kView, standard->plan);
  ASSERT_EQ(edits.row_drops.size(), 1u);
  EXPECT_EQ(edits.row_drops[0].input, 1u);
  // ABBR row 0 of input 0: code and (differing) description; LOCA's PA cell.
  ASSERT_EQ(edits.cell_edits.size(), 3u);
  EXPECT_EQ(edits.cell_edits[0].group, "ABBR");
  EXPECT_EQ(edits.cell_edits[0].value, "CP");
  EXPECT_EQ(edits.cell_edits[1].value, *lookup_abbreviation(kView, "LOCA_TYPE", "CP"));
  EXPECT_EQ(edits.cell_edits[2].group, "LOCA");
  EXPECT_EQ(edits.cell_edits[2].value, "CP");
  EXPECT_TRUE(edits.collisions.empty());

  auto keep = plan_recode(docs.span(), kView, {}, CodeCaseMode::Keep);
  ASSERT_TRUE(keep.has_value());
  EXPECT_TRUE(keep->plan.empty());
  EXPECT_EQ(keep->findings[0].suggested, std::optional<std::string>("CP"));
  EXPECT_FALSE(keep->findings[0].resolved);
  EXPECT_TRUE(apply_recode(docs.span(), kView, keep->plan).cell_edits.empty());

  // No standard code matches: nothing planned, nothing suggested.
  Docs odd{abbr({{"LOCA_TYPE", "zq", "a"}, {"LOCA_TYPE", "ZQ", "b"}})};
  auto none = plan_recode(odd.span(), kView, {}, CodeCaseMode::Standard);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->plan.empty());
  EXPECT_FALSE(none->findings[0].suggested);
}

TEST(Recode, RewriteToADeclaredCodeDropsTheRow) {
  Docs docs{group("SAMP", {"SAMP_TYPE"}, {"PA"}, {{"U"}}) + abbr({{"SAMP_TYPE", "U", "u"}, {"SAMP_TYPE", "UNDIST", "x"}})};
  auto edits = apply_recode(docs.span(), kView, {{"SAMP_TYPE", {{"U", "UNDIST"}}}});
  ASSERT_EQ(edits.row_drops.size(), 1u);
  EXPECT_EQ(edits.row_drops[0].row, 0u);
}

TEST(Recode, KeyCollisions) {
  // ZZZZ is unknown to the registry: all its headings form the key.
  Docs docs{group("ZZZZ", {"ZZZZ_CODE", "ZZZZ_N"}, {"PA", "X"}, {{"A", "1"}, {"B", "1"}, {"D", "2"}, {"D", "2"}})};
  auto edits = apply_recode(docs.span(), kView, {{"ZZZZ_CODE", {{"A", "C"}, {"B", "C"}, {"D", "E"}}}});
  ASSERT_EQ(edits.collisions.size(), 1u);  // the two D rows were duplicates already
  const RecodeCollision& c = edits.collisions[0];
  EXPECT_EQ(c.group, "ZZZZ");
  EXPECT_EQ(c.key, (std::vector<std::string>{"C", "1"}));
  ASSERT_EQ(c.rows.size(), 2u);
  EXPECT_EQ(c.rows[0].key_before, (std::vector<std::string>{"A", "1"}));
  EXPECT_EQ(c.rows[1].key_before, (std::vector<std::string>{"B", "1"}));
  EXPECT_EQ(c.codes, (std::vector<std::pair<std::string, std::string>>{{"ZZZZ_CODE", "A"}, {"ZZZZ_CODE", "B"}}));

  // A registry group: only its KEY headings count (LOCA_ID for LOCA), so rows
  // that differ elsewhere still collide on LOCA_ID.
  Docs loca{group("LOCA", {"LOCA_ID", "LOCA_TYPE"}, {"PA", "PA"}, {{"A", "x"}, {"B", "y"}})};
  auto e2 = apply_recode(loca.span(), kView, {{"LOCA_ID", {{"A", "C"}, {"B", "C"}}}});
  ASSERT_EQ(e2.collisions.size(), 1u);
  EXPECT_EQ(e2.collisions[0].key, std::vector<std::string>{"C"});
}

// Collisions across inputs: a group's key is the headings any input carries
// (here a heading only the second input has, its cell empty in the first),
// rows are listed by input then row, and collisions found by fewer KEY
// columns come first whatever the groups' order.
TEST(Recode, KeyCollisionsAcrossInputsFewestKeyColumnsFirst) {
  Docs docs{group("AAAA", {"AAAA_CODE"}, {"PA"}, {{"A"}}) + group("LOCA", {"LOCA_ID"}, {"PA"}, {{"A"}}),
            group("AAAA", {"AAAA_CODE", "AAAA_N"}, {"PA", "X"}, {{"B", ""}, {"C", "1"}}) +
                group("LOCA", {"LOCA_ID"}, {"PA"}, {{"B"}})};
  auto edits = apply_recode(docs.span(), kView, {{"AAAA_CODE", {{"A", "Z"}, {"B", "Z"}, {"C", "Z"}}},
                                                  {"LOCA_ID", {{"A", "Z"}, {"B", "Z"}}}});
  ASSERT_EQ(edits.collisions.size(), 2u);
  const RecodeCollision& loca = edits.collisions[0];
  EXPECT_EQ(loca.group, "LOCA");
  EXPECT_EQ(loca.key, std::vector<std::string>{"Z"});
  ASSERT_EQ(loca.rows.size(), 2u);
  EXPECT_EQ(std::make_pair(loca.rows[0].input, loca.rows[0].row), std::make_pair(0u, 0u));
  EXPECT_EQ(std::make_pair(loca.rows[1].input, loca.rows[1].row), std::make_pair(1u, 0u));
  const RecodeCollision& aaaa = edits.collisions[1];
  EXPECT_EQ(aaaa.group, "AAAA");
  EXPECT_EQ(aaaa.key, (std::vector<std::string>{"Z", ""}));  // the row holding "1" keeps its own key
  ASSERT_EQ(aaaa.rows.size(), 2u);
  EXPECT_EQ(aaaa.rows[0].key_before, (std::vector<std::string>{"A", ""}));
  EXPECT_EQ(aaaa.rows[1].key_before, (std::vector<std::string>{"B", ""}));
  EXPECT_EQ(aaaa.codes, (std::vector<std::pair<std::string, std::string>>{{"AAAA_CODE", "A"}, {"AAAA_CODE", "B"}}));
}

namespace {

// The first collision apply_recode finds under `plan`, or none.
std::optional<RecodeCollision> first_collision(const Docs& docs, const RecodePlan& plan) {
  RecodeEdits edits = apply_recode(docs.span(), kView, plan);
  if (edits.collisions.empty()) return std::nullopt;
  return edits.collisions.front();
}

void expect_same(const std::optional<RecodeCollision>& got, const std::optional<RecodeCollision>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->group, want->group);
  EXPECT_EQ(got->key, want->key);
  EXPECT_EQ(got->codes, want->codes);
  ASSERT_EQ(got->rows.size(), want->rows.size());
  for (std::size_t i = 0; i < want->rows.size(); ++i) {
    EXPECT_EQ(got->rows[i].input, want->rows[i].input);
    EXPECT_EQ(got->rows[i].row, want->rows[i].row);
    EXPECT_EQ(got->rows[i].key_before, want->rows[i].key_before);
  }
}

}  // namespace

// Takes the rules of `whole` named by `rules` out of a search, in every order,
// checking after each that its first collision is apply_recode's under the
// rules left; the number of orders walked.
int walk_every_order(const Docs& docs, const RecodePlan& whole,
                     const std::vector<std::pair<std::string, std::string>>& rules) {
  std::vector<std::size_t> order(rules.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  int orders = 0;
  do {
    CollisionSearch search(docs.span(), whole);
    RecodePlan left = whole;
    expect_same(search.front(), first_collision(docs, left));
    for (std::size_t i : order) {
      const auto& [heading, code] = rules[i];
      search.drop(heading, code);
      left[heading].erase(code);
      expect_same(search.front(), first_collision(docs, left));
    }
    search.drop(rules.front().first, rules.front().second);  // no rule left to take out
    EXPECT_FALSE(search.front().has_value());
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()) && !::testing::Test::HasFailure());
  return orders;
}

// Taking rules out one by one, the search's first collision is apply_recode's
// under the rules left: rows move back to their own key, meet rows that no
// rule rewrites, part from collisions and make new ones, across groups,
// inputs and concatenated codes, in every order of taking out. A plan that
// rewrites no two values of a column alike makes none, until a rule taken
// out leaves a value as it was beside one rewritten to it.
TEST(Recode, CollisionSearchFollowsTheRulesLeft) {
  Docs docs{tran("+") + group("ZZZZ", {"ZZZZ_CODE", "ZZZZ_N"}, {"PA", "X"},
                              {{"A", "1"}, {"B", "1"}, {"C", "1"}, {"A+B", "2"}, {"C+C", "2"}, {"B+C", "2"}}) +
                group("LOCA", {"LOCA_ID"}, {"PA"}, {{"A"}, {"B"}}),
            tran("+") + group("LOCA", {"LOCA_ID"}, {"PA"}, {{"Z"}, {"C"}}) +
                group("ZZZZ", {"ZZZZ_CODE", "ZZZZ_N"}, {"PA", "X"}, {{"A+C", "2"}, {"D", "1"}})};
  const RecodePlan colliding{{"ZZZZ_CODE", {{"A", "B"}, {"B", "C"}, {"C", "A"}, {"D", "A"}}},
                             {"LOCA_ID", {{"A", "Z"}, {"B", "C"}}}};
  EXPECT_EQ(walk_every_order(docs, colliding,
                             {{"ZZZZ_CODE", "A"}, {"ZZZZ_CODE", "B"}, {"ZZZZ_CODE", "C"}, {"ZZZZ_CODE", "D"},
                              {"LOCA_ID", "A"}, {"LOCA_ID", "B"}}),
            720);

  const RecodePlan apart{{"ZZZZ_CODE", {{"A", "B"}, {"B", "C"}, {"C", "E"}}}, {"LOCA_ID", {{"A", "Y"}, {"B", "X"}}}};
  EXPECT_FALSE(CollisionSearch(docs.span(), apart).front().has_value());
  CollisionSearch search(docs.span(), apart);
  search.drop("ZZZZ_CODE", "B");  // B kept beside A rewritten to B
  EXPECT_TRUE(search.front().has_value());
  EXPECT_EQ(walk_every_order(docs, apart,
                             {{"ZZZZ_CODE", "A"}, {"ZZZZ_CODE", "B"}, {"ZZZZ_CODE", "C"}, {"LOCA_ID", "A"},
                              {"LOCA_ID", "B"}}),
            120);
}

// Whether some of a map's rules could leave two ABBR codes of a heading
// equal ignoring case but not equal, so that the standard code-case mode
// plans a case rewrite.
TEST(Recode, CaseRewritesPossible) {
  const std::string codes = abbr({{"SAMP_TYPE", "A", "a"}, {"SAMP_TYPE", "B", "b"}, {"SAMP_TYPE", "ES", "es"}});
  struct Case {
    RecodeMap map;
    bool possible;
  };
  const std::vector<Case> cases{
      {{}, false},
      {{{"SAMP_TYPE", {{"A", "B"}}}}, false},                // B as written and as rewritten
      {{{"SAMP_TYPE", {{"A", "b"}}}}, true},                 // b beside B
      {{{"SAMP_TYPE", {{"A", "es"}}}}, true},                // es beside ES
      {{{"SAMP_TYPE", {{"A", "b"}, {"B", "b"}}}}, true},     // without the second rule: b beside B
      {{{"SAMP_TYPE", {{"ES", "Es"}}}}, false},              // one code, read two ways
      {{{"LOCA_ID", {{"A", "b"}}}}, false},                  // another heading's codes
  };
  Docs docs{codes};
  for (const Case& c : cases) EXPECT_EQ(case_rewrites_possible(docs.span(), c.map), c.possible);
  Docs variants{abbr({{"SAMP_TYPE", "U", "u"}, {"SAMP_TYPE", "u", "u"}})};
  EXPECT_TRUE(case_rewrites_possible(variants.span(), {}));
}

// The standard mode's plan kept as rules are given up, in every order, is
// the plan of the rules left made afresh; giving a rule up says whether the
// case rewrites planned beside the rules left changed.
TEST(Recode, StandardPlanFollowsTheRulesLeft) {
  Docs docs{abbr({{"SAMP_TYPE", "U", "u"}, {"SAMP_TYPE", "u", "u"}, {"SAMP_TYPE", "ES", "es"}, {"SAMP_TYPE", "es", "es"},
                  {"SAMP_TYPE", "A", "a"}, {"SAMP_TYPE", "B", "b"}, {"SAMP_TYPE", "b", "b"}})};
  // W is declared by no ABBR row: its rule decides the spellings of its target alone.
  const RecodeMap whole{{"SAMP_TYPE", {{"U", "B"}, {"es", "A"}, {"W", "u"}, {"b", "ES"}}}};
  const auto case_rewrites = [](RecodePlan plan, const RecodeMap& rules) {
    for (const auto& [heading, codes] : rules)
      for (const auto& rule : codes) plan[heading].erase(rule.first);
    return plan;
  };
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& rule : whole.at("SAMP_TYPE")) order.push_back(rule);
  std::sort(order.begin(), order.end());
  int orders = 0, changes = 0;
  do {
    StandardPlan kept(docs.span(), kView, whole);
    RecodeMap left = whole;
    EXPECT_EQ(kept.plan(), recode_plan(docs.span(), kView, left, CodeCaseMode::Standard));
    for (const auto& [code, target] : order) {
      const RecodePlan before = case_rewrites(recode_plan(docs.span(), kView, left, CodeCaseMode::Standard), left);
      EXPECT_FALSE(kept.give_up("SAMP_TYPE", code, target + "x"));  // not its target: nothing given up
      const bool changed = kept.give_up("SAMP_TYPE", code, target);
      left["SAMP_TYPE"].erase(code);
      const RecodePlan fresh = StandardPlan(docs.span(), kView, left).plan();
      EXPECT_EQ(kept.plan(), fresh) << code;
      EXPECT_EQ(changed, case_rewrites(fresh, left) != before) << code;
      changes += changed;
    }
    EXPECT_FALSE(kept.give_up("SAMP_TYPE", "U", "B"));  // given up already
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()) && !HasFailure());
  EXPECT_EQ(orders, 24);
  EXPECT_GT(changes, 0);
}
