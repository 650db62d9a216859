// engine_version, engine_fingerprint and staged_write.
#include "engine_fingerprint.inc"  // kEngineFingerprint, generated at build time
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "files/files.hpp"

namespace qdl::py {
namespace {

// Inside the unnamed namespace this name hides the spec kEngineVersion of the enclosing namespace,
// so engine_version_body gets the text. Moved out of that namespace, the body's use of the name
// would be ambiguous.
constexpr const char kEngineVersion[] = "0.20.1";

PyObject* engine_version_body(PyObject*) { return PyUnicode_FromString(kEngineVersion); }

PyObject* engine_fingerprint_body(PyObject*) { return PyUnicode_FromString(qdl::kEngineFingerprintText); }

constexpr Param kStagedWriteParams[] = {{"path", ""}, {"data", ""}};

PyObject* staged_write_body(PyObject*, const BoundArgs& a) {
  std::string path;
  std::string_view data;
  // The path is converted first, so when both arguments are wrong the path's error is the one
  // raised.
  if (!a.text("path", path) || !a.exact_bytes("data", data)) return nullptr;
  // A std::string can hold a NUL, but a system path ends at the first one: the text a, NUL, b
  // would name the file a. Hence the ValueError before write_file is reached.
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "file name contained an unexpected NUL byte");
    add_argument_note("path");
    return nullptr;
  }
  auto written = files::write_file(path, data);
  if (!written) return raise_os_error(written.error().os);
  Py_RETURN_NONE;
}

}  // namespace

// A function without arguments fills noargs_body and leaves params and body unset.
const FunctionSpec kEngineVersion{
    .name = "engine_version",
    .noargs_body = engine_version_body,
    .prose = "The version of the validation engine, independent of the package's release number."};

const FunctionSpec kEngineFingerprint{
    .name = "engine_fingerprint",
    .noargs_body = engine_fingerprint_body,
    .prose = "16 hexadecimal digits identifying the rules, dictionaries and rule catalogue built into\n"
             "this engine; certificates record it."};

const FunctionSpec kStagedWrite{
    .name = "staged_write",
    .params = kStagedWriteParams,
    .body = staged_write_body,
    .prose = "Write bytes to path through a temporary file in the same directory, renamed over the\n"
             "destination only once the data is safely on disk. Raises the matching OSError subclass."};

}  // namespace qdl::py
