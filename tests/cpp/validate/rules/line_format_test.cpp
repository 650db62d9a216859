// Records whose fields hold control bytes other than CR and LF (a tab, say)
// read as any other record: the descriptor and quoting rules still apply,
// and nothing is reported for the bytes themselves.
#include <gtest/gtest.h>

#include "validate/rules/families.hpp"

namespace qdl::validate {
namespace {

TEST(LineFormat, ControlBytesInsideFields) {
  const std::string doc =
      "\"GROUP\",\"PROJ\"\r\n"
      "\"DATA\",\"a\tb\"\r\n"
      "\"DTA\",\"a\tb\"\r\n"
      "\"DATA\",\"a\tb\r\n"
      "\"DATA\",\"a\x01\x1f\"\r\n"
      "\"DATA\",\"a\"b\t\"\r\n";
  text::ParseOptions parse_options;
  parse_options.lossy = true;
  auto parsed = text::parse_document(doc, parse_options);
  ASSERT_TRUE(parsed);
  const dict::DictionaryView view = dict::DictionaryView::standard(dict::DictVersion::V4_1_1);
  ValidateOptions options;
  options.include_fyi = true;
  FindingsByRule found;
  check_line_format(RuleContext{*parsed, view, options}, found);
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& [label, list] : found)
    for (const Finding& f : list) got.emplace_back(label, f.line.value_or(0));
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"AGS Format Rule 3", 3}, {"AGS Format Rule 5", 4}, {"AGS Format Rule 5", 6}};
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace qdl::validate
