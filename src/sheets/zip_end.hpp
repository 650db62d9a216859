// The end records of a zip archive the XLSX writer saved.
#pragma once

#include <string>

namespace qdl::sheets::detail {

// A zip archive of more than 65,535 entries whose end record counts only
// 65,535 (the zip library under libxlsxwriter writes the ZIP64 end records
// for an archive past 4 GiB, not for a count alone, and readers then find
// the archive inconsistent): adds the ZIP64 end of central directory record
// and its locator, which hold the whole count, before the end record. Any
// other archive is left as it is (a damaged one for the whole-workbook check
// to refuse).
void record_entry_count(std::string& archive);

}  // namespace qdl::sheets::detail
