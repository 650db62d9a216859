// A revision of a fuzzer's input for the targets that compare or merge two
// documents: the same bytes with every third line left out, so that the
// revision shares most rows with its input and loses header rows now and then.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text/parser.hpp"

namespace qdl::fuzzing {

inline std::string without_every_third_line(std::string_view in) {
  std::string out;
  std::size_t line = 0, start = 0;
  while (start < in.size()) {
    std::size_t end = in.find('\n', start);
    end = end == std::string_view::npos ? in.size() : end + 1;
    if (++line % 3 != 0) out.append(in.substr(start, end - start));
    start = end;
  }
  return out;
}

// The input and its revision, each parsed as a call parses a document given
// as bytes (undecodable bytes replaced); none where the input does not parse,
// and no revision where it does not.
struct InputAndRevision {
  std::optional<text::ParsedFile> input, revision;
};

inline InputAndRevision parse_with_revision(std::string_view in) {
  text::ParseOptions options;
  options.lossy = true;
  InputAndRevision out;
  auto input = text::parse_document(in, options);
  if (!input) return out;
  out.input = std::move(*input);
  if (auto revision = text::parse_document(without_every_third_line(in), options)) out.revision = std::move(*revision);
  return out;
}

}  // namespace qdl::fuzzing
