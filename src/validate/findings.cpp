// Findings: filing, counting and the JSON / NDJSON renderings of a report.
#include "validate/findings.hpp"

#include "json/json.hpp"

namespace qdl::validate {
namespace {

// The members of one finding after "rule" (NDJSON) or as a whole object: the
// key order is fixed, and absent values are left out except "line".
void write_finding_members(json::Writer& w, const Finding& f) {
  if (f.line)
    w.member_uint("line", *f.line);
  else
    w.member_null("line");
  w.member("group", f.group);
  w.member("desc", f.desc);
  const Location& loc = f.location;
  if (loc.target != LocationTarget::Line) w.member("target", target_name(loc.target));
  if (loc.field_index) w.member_uint("field_index", *loc.field_index);
  if (loc.heading) w.member("heading", *loc.heading);
  if (loc.data_row) w.member_uint("data_row", *loc.data_row);
  if (loc.char_span) {
    w.key("char_span").begin_array();
    w.uinteger(loc.char_span->start).uinteger(loc.char_span->end);
    w.end_array();
  }
  if (f.severity != Severity::Error) w.member("severity", severity_name(f.severity));
}

void write_findings_map(json::Writer& w, const FindingsByRule& findings) {
  w.begin_object();
  for (const auto& [label, list] : findings) {
    w.key(label).begin_array();
    for (const Finding& f : list) {
      w.begin_object();
      write_finding_members(w, f);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

}  // namespace

void add_finding(FindingsByRule& findings, std::string_view label, std::optional<std::uint32_t> line,
                 std::string group, std::string desc, Location location, Severity severity) {
  auto it = findings.find(label);
  if (it == findings.end()) it = findings.emplace(std::string(label), std::vector<Finding>{}).first;
  it->second.push_back(Finding{line, std::move(group), std::move(desc), std::move(location), severity});
}

TierCounts count_by_tier(const FindingsByRule& findings) {
  TierCounts counts;
  for (const auto& [label, list] : findings) {
    for (const Finding& f : list) {
      switch (f.severity) {
        case Severity::Error: ++counts.errors; break;
        case Severity::Warning: ++counts.warnings; break;
        case Severity::Fyi: ++counts.fyi; break;
      }
    }
  }
  return counts;
}

std::size_t count_findings(const FindingsByRule& findings) {
  std::size_t n = 0;
  for (const auto& [label, list] : findings) n += list.size();
  return n;
}

std::string_view target_name(LocationTarget target) {
  switch (target) {
    case LocationTarget::Heading: return "heading";
    case LocationTarget::Cell: return "cell";
    case LocationTarget::Group: return "group";
    case LocationTarget::Line: break;
  }
  return {};
}

std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::Warning: return "warning";
    case Severity::Fyi: return "fyi";
    case Severity::Error: break;
  }
  return {};
}

std::string render_findings_json(std::string_view file, const FindingsByRule& findings) {
  std::string out;
  json::Writer w(out, /*pretty=*/true);
  w.begin_object();
  w.member("file", file);
  w.key("findings");
  write_findings_map(w, findings);
  w.end_object();
  return out;
}

std::string render_findings_ndjson(const FindingsByRule& findings) {
  std::string out;
  for (const auto& [label, list] : findings) {
    for (const Finding& f : list) {
      json::Writer w(out);
      w.begin_object();
      w.member("rule", label);
      write_finding_members(w, f);
      w.end_object();
      out.push_back('\n');
    }
  }
  return out;
}

std::string write_findings_json(const FindingsByRule& findings) {
  std::string out;
  json::Writer w(out);
  write_findings_map(w, findings);
  return out;
}

}  // namespace qdl::validate
