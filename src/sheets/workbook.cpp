// Opening a workbook: the format is recognised from the bytes (a compound
// file is XLS; a zip archive is ODS by its mimetype, XLSB or XLSX by the
// officeDocument relationship), then the format's reader takes over.
#include <algorithm>

#include "sheets/reader.hpp"

namespace qdl::sheets {
namespace {

// The reader's own text for bytes of no known format; users match on it.
constexpr std::string_view kUnknownFormat = "Cannot detect file format";

constexpr std::string_view kCompoundFileMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kOdsMimetype = "application/vnd.oasis.opendocument.spreadsheet";

ReadError unknown_format() { return {ReadErrc::UnknownFormat, std::string(kUnknownFormat)}; }

// A refusal of a workbook recognised as XLS, XLSB or ODS names that form (the
// caller's text names XLSX); bytes it did not recognise stay unnamed.
detail::ReaderResult as_form(std::string_view form, detail::ReaderResult opened) {
  if (!opened && opened.error().code != ReadErrc::UnknownFormat)
    opened.error().message = std::string(form) + " workbook: " + opened.error().message;
  return opened;
}

bool is_zip(std::string_view b) {
  return b.starts_with(std::string_view("PK\x03\x04", 4)) || b.starts_with(std::string_view("PK\x05\x06", 4));
}

// The first bytes of the "mimetype" entry, if there is one.
Expected<std::optional<std::string>, ReadError> read_mimetype(detail::ZipArchive& zip) {
  const auto index = zip.find("mimetype");
  if (!index) return std::optional<std::string>();
  std::string head;
  QDL_TRY_OK(zip.stream(*index, "mimetype", [&](std::string_view chunk) {
    head.append(chunk.substr(0, std::min<std::size_t>(chunk.size(), 256 - head.size())));
    return head.size() < 256;
  }));
  return std::optional<std::string>(std::move(head));
}

detail::ReaderResult open_zip(std::string_view bytes) {
  QDL_TRY(zip, detail::ZipArchive::open(bytes));
  QDL_TRY(mimetype, read_mimetype(zip));
  if (mimetype) {
    std::string_view m = *mimetype;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.remove_suffix(1);
    if (m == kOdsMimetype) return as_form("ODS", detail::open_ods(std::move(zip), bytes.size()));
    return unexpected(unknown_format());  // another OpenDocument kind
  }
  QDL_TRY(rels, detail::read_relationships(zip, ""));
  std::string target;
  for (const detail::Relationship& r : rels)
    if (detail::rel_type_is(r.type, "officeDocument")) {
      target = r.target;
      break;
    }
  if (target.empty()) {
    if (zip.contains("xl/workbook.xml")) target = "xl/workbook.xml";
    else if (zip.contains("xl/workbook.bin")) target = "xl/workbook.bin";
    else if (zip.contains("content.xml")) return as_form("ODS", detail::open_ods(std::move(zip), bytes.size()));
    else return unexpected(unknown_format());
  }
  if (target.ends_with(".bin")) return as_form("XLSB", detail::open_xlsb(std::move(zip), std::move(target)));
  return detail::open_xlsx(std::move(zip), std::move(target));
}

}  // namespace

Workbook::Workbook(std::unique_ptr<detail::WorkbookReader> reader) : reader_(std::move(reader)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Expected<Workbook, ReadError> Workbook::open(std::string_view bytes) {
  QDL_TRY(reader, bytes.starts_with(kCompoundFileMagic) ? as_form("XLS", detail::open_xls(bytes))
                  : is_zip(bytes)                       ? open_zip(bytes)
                                                        : detail::ReaderResult(unexpected(unknown_format())));
  return Workbook(std::move(reader));
}

WorkbookFormat Workbook::format() const { return reader_->format; }

const std::vector<std::string>& Workbook::sheet_names() const { return reader_->names; }

Expected<SheetRange, ReadError> Workbook::read_sheet(std::size_t index) {
  if (index >= reader_->names.size())
    return unexpected(ReadError{ReadErrc::NoSuchSheet, "no sheet number " + std::to_string(index)});
  return reader_->read_sheet(index);
}

}  // namespace qdl::sheets
