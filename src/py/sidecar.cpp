// `Sidecar`: a validity certificate held natively. Instances come only from
// `mint` (which validates the bytes itself) and `from_json`; an instance never
// changes, so its methods and properties read it without a borrow, and
// run_check reads it in place under the shared borrow of its `cert` argument.
// Every method holds the interpreter lock for its whole run.
#include "py/sidecar.hpp"

#include <memory>
#include <new>

#include "cert/cert.hpp"
#include "load/load.hpp"
#include "py/bind/objects.hpp"
#include "py/document_input.hpp"
#include "py/failures.hpp"

namespace qdl::py {

// Wraps one heap-allocated cert::Sidecar in a Python object and translates between Python values
// and the cert functions, which do the actual certifying, parsing and hashing. Both factories end
// in new_sidecar, the one place where an instance is put together; after that, the methods, the
// repr and the property getters reach the certificate through held. Failures of the cert and load
// calls arrive as result values and are raised as exceptions before anything is built from them.
// The type cell below is shared by new_sidecar and SidecarClass::type, so the objects made here
// and the type asked for by an argument converter agree.
TypeCell g_sidecar_type;

namespace {

// ---- object layout -------------------------------------------------------

struct SidecarObject {
  // Has to stay the first member: as_sidecar casts between PyObject* and this struct, which works
  // only while the object header sits at offset zero.
  PyObject_HEAD
  cert::Sidecar* sidecar;  // owned, never changed after creation
  // Not touched by the methods here. It is handed out through SidecarClass::flag, for callers that
  // hold the certificate across a call.
  BorrowFlag borrow;
};

// An unchecked cast: the caller must already know that `self` is an instance of this class.
SidecarObject* as_sidecar(PyObject* self) { return reinterpret_cast<SidecarObject*>(self); }
// Dereferences without a null test. This holds because new_sidecar sets the pointer before it
// returns the instance, and only dealloc ends the certificate's life.
const cert::Sidecar& held(PyObject* self) { return *as_sidecar(self)->sidecar; }

// ---- lifecycle -----------------------------------------------------------

void sidecar_dealloc(PyObject* self) {
  // Undoes new_sidecar step by step: first what the fields own, then the memory they lie in.
  // Freeing the instance first would leave both fields unreachable.
  SidecarObject* object = as_sidecar(self);
  delete object->sidecar;
  // The flag was built by placement new inside memory that Python owns, so its destructor has to
  // be called by name; no delete expression will do it.
  object->borrow.~BorrowFlag();
  free_instance(self);
}

// A new instance owning the certificate; nullptr with the exception set.
PyObject* new_sidecar(cert::Sidecar&& sidecar) {
  PyObject* type = require_type_object(g_sidecar_type, "Sidecar", sidecar_build_type);
  // Moved to the heap before the Python object exists. If this allocation throws, there is no
  // half-filled instance to destroy, and if allocate_instance fails, the unique_ptr frees the
  // certificate on the early return.
  auto owned = std::make_unique<cert::Sidecar>(std::move(sidecar));
  PyObject* self = allocate_instance(type);
  if (!self) return nullptr;
  // Ownership passes to the instance here; from now on sidecar_dealloc is what deletes the
  // certificate.
  as_sidecar(self)->sidecar = owned.release();
  // The instance memory does not come from a C++ constructor, so the flag's lifetime has to be
  // started explicitly before anyone can borrow.
  new (&as_sidecar(self)->borrow) BorrowFlag();
  return self;
}

// ---- methods -------------------------------------------------------------


struct MintArgs : load::OptionArgs {
  // The members declared here are those particular to minting; the edition, encoding and
  // dictionary options named in kMintParams are inherited from load::OptionArgs.
  ExactBytes data;
  std::string checked_at;
  std::optional<std::string> compat;
};

using P = ParamsOf<MintArgs>;
// Goes through P rather than the plain `param` because some members are inherited: the type of
// &MintArgs::encoding names the base class, so the argument struct has to be stated separately.
// Only `data` and `checked_at` are required.
constexpr Param kMintParams[] = {P::param<&MintArgs::data>("data", kRequired),
                                 P::param<&MintArgs::checked_at>("checked_at", kRequired),
                                 P::param<&MintArgs::dict_version>("dict_version"),
                                 P::param<&MintArgs::encoding>("encoding"),
                                 P::param<&MintArgs::compat>("compat"),
                                 P::param<&MintArgs::dict_path, As<Path>>("dict_path"),
                                 P::param<&MintArgs::dict_bytes, As<ExactBytes>>("dict_bytes"),
                                 P::param<&MintArgs::dict_replace>("dict_replace")};

// Three stages, each needing the one before: judge the options, turn them into validation
// settings, then validate and certify the bytes. A refusal at either fallible stage returns with
// the exception raised and no instance made.
PyObject* sidecar_mint(PyObject*, MintArgs& a) {
  // The options as every call that takes a document judges them, each refusal raised.
  auto options = load::judge_options(load::kSidecarMint, a);
  // Must precede the next line, which dereferences `options`.
  if (!options) return raise_value_error(options.error().error);
  const validate::ValidateOptions validation = load::validate_options(*options, options->encoding);
  // `checked_at` and `compat` are moved out of the argument struct, so they must not be read after
  // this call.
  auto sidecar = cert::mint_certificate(a.data.value, validation, std::move(a.checked_at), std::move(a.compat));
  if (!sidecar) return raise_error(sidecar.error());
  return new_sidecar(std::move(sidecar).value());
}

// Shared by from_json, where the bytes are the certificate's JSON, and is_fresh_for, where they
// are the file's own contents.
struct DataArgs {
  ExactBytes data;
};

constexpr Param kDataParams[] = {param<&DataArgs::data>("data", kRequired)};

// Takes only the JSON, so it cannot tell whether the certificate belongs to a given file; that is
// asked separately through is_fresh_for.
PyObject* sidecar_from_json(PyObject*, DataArgs& a) {
  auto sidecar = cert::sidecar_from_json(a.data.value);
  if (!sidecar) return raise_error(sidecar.error());
  return new_sidecar(std::move(sidecar).value());
}

// A mismatch is an ordinary False, not an exception.
PyObject* sidecar_is_fresh_for(PyObject* self, DataArgs& a) {
  return new_bool(cert::certifies_bytes(held(self), a.data.value)).release();
}

PyObject* sidecar_to_json(PyObject* self, NoArgs&) {
  auto json = cert::sidecar_to_json(held(self));
  if (!json) return raise_error(json.error());
  return new_bytes(*json).release();
}

// Builds a new dict on each call, so a caller may alter the result without touching the
// certificate. A code with sections at 0 to 120 and 300 to 410 gives {code: [(0, 120), (300,
// 410)]}. Python dicts keep insertion order, which carries the order of index_in_order through to
// the caller.
PyObject* sidecar_index(PyObject* self, NoArgs&) {
  Ref index = new_dict();
  for (const cert::IndexEntry& entry : cert::index_in_order(held(self))) {
    // Created at its final length, so the loop below must fill each slot exactly once; `i` counts
    // along with the spans.
    Ref spans = new_list(entry.spans.size());
    std::size_t i = 0;
    for (const cert::ByteSpan& span : entry.spans)
      list_set(spans.get(), i++, new_tuple(new_uint(span.start), new_uint(span.end)));
    // The key is a temporary that lives until the end of this full expression, and `spans` until
    // the end of the iteration. On failure the Refs drop what was built so far.
    if (!set_item(index.get(), new_str(entry.code).get(), spans.get())) return nullptr;
  }
  // Hands the reference to the caller; without release, the Ref would give it up on return.
  return index.release();
}

// Installed directly as a type slot rather than through a CallableSpec, so it wraps its own body
// in `guarded`, as the property getters do.
PyObject* sidecar_repr_slot(PyObject* self) {
  return guarded([&]() -> PyObject* { return new_str(cert::sidecar_repr(held(self))).release(); });
}

// StaticMethod is why sidecar_mint leaves its first parameter unnamed: there is no instance yet
// when it is called.
constinit const CallableSpec kSidecarMint = method<MintArgs, sidecar_mint>(
    "Sidecar", "mint", kMintParams,
    "Validate the bytes with every tier measured and certify them. The edition, encoding and\n"
    "custom dictionary arguments are those of run_check. Raises ValueError for a refused\n"
    "argument, for bytes that cannot be read as AGS4, and for any error-severity finding\n"
    "(\"cannot certify: ...\"); warnings and FYI findings are counted, not fatal.",
    CallableKind::StaticMethod);

constinit const CallableSpec kSidecarFromJson = method<DataArgs, sidecar_from_json>(
    "Sidecar", "from_json", kDataParams,
    "Read a certificate from its .ags.idx JSON bytes. Raises ValueError for malformed JSON, a\n"
    "missing or mistyped field, a span that starts after its end or ends past the file's size,\n"
    "or a format version other than 2.",
    CallableKind::StaticMethod);

// No callable kind is given, unlike the two factories: this one needs an instance and reads it
// through `self`.
constinit const CallableSpec kSidecarIsFreshFor = method<DataArgs, sidecar_is_fresh_for>(
    "Sidecar", "is_fresh_for", kDataParams,
    "Whether the certificate records exactly these bytes: format version 2, the same length\n"
    "and the same SHA-256 (hashed only when the length agrees). False means the file changed\n"
    "under it: its offsets and its verdict no longer hold, and it must be rebuilt.");

constinit const CallableSpec kSidecarToJson = method<NoArgs, sidecar_to_json>(
    "Sidecar", "to_json", {},
    "The .ags.idx JSON as bytes: indented, groups in file order, the same bytes every time.");

constinit const CallableSpec kSidecarIndex = method<NoArgs, sidecar_index>(
    "Sidecar", "index", {},
    "The byte spans of the groups, by code in file order: {code: [(start, end), ...]}, each span\n"
    "from a GROUP row to the next. A code with several spans occurs in several sections of the\n"
    "file: a reader must then re-parse rather than pick one span.");

// ---- properties ----------------------------------------------------------

Ref version(const cert::Sidecar& s) { return new_uint(s.version); }
Ref size(const cert::Sidecar& s) { return new_uint(s.file.size); }
Ref sha256(const cert::Sidecar& s) { return new_str(s.file.sha256); }
Ref edition(const cert::Sidecar& s) { return new_str(s.validation.edition.name); }
// Folds the mode to a bool: any mode other than Forced reads as False.
Ref edition_forced(const cert::Sidecar& s) {
  return new_bool(s.validation.edition.mode == cert::EditionInput::Mode::Forced);
}
Ref validator(const cert::Sidecar& s) { return new_str(s.validation.validator); }
Ref engine(const cert::Sidecar& s) { return new_str(s.validation.engine); }
Ref compat(const cert::Sidecar& s) { return optional_str(s.validation.compat); }
Ref checked_at(const cert::Sidecar& s) { return new_str(s.validation.checked_at); }
Ref encoding(const cert::Sidecar& s) { return new_str(s.validation.encoding); }
Ref etag(const cert::Sidecar& s) { return optional_str(s.file.etag); }
Ref last_modified(const cert::Sidecar& s) { return optional_str(s.file.last_modified); }
// Keeps a measured zero apart from a tier that was not measured: 0 means the rules ran and found
// nothing, None that there is no count.
Ref errors(const cert::Sidecar& s) { return optional_uint(s.validation.errors); }
Ref warnings(const cert::Sidecar& s) { return optional_uint(s.validation.warnings); }
Ref fyi(const cert::Sidecar& s) { return optional_uint(s.validation.fyi); }
// A new list on each read, so changing it does not change the certificate.
Ref order(const cert::Sidecar& s) { return str_list(s.order); }
// An absent field and an empty one must stay distinct: absent gives None, present but empty gives
// [].
Ref defines(const cert::Sidecar& s) { return s.defines ? str_list(*s.defines) : new_none(); }

// Turns a reader into a getter of the signature Python expects. The reader is a template argument,
// so each property gets its own function and the closure pointer stays unused. A new property
// needs a reader above and a row in the table below.
template <Ref (*Read)(const cert::Sidecar&)>
PyObject* get(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return Read(held(self)).release(); });
}

