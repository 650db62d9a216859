// Reading zip archives from memory with libzip, inside an inflate allowance.
#include "sheets/zip.hpp"

#include <zip.h>

#include <new>

namespace qdl::sheets::detail {
namespace {

ReadError zip_failure(ReadErrc code, std::string_view what, zip_error_t* error) {
  return {code, std::string(what) + ": " + zip_error_strerror(error)};
}

// The error of a failed open or read: encryption and unknown methods are
// workbooks we do not read; everything else is damage.
ReadErrc classify(zip_error_t* error) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_COMPNOTSUPP: return ReadErrc::Unsupported;
    // Running out of memory says nothing about the workbook, so it leaves as an exception and not
    // as a ReadError.
    case ZIP_ER_MEMORY: throw std::bad_alloc();
    default: return ReadErrc::Corrupt;
  }
}

}  // namespace

Expected<ZipArchive, ReadError> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads `bytes` in place, so they must outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    ReadError e = zip_failure(classify(&error), "zip archive", &error);
    zip_error_fini(&error);
    return unexpected(std::move(e));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // libzip takes over the source only when the open succeeds; after a failure it is still ours
    // to free.
    zip_source_free(source);
    ReadError e = zip_failure(classify(&error), "zip archive", &error);
    zip_error_fini(&error);
    return unexpected(std::move(e));
  }
  zip_error_fini(&error);
  return ZipArchive(archive, bytes.size());
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept : zip_(other.zip_), allowance_(other.allowance_) {
  // Leaves the moved-from archive null, so that only one destructor discards the handle.
  other.zip_ = nullptr;
}

ZipArchive::~ZipArchive() {
  if (zip_) zip_discard(zip_);
}

std::optional<std::uint64_t> ZipArchive::find(std::string_view name) const {
  while (name.starts_with('/')) name.remove_prefix(1);
  const std::string z(name);
  zip_int64_t i = zip_name_locate(zip_, z.c_str(), ZIP_FL_ENC_RAW);
  // Ignoring case is only a fallback: where an archive holds both "a.xml" and "A.xml", asking for
  // "A.xml" finds that exact entry.
  if (i < 0) i = zip_name_locate(zip_, z.c_str(), ZIP_FL_ENC_RAW | ZIP_FL_NOCASE);
  if (i < 0) return std::nullopt;
  return std::uint64_t(i);
}

std::optional<std::string> ZipArchive::name(std::uint64_t index) const {
  if (index >= std::uint64_t(zip_get_num_entries(zip_, 0))) return std::nullopt;
  const char* name = zip_get_name(zip_, index, ZIP_FL_ENC_RAW);
  if (!name) return std::nullopt;
  return std::string(name);
}

// Ok means either that the entry ended or that `sink` returned false. A caller that must tell them
// apart keeps its own record, as parse_xml_entry does through the scanner's finish().
Expected<Ok, ReadError> ZipArchive::stream(std::uint64_t index, std::string_view name,
                                           const std::function<bool(std::string_view)>& sink) {
  zip_file_t* file = zip_fopen_index(zip_, index, 0);
  if (!file) {
    zip_error_t* error = zip_get_error(zip_);
    return unexpected(zip_failure(classify(error), "zip entry " + std::string(name), error));
  }
  struct Closer {
    zip_file_t* f;
    // Closes the entry on every way out, an exception from `sink` included.
    ~Closer() { zip_fclose(f); }
  } closer{file};
  constexpr std::size_t kChunk = 1 << 16;
  std::string buffer(kChunk, '\0');
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), kChunk);
    if (n < 0) {
      // A failed read leaves its error on the file handle, a failed open on the archive.
      zip_error_t* error = zip_file_get_error(file);
      return unexpected(zip_failure(classify(error), "zip entry " + std::string(name), error));
    }
    if (n == 0) return Ok{};
    // Inflated bytes are charged before `sink` sees them, so a chunk over the allowance is never
    // delivered, though earlier ones already were. The allowance belongs to the archive, so
    // entries draw on it together.
    if (!allowance_.take(std::uint64_t(n)))
      return unexpected(ReadError{ReadErrc::TooLarge, "zip entry " + std::string(name) +
                                                          " inflates to more than the archive's size allows"});
    if (!sink(std::string_view(buffer.data(), std::size_t(n)))) return Ok{};
  }
}

Expected<std::string, ReadError> ZipArchive::read(std::uint64_t index, std::string_view name) {
  std::string out;
  // This sink never stops early, so Ok here means the whole entry was read.
  QDL_TRY_OK(stream(index, name, [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  }));
  return out;
}

}  // namespace qdl::sheets::detail
