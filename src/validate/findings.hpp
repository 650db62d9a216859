// The findings model: one finding, where it points, the ordered collection filed
// by rule label, counts per tier and the two text renderings of a report.
//
// Rule families only append (add_finding); nothing here reads a document.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qdl::validate {

enum class Severity : std::uint8_t { Error, Warning, Fyi, Count };
enum class LocationTarget : std::uint8_t { Line, Heading, Cell, Group };

struct CharSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // exclusive; both count Unicode code points from 0
  bool operator==(const CharSpan&) const = default;
};

// Where inside a record a finding points. The default is the whole line.
struct Location {
  LocationTarget target = LocationTarget::Line;
  std::optional<std::uint32_t> field_index;  // among the fields after the row tag, from 0
  std::optional<std::string> heading;
  std::optional<std::uint32_t> data_row;     // among the group's DATA rows, from 1
  std::optional<CharSpan> char_span;
};

struct Finding {
  std::optional<std::uint32_t> line;  // absent for the file or a group as a whole
  std::string group;                  // empty for line-level findings
  std::string desc;
  Location location;
  Severity severity = Severity::Error;
};

// Rule label -> findings filed under it. Labels iterate in ascending byte order
// ("AGS Format Rule 10a" before "AGS Format Rule 2"); within a label the
// findings keep their order of addition. The tier of a finding is its
// severity, never parsed from the label.
using FindingsByRule = std::map<std::string, std::vector<Finding>, std::less<>>;

// Files one finding at the end of its label's list. Never fails.
void add_finding(FindingsByRule& findings, std::string_view label, std::optional<std::uint32_t> line,
                 std::string group, std::string desc, Location location = {},
                 Severity severity = Severity::Error);

struct TierCounts {
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  std::uint64_t fyi = 0;
};

TierCounts count_by_tier(const FindingsByRule& findings);
std::size_t count_findings(const FindingsByRule& findings);

// "heading", "cell", "group"; empty for Line (the key is left out).
std::string_view target_name(LocationTarget target);
// "warning", "fyi"; empty for Error (the key is left out).
std::string_view severity_name(Severity severity);

// The report JSON: {"file": ..., "findings": {label: [finding, ...]}}, pretty
// with a two-space indent and no final newline.
std::string render_findings_json(std::string_view file, const FindingsByRule& findings);

// One compact object per finding, "rule" first, each line ended by "\n"; empty
// text for no findings.
std::string render_findings_ndjson(const FindingsByRule& findings);

// The compact findings map {label: [finding, ...]} that fix and emit results
// carry; "{}" when empty.
std::string write_findings_json(const FindingsByRule& findings);

// One of the renderings above made piece by piece, so that a caller can hand
// each piece on and drop it before the next is made: the pieces in order are
// the rendering's text, each piece holding whole findings. The findings (and
// the file name) must outlive the object, unchanged.
class RenderedPieces {
 public:
  static RenderedPieces report_json(std::string_view file, const FindingsByRule& findings);
  static RenderedPieces report_ndjson(const FindingsByRule& findings);
  static RenderedPieces findings_json(const FindingsByRule& findings);

  // Appends the next piece to `out`: whole findings until the piece holds
  // `piece_bytes` or more (and at least one byte), or the rest of the text.
  // False, with nothing appended, once the text is complete.
  bool next(std::string& out, std::size_t piece_bytes);

  // A generous guess at the whole text's size, for a caller that keeps it whole.
  std::size_t size_hint() const;

 private:
  enum class Shape : std::uint8_t { Report, Lines, Map };
  enum class Stage : std::uint8_t { Open, Findings, Done };
  RenderedPieces(Shape shape, std::string_view file, const FindingsByRule& findings);

  Shape shape_;
  Stage stage_ = Stage::Open;
  std::string_view file_;
  const FindingsByRule* findings_;
  FindingsByRule::const_iterator label_;
  std::size_t index_ = 0;  // of the next finding under `label_`
};

}  // namespace qdl::validate
