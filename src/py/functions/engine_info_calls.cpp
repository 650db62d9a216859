// engine_version and engine_fingerprint: what this build validates with.
#include "engine_fingerprint.inc"  // kEngineFingerprintText, generated at build time
#include "py/bind/objects.hpp"
#include "py/functions/functions.hpp"
#include "validate/validate.hpp"

namespace qdl::py {
namespace {

// release() gives the new reference to the interpreter; without it the Ref would drop the string
// as the body returns.
PyObject* engine_version_body(PyObject*, NoArgs&) { return new_str(validate::kEngineVersion).release(); }

PyObject* engine_fingerprint_body(PyObject*, NoArgs&) { return new_str(qdl::kEngineFingerprintText).release(); }

}  // namespace

// constinit makes the compiler reject an initialiser that is not constant, so the spec is complete
// before any dynamic initialisation runs and can be used from there in any order.
constinit const CallableSpec kEngineVersion = function<NoArgs, engine_version_body>(
    "engine_version", {}, "The version of the validation engine, independent of the package's release number.");

constinit const CallableSpec kEngineFingerprint = function<NoArgs, engine_fingerprint_body>(
    "engine_fingerprint", {},
    "16 hexadecimal digits identifying every source the verdicts are built from: the validator,\n"
    "the certificate engine and the engines they link, with the dictionaries, rule catalogue and\n"
    "Unicode tables compiled into them; certificates record it.");

}  // namespace qdl::py
