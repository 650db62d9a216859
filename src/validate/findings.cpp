// Findings: filing, counting and the JSON / NDJSON renderings of a report.
#include "validate/findings.hpp"

#include <charconv>
#include <cstring>

#include "json/json.hpp"

namespace qdl::validate {
namespace {

// Findings are rendered directly rather than through json::Writer: a report
// may hold hundreds of thousands of them, and every key is a fixed text. The
// layout is json::Writer's (pretty: a line and two spaces per level before
// each member, element and the closing bracket of a non-empty container;
// ": " after a key) and strings go through json::append_escaped whenever any
// byte needs an escape, so the bytes are the same.

// True when some byte of `s` is a C0 control, a quote or a backslash: eight bytes at a time.
bool needs_escape(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto any = [](std::uint64_t w) {
    const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    const std::uint64_t zero_quote = (quote - kOnes) & ~quote & kHigh;
    const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash & kHigh;
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return (zero_quote | zero_backslash | below_space) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (any(w)) return true;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

class ReportWriter {
 public:
  ReportWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void string(std::string_view s) {
    if (needs_escape(s)) {
      json::append_escaped(out_, s);
      return;
    }
    out_.push_back('"');
    out_.append(s);
    out_.push_back('"');
  }
  void uinteger(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, std::size_t(r.ptr - buf));
  }
  // Before an element or member at `depth` (the container's level plus one).
  void separate(int depth, bool first) {
    if (!first) out_.push_back(',');
    if (pretty_) {
      out_.push_back('\n');
      out_.append(std::size_t(depth) * 2, ' ');
    }
  }
  // `quoted` is the key with its quotes; keys here never need escapes.
  void key(int depth, bool first, std::string_view quoted) {
    separate(depth, first);
    out_.append(quoted);
    out_.append(pretty_ ? ": " : ":");
  }
  void string_key(int depth, bool first, std::string_view k) {
    separate(depth, first);
    string(k);
    out_.append(pretty_ ? ": " : ":");
  }
  // The closing bracket of a non-empty container whose own level is `depth`.
  void close(int depth, char bracket) {
    if (pretty_) {
      out_.push_back('\n');
      out_.append(std::size_t(depth) * 2, ' ');
    }
    out_.push_back(bracket);
  }
  void raw(std::string_view s) { out_.append(s); }

  // One finding as an object whose own level is `depth`; "rule" first when given.
  void finding(int depth, const Finding& f, const std::string* rule) {
    const int d = depth + 1;
    out_.push_back('{');
    bool first = true;
    if (rule) {
      key(d, true, "\"rule\"");
      string(*rule);
      first = false;
    }
    key(d, first, "\"line\"");
    if (f.line)
      uinteger(*f.line);
    else
      raw("null");
    key(d, false, "\"group\"");
    string(f.group);
    key(d, false, "\"desc\"");
    string(f.desc);
    const Location& loc = f.location;
    if (loc.target != LocationTarget::Line) {
      key(d, false, "\"target\"");
      string(target_name(loc.target));
    }
    if (loc.field_index) {
      key(d, false, "\"field_index\"");
      uinteger(*loc.field_index);
    }
    if (loc.heading) {
      key(d, false, "\"heading\"");
      string(*loc.heading);
    }
    if (loc.data_row) {
      key(d, false, "\"data_row\"");
      uinteger(*loc.data_row);
    }
    if (loc.char_span) {
      key(d, false, "\"char_span\"");
      out_.push_back('[');
      separate(d + 1, true);
      uinteger(loc.char_span->start);
      separate(d + 1, false);
      uinteger(loc.char_span->end);
      close(d, ']');
    }
    if (f.severity != Severity::Error) {
      key(d, false, "\"severity\"");
      string(severity_name(f.severity));
    }
    close(depth, '}');
  }

 private:
  std::string& out_;
  bool pretty_;
};

// A generous guess at a rendering's size, so the text grows once or not at all.
std::size_t size_hint(const FindingsByRule& findings, std::size_t per_finding) {
  std::size_t n = 64;
  for (const auto& [label, list] : findings) {
    n += label.size() + 16;
    for (const Finding& f : list) {
      n += per_finding + f.group.size() + f.desc.size() + (f.location.heading ? f.location.heading->size() : 0);
      if (per_finding < 160) n += label.size();  // NDJSON repeats the label
    }
  }
  return n;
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
        case Severity::Count: break;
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
    case Severity::Error:
    case Severity::Count: break;
  }
  return {};
}

namespace {

std::string whole_text(RenderedPieces pieces) {
  std::string out;
  out.reserve(pieces.size_hint());
  while (pieces.next(out, std::size_t(-1))) {
  }
  return out;
}

}  // namespace

std::string render_findings_json(std::string_view file, const FindingsByRule& findings) {
  return whole_text(RenderedPieces::report_json(file, findings));
}

std::string render_findings_ndjson(const FindingsByRule& findings) {
  return whole_text(RenderedPieces::report_ndjson(findings));
}

std::string write_findings_json(const FindingsByRule& findings) {
  return whole_text(RenderedPieces::findings_json(findings));
}

RenderedPieces::RenderedPieces(Shape shape, std::string_view file, const FindingsByRule& findings)
    : shape_(shape), file_(file), findings_(&findings), label_(findings.begin()) {}

RenderedPieces RenderedPieces::report_json(std::string_view file, const FindingsByRule& findings) {
  return RenderedPieces(Shape::Report, file, findings);
}

RenderedPieces RenderedPieces::report_ndjson(const FindingsByRule& findings) {
  return RenderedPieces(Shape::Lines, {}, findings);
}

RenderedPieces RenderedPieces::findings_json(const FindingsByRule& findings) {
  return RenderedPieces(Shape::Map, {}, findings);
}

std::size_t RenderedPieces::size_hint() const {
  switch (shape_) {
    case Shape::Report: return validate::size_hint(*findings_, 240) + file_.size();
    case Shape::Lines:
    case Shape::Map: break;
  }
  return validate::size_hint(*findings_, 140);
}

bool RenderedPieces::next(std::string& out, std::size_t piece_bytes) {
  if (stage_ == Stage::Done) return false;
  const std::size_t start = out.size();
  const bool lines = shape_ == Shape::Lines;
  ReportWriter w(out, /*pretty=*/shape_ == Shape::Report);
  // The map's own level: inside the report object, or the top.
  const int depth = shape_ == Shape::Report ? 1 : 0;
  const FindingsByRule& findings = *findings_;
  if (stage_ == Stage::Open) {
    if (shape_ == Shape::Report) {
      w.raw("{");
      w.key(1, true, "\"file\"");
      w.string(file_);
      w.key(1, false, "\"findings\"");
    }
    if (!lines) w.raw(findings.empty() ? "{}" : "{");
    stage_ = Stage::Findings;
  }
  // At least one byte a piece, so that every call moves on.
  while (out.size() - start < piece_bytes || out.size() == start) {
    if (label_ == findings.end()) {
      if (!lines && !findings.empty()) w.close(depth, '}');
      if (shape_ == Shape::Report) w.close(0, '}');
      stage_ = Stage::Done;
      return out.size() != start;
    }
    const auto& [label, list] = *label_;
    if (lines) {
      if (index_ < list.size()) {
        w.finding(0, list[index_++], &label);
        w.raw("\n");
        continue;
      }
    } else if (index_ == 0) {
      w.string_key(depth + 1, label_ == findings.begin(), label);
      w.raw(list.empty() ? "[]" : "[");
    }
    if (index_ < list.size()) {
      w.separate(depth + 2, index_ == 0);
      w.finding(depth + 2, list[index_++], nullptr);
      if (index_ < list.size()) continue;
      w.close(depth + 1, ']');
    }
    ++label_;
    index_ = 0;
  }
  return true;
}

}  // namespace qdl::validate
