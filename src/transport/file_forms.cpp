// The file forms: the source read whole under the limit of every read, the
// destination staged beside itself and put in place once the transform
// succeeded.
#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "files/files.hpp"
#include "transport/transport.hpp"

namespace qdl::transport {
namespace {

// Destinations are staged beside themselves under a random temporary name, so
// that two processes writing one folder never race for a name; a new
// destination gets the usual 0666 before the umask.
constexpr files::StageOptions kTransportStage{".quendril-transport-", files::TempNameForm::Random, 0666, true};

// The destination of a file form: its staged file, made before the transform
// so that the output streams into it one zstd block at a time, and put in
// place by `commit`. A failure to make or write the file is kept for
// `commit`, after the transform, so that a source that cannot be transformed
// is reported as such whatever the destination.
class StagedDestination final : public Output {
 public:
  explicit StagedDestination(std::string_view dest) : file_(files::StagedFile::create(dest, kTransportStage)) {}

  std::span<char> room(std::size_t most) override { return {staging_.get(), std::min(most, kStaging)}; }
  void filled(std::size_t n) override {
    if (file_) file_->put({staging_.get(), n});  // a failed put is kept by the file
  }
  Expected<Ok, TransportError> commit() {
    if (!file_) return unexpected(dest_failure(file_.error().os));
    if (auto placed = file_->commit(); !placed) return unexpected(dest_failure(placed.error().os));
    return Ok{};
  }

 private:
  static constexpr std::size_t kStaging = 128 * 1024;
  Expected<files::StagedFile, files::WriteError> file_;
  std::unique_ptr<char[]> staging_ = std::make_unique_for_overwrite<char[]>(kStaging);
};

}  // namespace

Expected<std::string, TransportError> read_source(std::string_view path) {
  auto bytes = files::read_file(path, {.limit = kMaxReadBytes});
  if (!bytes) {
    const files::ReadError& e = bytes.error();
    if (e.code == files::ReadErrc::TooLarge) return unexpected(TransportError::read(e.text()));
    return unexpected(source_failure(path, e.os));
  }
  return std::move(*bytes);
}

Expected<TransportStats, TransportError> transform_file(Operation op, std::string_view source,
                                                        std::string_view destination, const OperationParams& params) {
  return run_file_operation(
      op, params, [&] { return read_source(source); }, [&] { return StagedDestination(destination); });
}

}  // namespace qdl::transport