// Declaration order is the order the class shows.
const PropertyRow kSidecarProperties[] = {
    {"version", get<version>},
    {"size", get<size>},
    {"sha256", get<sha256>},
    {"edition", get<edition>, "The AGS edition the rules were run against."},
    {"edition_forced", get<edition_forced>,
     "True when the edition was forced with dict_version=, False when it was resolved from\n"
     "TRAN_AGS."},
    {"validator", get<validator>},
    {"engine", get<engine>,
     "The fingerprint of the rule engine that produced the verdict: a hash of the rule sources\n"
     "and the built-in dictionary, not the package version."},
    {"compat", get<compat>},
    {"checked_at", get<checked_at>},
    {"encoding", get<encoding>,
     "The decoder the certified bytes were read through, such as \"UTF-8\" or \"windows-1252\";\n"
     "part of the verdict."},
    {"etag", get<etag>},
    {"last_modified", get<last_modified>},
    {"errors", get<errors>,
     "The findings of this tier that the validation measured, or None when it never ran the\n"
     "tier's rules. warnings and fyi read the same way."},
    {"warnings", get<warnings>},
    {"fyi", get<fyi>},
    {"order", get<order>},
    {"defines", get<defines>,
     "The group codes the file's own DICT declares, sorted; an empty list when measured and\n"
     "nothing is declared; None when the certificate predates the field."},
};

