// The TRAN stamp: seven optional caller values become a stamp, no stamp, or
// a refusal of a partial one; a stamp becomes the TRAN group synthesis adds.
#include "emit/emit.hpp"
#include "unicode/unicode.hpp"

namespace qdl::emit {
namespace {

// A blank value counts as absent: "  " trims to empty and is treated like an unset one.
bool given(const std::optional<std::string_view>& v) { return v && !unicode::trim(*v).empty(); }

}  // namespace

Expected<std::optional<TranStamp>, IncompleteTran> build_tran_stamp(const TranValues& v) {
  IncompleteTran error;
  // Pairs are checked in this order, so the names in `missing`, and in the message built from
  // them, follow it too.
  const std::pair<const std::optional<std::string_view>*, std::string_view> required[] = {
      {&v.issue, "issue"}, {&v.date, "date"}, {&v.producer, "producer"}, {&v.recipient, "recipient"},
      {&v.status, "status"}};
  for (const auto& [value, name] : required)
    if (!given(*value)) error.missing.push_back(name);
  const bool optional_given = given(v.description) || given(v.remarks);
  // Only a wholly absent set means no stamp. Remarks alone, with all five required values blank,
  // go on to the refusal and list all five.
  if (error.missing.size() == std::size(required) && !optional_given) return std::optional<TranStamp>();
  if (!error.missing.empty()) return unexpected(std::move(error));
  // Each required value is known to be set here, and is copied untrimmed. The AGS edition stays
  // empty, which makes tran_group use the dictionary's.
  TranStamp stamp{std::string(*v.issue), std::string(*v.date),   std::string(*v.producer),
                  std::string(*v.recipient), std::string(*v.status), std::string(), std::nullopt, std::nullopt};
  // A blank description or remark stays unset, so tran_group adds no column for it.
  if (given(v.description)) stamp.description = std::string(*v.description);
  if (given(v.remarks)) stamp.remarks = std::string(*v.remarks);
  return std::optional<TranStamp>(std::move(stamp));
}

std::string incomplete_tran_message(const IncompleteTran& error) {
  std::string names;
  for (std::string_view name : error.missing) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  // The text is fixed: users and the Python layer match on it.
  return "incomplete TRAN: missing " + names +
         ". All five are REQUIRED headings (TRAN_ISNO/DATE/PROD/RECV/STAT), so a partial stamp would emit a TRAN "
         "that fails Rule 10b. Supply all five, or none to omit TRAN and let Rule 14 report the gap.";
}

GroupMatrix tran_group(const TranStamp& stamp, dict::DictVersion edition) {
  GroupMatrix g;
  g.code = "TRAN";
  g.headings = {"TRAN_ISNO", "TRAN_DATE", "TRAN_PROD", "TRAN_STAT", "TRAN_AGS", "TRAN_RECV", "TRAN_DLIM", "TRAN_RCON"};
  const std::string_view ags =
      unicode::trim(stamp.ags).empty() ? dict::edition_name(edition) : std::string_view(stamp.ags);
  // Cells match the headings by position: status precedes the recipient, unlike in the stamp.
  std::vector<std::string_view> row = {stamp.issue, stamp.date, stamp.producer, stamp.status,
                                       ags,         stamp.recipient, "|",       "+"};
  // Heading and cell are added together, keeping the row as wide as the headings.
  if (stamp.description) {
    g.headings.emplace_back("TRAN_DESC");
    row.push_back(*stamp.description);
  }
  if (stamp.remarks) {
    g.headings.emplace_back("TRAN_REM");
    row.push_back(*stamp.remarks);
  }
  // Sized after the optional columns, so units and types cover all 8 to 10 headings. Index 1 is
  // TRAN_DATE and must follow any reordering.
  g.units.assign(g.headings.size(), "");
  g.types.assign(g.headings.size(), "X");
  g.units[1] = "yyyy-mm-dd";
  g.types[1] = "DT";
  g.rows.add_row(row);
  return g;
}

}  // namespace qdl::emit
