// engine_version, engine_fingerprint and staged_write.
#include "engine_fingerprint.inc"  // kEngineFingerprintText, generated at build time
#include "files/files.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

// Bumped by hand when the engine's verdicts may change; certificates record it.
constexpr const char kEngineVersionText[] = "0.20.1";

PyObject* engine_version_body(PyObject*, NoArgs&) { return new_str(kEngineVersionText).release(); }

PyObject* engine_fingerprint_body(PyObject*, NoArgs&) { return new_str(qdl::kEngineFingerprintText).release(); }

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

constinit const CallableSpec kEngineVersion = function<NoArgs, engine_version_body>(
    "engine_version", {}, "The version of the validation engine, independent of the package's release number.");

constinit const CallableSpec kEngineFingerprint = function<NoArgs, engine_fingerprint_body>(
    "engine_fingerprint", {},
    "16 hexadecimal digits identifying the rules, dictionaries and rule catalogue built into\n"
    "this engine; certificates record it.");

constinit const CallableSpec kStagedWrite = function<StagedWriteArgs, staged_write_body>(
    "staged_write", kStagedWriteParams,
    "Write bytes to path through a temporary file in the same directory, renamed over the\n"
    "destination only once the data is safely on disk. Raises the matching OSError subclass.");

}  // namespace qdl::py