// ---- class ---------------------------------------------------------------

const CallableRow kSidecarMethods[] = {callable_row<kSidecarMint>(), callable_row<kSidecarFromJson>(),
                                       callable_row<kSidecarIsFreshFor>(), callable_row<kSidecarToJson>(),
                                       callable_row<kSidecarIndex>()};

// Holds just the slot that ClassSpec has no field for; the destructor, methods, properties and doc
// text are passed by name in sidecar_build_type.
const PyType_Slot kSidecarSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(&sidecar_repr_slot)}};

constexpr const char kSidecarDoc[] =
    "A validity certificate (the .ags.idx record), read-only, with the byte-offset index of its\n"
    "file: it states that one exact byte string, known by its size and SHA-256, validated\n"
    "without error-severity findings under a named edition, decoder and rule engine, and it\n"
    "holds the byte span of every GROUP section. Ags4File.certify mints one over a clean file\n"
    "(Sidecar.mint validates the bytes itself and refuses any with errors); read(index=...)\n"
    "loads one and, while it is fresh for the bytes and the request, run_check(cert=...)\n"
    "answers from it without validating again.\n"
    "\n"
    "A certificate is a cache that the caller trusts, not a signature: nothing in it is\n"
    "signed, so whoever can write the .ags.idx file can make a check pass for any bytes by\n"
    "recording their size and SHA-256. Keep certificates where only trusted writers reach them.";

}  // namespace

PyObject* sidecar_build_type() {
  // Static, so the description outlives the call and whatever the type keeps pointing to in it
  // stays valid. basic_size must be that of SidecarObject, or new_sidecar would write its fields
  // past the instance's memory.
  static const ClassSpec spec{
      .name = "Sidecar",
      .doc = kSidecarDoc,
      .basic_size = int(sizeof(SidecarObject)),
      .dealloc = sidecar_dealloc,
      .methods = kSidecarMethods,
      .properties = kSidecarProperties,
      .slots = kSidecarSlots,
  };
  return build_type(spec);
}

PyObject* SidecarClass::type() { return require_type_object(g_sidecar_type, "Sidecar", sidecar_build_type); }
// Returned by reference, so that a borrow is recorded in the object itself and not in a copy.
BorrowFlag& SidecarClass::flag(PyObject* self) { return as_sidecar(self)->borrow; }
// The reference points into the instance, so the caller must keep `self` alive for as long as it
// reads, also while the interpreter lock is released.
const cert::Sidecar& SidecarClass::value(PyObject* self) { return held(self); }

}  // namespace qdl::py
