// The errors of the transport engine: their display texts, and the errors of
// reading a source and writing a destination.
#include <array>
#include <string>

#include "common/enum_table.hpp"
#include "transport/transport.hpp"

namespace qdl::transport {
namespace {

// User-visible texts. Callers match on them: change only with the tests.
struct ErrorRow {
  TransportErrc code;
  std::string_view prefix;  // before the payload
  bool with_operation;      // "{operation}: " comes between prefix and message
};
constexpr ErrorRow kErrors[] = {
    {TransportErrc::NotFound, "file not found: ", false},
    {TransportErrc::Read, "read: ", false},
    {TransportErrc::Write, "write: ", false},
    {TransportErrc::Zstd, "zstd ", true},
    {TransportErrc::Age, "age ", true},
    {TransportErrc::KeyRecipient, "file is encrypted to a key recipient, not a passphrase", false},
};
static_assert(rows_match_enum(kErrors));

const ErrorRow& row_of(const TransportError& error) { return kErrors[static_cast<std::size_t>(error.code)]; }

}  // namespace

std::string transport_error_text(const TransportError& error) {
  const ErrorRow& row = row_of(error);
  std::string text(row.prefix);
  if (row.with_operation) {
    text += error.operation;
    text += ": ";
  }
  text += error.message;
  return text;
}

TransportError source_failure(std::string_view path, const OsError& error) {
  return error.is_not_found() ? TransportError::not_found(path) : TransportError::read(error.text());
}

TransportError dest_failure(const OsError& error) { return TransportError::write(error.text()); }

}  // namespace qdl::transport
