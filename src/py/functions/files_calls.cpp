// staged_write: the file layer's one writer (temporary beside the destination,
// synced, renamed over it), for Python callers.
#include "files/files.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

struct StagedWriteArgs {
  Path path;
  ExactBytes data;
};

constexpr Param kStagedWriteParams[] = {param<&StagedWriteArgs::path>("path", kRequired),
                                        param<&StagedWriteArgs::data>("data", kRequired)};

PyObject* staged_write_body(PyObject*, StagedWriteArgs& a) {
  // The bytes object is held by the caller for the whole call and bytes never change.
  auto written = without_lock([&] { return files::write_file(a.path.value, a.data.value); });
  if (!written) return raise_os_error(written.error().os);
  Py_RETURN_NONE;
}

}  // namespace

constinit const CallableSpec kStagedWrite = function<StagedWriteArgs, staged_write_body>(
    "staged_write", kStagedWriteParams,
    "Write bytes to path through a temporary file in the same directory, renamed over the\n"
    "destination only once the data is safely on disk. Raises the matching OSError subclass.");

}  // namespace qdl::py
