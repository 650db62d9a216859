// Documents and helpers shared by the certificate tests. A fixture that does
// not load or parse is a broken test.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "text/parser.hpp"

namespace qdl::cert::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read fixture " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An error-free 4.1.1 document (LF line ends).
inline std::string valid_document() { return read_file(std::filesystem::path(QDL_FIXTURES_DIR) / "rules/valid_4_1_1.ags"); }

inline text::ParsedFile parse(std::string_view bytes, const text::Encoding& encoding = text::utf8_encoding()) {
  text::ParseOptions options;
  options.encoding = &encoding;
  options.lossy = true;
  auto r = text::parse_document(bytes, options);
  if (!r) throw std::runtime_error("fixture does not parse: " + r.error().text);
  return std::move(r).value();
}

// A group section of CR LF rows, its first row the GROUP row.
inline std::string group(std::string_view code, std::string_view heading_row, std::string_view rows) {
  return "\"GROUP\",\"" + std::string(code) + "\"\r\n" + std::string(heading_row) + "\r\n" + std::string(rows);
}

}  // namespace qdl::cert::testing
