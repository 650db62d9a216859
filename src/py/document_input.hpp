// The document arguments shared by the functions that take an AGS4 document:
// `path`, `text` and `data` (the first present wins) with an `encoding` label,
// and the metadata dict that parse_primitives and parse_arrow return.
#pragma once

#include <optional>
#include <string>

#include "common/expected.hpp"
#include "py/bind/args.hpp"
#include "py/failures.hpp"
#include "text/encoding.hpp"
#include "text/model.hpp"
#include "validate/errors.hpp"

namespace qdl::py {

struct DocumentRequest {
  enum class Source : std::uint8_t { Path, Text, Data };
  Source source = Source::Data;
  std::string path;   // Source::Path
  std::string bytes;  // Source::Text (its UTF-8) or Source::Data
  const text::Encoding* encoding = nullptr;
  // Set when the call fails before any reading: an unknown encoding label
  // (checked first) or no document at all.
  std::optional<CallFailure> failure;
};

// Converts path/text/data/encoding (with the interpreter lock). False with a
// Python exception set when an argument has the wrong type.
bool read_document_args(const BoundArgs& args, DocumentRequest& out, const char* order = "path,text,data");

// Reads and parses the document, undecodable input replaced, without the
// per-record index (the Python parse paths read groups only); takes the
// request's bytes (they become the parsed text). Touches no Python object:
// may run without the interpreter lock.
[[nodiscard]] Expected<text::ParsedFile, validate::ValidatorError> load_document(DocumentRequest& request);

// The failure dict of a validation error.
PyObject* validator_failure_dict(const validate::ValidatorError& error);

// Whether the interpreter lock is let go while the document is read and parsed.
enum class LockWhileLoading : std::uint8_t { Keep, Release };

// Loads the document of a request. None when the call ends here: `*result` is
// then the failure dict of the request's own failure or of the load (nullptr
// with an exception if that dict cannot be made).
[[nodiscard]] std::optional<text::ParsedFile> load_document_for_call(DocumentRequest& request, LockWhileLoading lock,
                                                                     PyObject** result);

enum class MetadataRows : std::uint8_t {
  Cells,        // "rows": [{"line", "values"}] (parse_primitives)
  LineNumbers,  // "line_numbers": [int] (parse_arrow)
};

// {"ok": True, "group_order", "tran_ags", "groups": {code: {...}}}; a new
// reference or nullptr with an exception set.
PyObject* parsed_metadata_dict(const text::ParsedFile& file, MetadataRows rows);

}  // namespace qdl::py
