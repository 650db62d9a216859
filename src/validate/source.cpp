// Loading a source file for validation, and parse failures as ValidatorError.
#include "text/document.hpp"
#include "validate/validate.hpp"

namespace qdl::validate {

// Folds the parse codes into two kinds: UnsupportedEdition keeps its own, and the rest become
// NotAgs4. The UTF-8 and size cases carry a fixed message and drop `error.text`.
ValidatorError validator_error_from_parse(const text::ParseError& error) {
  switch (error.code) {
    case text::ParseErrc::NotAgs4:
    case text::ParseErrc::Structure: return ValidatorError::not_ags4(error.text);
    case text::ParseErrc::UnsupportedEdition: return ValidatorError::unsupported_edition(error.text);
    case text::ParseErrc::NotUtf8: return ValidatorError::not_ags4("file is not valid UTF-8");
    case text::ParseErrc::TooLarge:
      return ValidatorError::not_ags4("file too large: decoded text exceeds the 4 GiB span space");
  }
  // Each case above returns, so this is reached only by a code outside those listed.
  return ValidatorError::not_ags4(error.text);
}

Expected<text::ParsedFile, ValidatorError> parse_path(const std::string& path, const text::Encoding& encoding) {
  text::ParseOptions options;
  // Borrowed by pointer: `encoding` has to outlive the call below.
  options.encoding = &encoding;
  options.lossy = true;
  // The argument's type picks the ParseOptions overload, so this does not call itself.
  return parse_path(path, options);
}

namespace {

ValidatorError load_error(const std::string& path, text::LoadError&& e) {
  switch (e.kind) {
    case text::LoadError::Kind::NotFound: return ValidatorError::not_found(path);
    case text::LoadError::Kind::Io: return ValidatorError::io(path, std::move(e.os));
    // Leaves the switch because `path` plays no part in a parse failure's message.
    case text::LoadError::Kind::Parse: break;
  }
  return validator_error_from_parse(e.parse);
}

}  // namespace

Expected<text::DocumentBytes, ValidatorError> read_source(const std::string& path, const text::Encoding& encoding) {
  auto read = text::read_document(path, encoding);
  // Moving `read` hands its error over as an rvalue, which lets load_error move `e.os` out.
  if (!read) return unexpected(load_error(path, std::move(read).error()));
  return std::move(read).value();
}

Expected<text::ParsedFile, ValidatorError> parse_path(const std::string& path, const text::ParseOptions& options) {
  // The `text::` qualifier matters: unqualified, the name would also find this function.
  auto parsed = text::parse_path(path, options);
  if (!parsed) return unexpected(load_error(path, std::move(parsed).error()));
  return std::move(parsed).value();
}

}  // namespace qdl::validate
