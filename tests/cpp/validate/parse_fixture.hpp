// A test document parsed as the validator receives it; a fixture that does not
// parse is a broken test.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "text/parser.hpp"

namespace qdl::validate {

inline text::ParsedFile parse(std::string_view doc) {
  text::ParseOptions options;
  options.lossy = true;
  auto r = text::parse_document(doc, options);
  if (!r) throw std::runtime_error("fixture does not parse: " + r.error().text);
  return std::move(r).value();
}

}  // namespace qdl::validate
