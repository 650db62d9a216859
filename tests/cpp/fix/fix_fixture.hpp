// Small AGS4 documents for the fix tests, and the calls the tests share.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../validate/parse_fixture.hpp"
#include "fix/fix.hpp"

namespace qdl::fix {

// Every line followed by CR LF.
inline std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

// The groups every test document starts with: PROJ, TRAN (4.1.1, the record-link
// defaults set), UNIT, TYPE. No finding of any tier on their own.
inline std::string head_groups(std::string_view dlim = "|", std::string_view rcon = "+") {
  return crlf({"\"GROUP\",\"PROJ\"", "\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"", "\"UNIT\",\"\",\"\"",
               "\"TYPE\",\"ID\",\"X\"", "\"DATA\",\"P1\",\"Site\"", "",
               "\"GROUP\",\"TRAN\"",
               "\"HEADING\",\"TRAN_ISNO\",\"TRAN_DATE\",\"TRAN_PROD\",\"TRAN_STAT\",\"TRAN_AGS\",\"TRAN_RECV\","
               "\"TRAN_DLIM\",\"TRAN_RCON\"",
               "\"UNIT\",\"\",\"yyyy-mm-dd\",\"\",\"\",\"\",\"\",\"\",\"\"",
               "\"TYPE\",\"X\",\"DT\",\"X\",\"X\",\"X\",\"X\",\"X\",\"X\"",
               "\"DATA\",\"1\",\"2024-05-01\",\"P\",\"FINAL\",\"4.1.1\",\"R\",\"" + std::string(dlim) + "\",\"" +
                   std::string(rcon) + "\"",
               "",
               "\"GROUP\",\"UNIT\"",
               "\"HEADING\",\"UNIT_UNIT\",\"UNIT_DESC\"",
               "\"UNIT\",\"\",\"\"",
               "\"TYPE\",\"X\",\"X\"",
               "\"DATA\",\"m\",\"metre\"",
               "\"DATA\",\"yyyy-mm-dd\",\"date\"",
               "\"DATA\",\"yyyy-mm-ddThh:mm\",\"date and time\"",
               "",
               "\"GROUP\",\"TYPE\"",
               "\"HEADING\",\"TYPE_TYPE\",\"TYPE_DESC\"",
               "\"UNIT\",\"\",\"\"",
               "\"TYPE\",\"X\",\"X\"",
               "\"DATA\",\"2DP\",\"2 decimal places\"",
               "\"DATA\",\"DT\",\"date time\"",
               "\"DATA\",\"ID\",\"identifier\"",
               "\"DATA\",\"PA\",\"abbreviation\"",
               "\"DATA\",\"X\",\"text\"",
               ""});
}

// A LOCA group with the given DATA lines after its header rows (ID, PA, 2DP).
inline std::string loca(std::initializer_list<std::string_view> data) {
  std::string out = crlf({"\"GROUP\",\"LOCA\"", "\"HEADING\",\"LOCA_ID\",\"LOCA_TYPE\",\"LOCA_GL\"",
                          "\"UNIT\",\"\",\"\",\"m\"", "\"TYPE\",\"ID\",\"PA\",\"2DP\""});
  for (std::string_view line : data) {
    out += line;
    out += "\r\n";
  }
  return out;
}

// An ABBR group declaring (heading, code) pairs.
inline std::string abbr(std::initializer_list<std::pair<std::string_view, std::string_view>> codes) {
  std::string out = crlf({"\"GROUP\",\"ABBR\"", "\"HEADING\",\"ABBR_HDNG\",\"ABBR_CODE\",\"ABBR_DESC\"",
                          "\"UNIT\",\"\",\"\",\"\"", "\"TYPE\",\"X\",\"X\",\"X\""});
  for (const auto& [heading, code] : codes)
    out += "\"DATA\",\"" + std::string(heading) + "\",\"" + std::string(code) + "\",\"description\"\r\n";
  return out + "\r\n";
}

// The options fix_file uses: warnings on, FYI notes off.
inline FixOptions fix_file_options() {
  FixOptions options;
  options.validate.include_warnings = true;
  return options;
}

using validate::parse;

inline FixOutcome fixed(std::string_view source, const FixOptions& options = fix_file_options()) {
  auto r = fix_document(source, options);
  if (!r) throw std::runtime_error("fix failed: " + fix_error_message(r.error()));
  return std::move(r).value();
}

inline std::vector<std::string_view> kinds(const std::vector<AppliedFix>& fixes) {
  std::vector<std::string_view> out;
  for (const AppliedFix& f : fixes) out.push_back(fix_kind_name(f.kind));
  return out;
}

}  // namespace qdl::fix
