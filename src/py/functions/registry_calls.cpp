// The registry functions: the closed value sets of the engine, the union
// registry and one edition's dictionary and abbreviations as JSON, edition
// resolution and one group's standard units and types. They hold the
// interpreter lock throughout and raise on refusal (no failure dicts).
#include <algorithm>
#include <string>
#include <vector>

#include "dict/edition.hpp"
#include "dict/host_options.hpp"
#include "dict/modes.hpp"
#include "dict/registry.hpp"
#include "dict/standard.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "text/encoding.hpp"
#include "unicode/unicode.hpp"
#include "validate/errors.hpp"

namespace qdl::py {
namespace {

// The shared new_str gives back an owning Ref, whereas a body must return a raw pointer; release
// passes the reference on to the caller.
PyObject* text_result(std::string_view s) { return new_str(s).release(); }

// E and N are deduced from the array, so one template serves the tables of all five mode
// functions. Rows are neither sorted nor filtered: the first row of a table is the first item in
// Python, where it is documented as the default.
template <class E, std::size_t N>
PyObject* mode_list(const dict::ModeName<E> (&table)[N]) {
  // Holds views only, which point into the table and are read by str_list before this function
  // returns.
  std::vector<std::string_view> names;
  for (const auto& row : table) names.push_back(row.name);
  return str_list(names).release();
}

// The edition argument of the registry JSON functions: None, blank or "auto"
// is the fallback edition. False with ValueError set on a refused text.
bool edition_or_fallback(const std::optional<std::string>& text, dict::DictVersion& out) {
  // Three outcomes are folded into two here. A refused text is an error; a text such as "auto"
  // parses but holds no edition; a named edition is held in the inner optional.
  auto parsed = dict::parse_edition_option(text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (!parsed) {
    // The parse error is passed on whole, so the exception and its wording are chosen by
    // raise_error and not here.
    raise_error(parsed.error());
    return false;
  }
  // Reached only after a successful parse. On the false path above out is left as it was, so
  // callers return at once without using it.
  out = parsed->value_or(dict::kFallbackEdition);
  return true;
}

// Shared by the two functions that take a group code, so both refuse an unknown one with the same
// words. It returns a PyObject* so that the body can return the call directly.
PyObject* raise_unknown_group(std::string_view code) {
  return raise_value_error("unknown group code: " + unicode::quoted_literal(code));
}

// ---- enumerations ----

PyObject* registry_editions_body(PyObject*, NoArgs&) { return str_list(dict::kEditionNames).release(); }
// Uses the constant that edition_or_fallback applies, so what this reports is what None or "auto"
// gives in the JSON functions.
PyObject* registry_fallback_edition_body(PyObject*, NoArgs&) {
  return text_result(dict::edition_name(dict::kFallbackEdition));
}
PyObject* registry_type_clash_modes_body(PyObject*, NoArgs&) { return mode_list(dict::kTypeClashModes); }
PyObject* registry_missing_tran_modes_body(PyObject*, NoArgs&) { return mode_list(dict::kMissingTranModes); }
PyObject* registry_dict_rows_modes_body(PyObject*, NoArgs&) { return mode_list(dict::kDictRowsModes); }
PyObject* registry_row_order_modes_body(PyObject*, NoArgs&) { return mode_list(dict::kRowOrderModes); }
PyObject* registry_code_case_modes_body(PyObject*, NoArgs&) { return mode_list(dict::kCodeCaseModes); }

// The body receives this struct with the values already converted, so it neither fetches arguments
// nor handles conversion errors. An empty optional here stands for an explicit None, since the
// parameter itself is required.
struct EncodingLabelArgs {
  std::optional<std::string> label;  // required, but None is accepted (no label: UTF-8)
};
// Ties the Python name to the field through a member pointer, so renaming the field does not
// change the keyword that callers use.
constexpr Param kResolveEncodingLabelParams[] = {param<&EncodingLabelArgs::label>("label", kRequired)};

PyObject* resolve_encoding_label_body(PyObject*, EncodingLabelArgs& a) {
  // The view borrows the text held in a.label, which outlives the call because the struct belongs
  // to the caller.
  const text::Encoding* encoding =
      text::resolve_encoding(a.label ? std::optional<std::string_view>(*a.label) : std::nullopt);
  // Not recognising a label is a normal result and gives None, not an exception.
  if (!encoding) Py_RETURN_NONE;
  return text_result(encoding->name);
}

// ---- registry JSON ----

PyObject* registry_groups_json_body(PyObject*, NoArgs&) { return text_result(dict::registry_to_json(dict::registry())); }

// Used by both functions that take a single group code, along with the parameter table below; a
// field added here reaches both of them.
struct GroupCodeArgs {
  std::string code;
};
constexpr Param kGroupCodeParams[] = {param<&GroupCodeArgs::code>("code", kRequired)};

// The lookup serves only as a check, so that an unknown code raises instead of being passed to
// ancestor_chain. The codes run from the group up to its root, and a root group gives a list of
// one.
PyObject* registry_ancestor_chain_body(PyObject*, GroupCodeArgs& a) {
  const dict::Registry& reg = dict::registry();
  if (!reg.lookup(a.code)) return raise_unknown_group(a.code);
  std::vector<std::string_view> codes;
  // The chain yields pointers to descriptors; the collected views refer to those descriptors and
  // so remain readable when the chain itself is gone.
  for (const dict::GroupDescriptor* d : dict::ancestor_chain(reg, a.code)) codes.push_back(d->code);
  return str_list(codes).release();
}

// Needs the descriptor and not just the code, so the pointer from lookup is checked for null and
// then passed by reference.
PyObject* registry_inherited_key_names_body(PyObject*, GroupCodeArgs& a) {
  const dict::Registry& reg = dict::registry();
  const dict::GroupDescriptor* d = reg.lookup(a.code);
  if (!d) return raise_unknown_group(a.code);
  return str_list(dict::inherited_key_names(reg, *d)).release();  // a std::set: ascending bytes
}

// Without kRequired the argument may be left out. The optional is then empty, just as for None,
// and both lead to the fallback edition.
struct DictionaryJsonArgs {
  std::optional<std::string> edition;
};
constexpr Param kRegistryDictionaryJsonParams[] = {param<&DictionaryJsonArgs::edition>("edition")};

PyObject* registry_dictionary_json_body(PyObject*, DictionaryJsonArgs& a) {
  // Left unset on purpose of edition_or_fallback, which fills it; it may be read only after that
  // call has returned true.
  dict::DictVersion edition;
  if (!edition_or_fallback(a.edition, edition)) return nullptr;
  return text_result(dict::dictionary_json(edition));
}

struct AbbreviationsJsonArgs {
  std::optional<std::string> edition;  // required, but may be None
  // Kept as a Python object because the conversion to text depends on its type and is done in the
  // body.
  Object shape;                        // any object: a str as it is, anything else by its repr()
};
constexpr Param kRegistryAbbreviationsJsonParams[] = {
    param<&AbbreviationsJsonArgs::edition>("edition", kRequired),
    param<&AbbreviationsJsonArgs::shape>("shape", kRequired)};

// The edition is checked first, so it is the one reported when both arguments are wrong. The shape
// must then pass three steps, each able to raise: repr, UTF-8 and the parser.
PyObject* registry_abbreviations_json_body(PyObject*, AbbreviationsJsonArgs& a) {
  dict::DictVersion edition;
  if (!edition_or_fallback(a.edition, edition)) return nullptr;
  PyObject* shape_obj = a.shape.value;
  // A str is shared through borrow, while the new reference from PyObject_Repr is taken over by
  // steal, which keeps the counts balanced either way. As an example, None is parsed as the text
  // "None" and refused as an unknown shape, without a type check of its own.
  Ref shape_str = PyUnicode_Check(shape_obj) ? Ref::borrow(shape_obj) : Ref::steal(PyObject_Repr(shape_obj));
  if (!shape_str) return nullptr;
  Py_ssize_t n = 0;
  // s points into memory owned by the str, so shape_str has to outlive the parse below. The length
  // comes back in n, so a NUL inside the text does not cut it short.
  const char* s = PyUnicode_AsUTF8AndSize(shape_str.get(), &n);
  if (!s) return nullptr;
  auto shape = dict::parse_abbreviation_shape(std::string_view(s, std::size_t(n)));
  if (!shape) return raise_value_error(shape.error());
  return text_result(dict::abbreviations_json(edition, *shape));
}

// ---- resolve_dict and dict_group_unit_type ----

struct ResolveDictArgs {
  std::optional<std::string> tran_ags;
  std::optional<std::string> override_version;
};
constexpr Param kResolveDictParams[] = {param<&ResolveDictArgs::tran_ags>("tran_ags"),
                                        param<&ResolveDictArgs::override_version>("override_version")};

// The override is parsed before tran_ags is considered, so a bad override raises whatever tran_ags
// holds. With no edition forced, resolve_edition decides from tran_ags and also reports which
// route it took.
PyObject* resolve_dict_body(PyObject*, ResolveDictArgs& a) {
  auto forced = dict::parse_edition_option(a.override_version ? std::optional<std::string_view>(*a.override_version)
                                                              : std::nullopt);
  if (!forced) return raise_error(forced.error());
  auto choice =
      dict::resolve_edition(*forced, a.tran_ags ? std::optional<std::string_view>(*a.tran_ags) : std::nullopt);
  // The edition text that was found is wrapped in the validator's error type, so raise_error
  // treats this refusal like any other validator error.
  if (!choice) return raise_error(validate::ValidatorError::unsupported_edition(choice.error().found));
  return new_tuple(new_str(dict::edition_name(choice->edition)), new_str(dict::resolution_name(choice->resolution)))
      .release();
}

struct DictGroupUnitTypeArgs {
  std::string edition;
  std::string group;
};
constexpr Param kDictGroupUnitTypeParams[] = {param<&DictGroupUnitTypeArgs::edition>("edition", kRequired),
                                              param<&DictGroupUnitTypeArgs::group>("group", kRequired)};

// The edition must be named outright. The group is not checked against the registry: one that the
// edition lacks has no headings, so the loop does not run and the result is an empty dict.
PyObject* dict_group_unit_type_body(PyObject*, DictGroupUnitTypeArgs& a) {
  auto parsed = dict::parse_edition_option(a.edition);
  if (!parsed) return raise_error(parsed.error());
  // The outer check has passed, so this tests the inner optional: the text was accepted but names
  // no edition. The message lists the valid names, built from the edition table so that it stays
  // current.
  if (!*parsed)
    return raise_value_error("edition cannot be empty/auto; pass one of " + dict::joined_edition_names("/"));
  // The first star opens the parse result and the second the optional inside it; both were checked
  // just above.
  const dict::DictionaryView view = dict::DictionaryView::standard(**parsed);
  Ref result = new_dict();
  // Entries go in as the dictionary lists its headings, and a Python dict keeps that order for the
  // caller.
  for (std::string_view heading : dict::group_heading_names(view, a.group)) {
    auto def = dict::lookup_heading(view, a.group, heading);
    if (!def) continue;
    // The key and tuple are temporaries that live until the end of the if condition, so the raw
    // pointers from get() are valid throughout the call. For a unit "m" and type "2DP" the stored
    // value is ("m", "2DP"). On failure the partly filled dict is dropped with result.
    if (!set_item(result.get(), new_str(heading).get(), new_tuple(new_str(def->unit), new_str(def->type)).get()))
      return nullptr;
  }
  return result.release();
}

}  // namespace

// constinit makes the compiler reject this spec unless it can be initialised at compile time, so
// it does not depend on the order in which other files set up their globals. The struct named in
// the template arguments must be the one the body takes.
constinit const CallableSpec kResolveDict = function<ResolveDictArgs, resolve_dict_body>(
    "resolve_dict", kResolveDictParams,
    "The dictionary edition a file would be validated against, as (edition, resolution):\n"
    "override_version forces an edition; otherwise tran_ags (a TRAN_AGS value) decides, and\n"
    "a missing or unrecognised value falls back to 4.1.1. Raises ValueError for an unknown\n"
    "override_version or an unsupported (AGS3) edition.");

constinit const CallableSpec kDictGroupUnitType = function<DictGroupUnitTypeArgs, dict_group_unit_type_body>(
    "dict_group_unit_type", kDictGroupUnitTypeParams,
    "{heading: (unit, type)} for the group's standard headings in the given edition, in\n"
    "dictionary order ({} for a group the edition lacks). Raises ValueError for an unknown,\n"
    "empty or \"auto\" edition.");

// NoArgs goes with an empty parameter table, and the body still has a NoArgs& parameter so that it
// has the same form as the others.
constinit const CallableSpec kRegistryGroupsJson = function<NoArgs, registry_groups_json_body>(
    "registry_groups_json", {},
    "Every standard group of all bundled editions as one JSON array, parents before\n"
    "children: code, contents, parent (null for a root) and headings.");

constinit const CallableSpec kRegistryAncestorChain = function<GroupCodeArgs, registry_ancestor_chain_body>(
    "registry_ancestor_chain", kGroupCodeParams,
    "[code, parent, ..., root] for a registry group; a root group gives [code] (no parent).\n"
    "Raises ValueError for a code that is not in the registry (unknown code).");

constinit const CallableSpec kRegistryInheritedKeyNames = function<GroupCodeArgs, registry_inherited_key_names_body>(
    "registry_inherited_key_names", kGroupCodeParams,
    "The group's KEY headings that are also KEY headings of its parent, sorted for\n"
    "determinism. Raises ValueError for a code that is not in the registry.");

// The edition number in this text is a literal and does not follow kFallbackEdition, so the two
// must be changed together.
constinit const CallableSpec kRegistryDictionaryJson = function<DictionaryJsonArgs, registry_dictionary_json_body>(
    "registry_dictionary_json", kRegistryDictionaryJsonParams,
    "The standard dictionary of one edition as JSON: {ags_edition, groups}. None, \"\" or\n"
    "\"auto\" mean the fallback edition 4.1.1. Raises ValueError for an unknown edition.");

constinit const CallableSpec kRegistryAbbreviationsJson = function<AbbreviationsJsonArgs, registry_abbreviations_json_body>(
    "registry_abbreviations_json", kRegistryAbbreviationsJsonParams,
    "The standard abbreviations of one edition as JSON, \"flat\" (a list of {heading, code,\n"
    "description}) or \"nested\" ({heading: [{code, description}]}). edition is required but\n"
    "may be None (the fallback edition). shape is required here and taken as any object; it\n"
    "is refused with the same ValueError whether misspelt, None or not a string.");

// The promised order is that of kEditionNames itself; a new edition has to be added there in its
// place by age.
constinit const CallableSpec kRegistryEditions = function<NoArgs, registry_editions_body>(
    "registry_editions", {},
    "The bundled AGS4 dictionary editions, oldest first.");

constinit const CallableSpec kResolveEncodingLabel = function<EncodingLabelArgs, resolve_encoding_label_body>(
    "resolve_encoding_label", kResolveEncodingLabelParams,
    "The canonical name of the encoding a label resolves to (\"UTF-8\" for None), or None\n"
    "when the label is not recognised: the same answer every reading path uses.");

constinit const CallableSpec kRegistryFallbackEdition = function<NoArgs, registry_fallback_edition_body>(
    "registry_fallback_edition", {},
    "The edition \"auto\" resolves to when a file's TRAN_AGS is missing or not recognised.");

// "The default first" holds only while the default is the first row of kTypeClashModes, as nothing
// here marks or moves it. The same goes for the four mode functions below.
constinit const CallableSpec kRegistryTypeClashModes = function<NoArgs, registry_type_clash_modes_body>(
    "registry_type_clash_modes", {},
    "The on_type_clash values of merge_files, the default first.");

constinit const CallableSpec kRegistryMissingTranModes = function<NoArgs, registry_missing_tran_modes_body>(
    "registry_missing_tran_modes", {},
    "The on_missing_tran values of merge_files, the default first.");

constinit const CallableSpec kRegistryDictRowsModes = function<NoArgs, registry_dict_rows_modes_body>(
    "registry_dict_rows_modes", {},
    "The dict_rows values of the Arrow emitter and merge_files, the default first.");

constinit const CallableSpec kRegistryRowOrderModes = function<NoArgs, registry_row_order_modes_body>(
    "registry_row_order_modes", {},
    "The row_order values of the Arrow emitter and merge_files, the default first.");

constinit const CallableSpec kRegistryCodeCaseModes = function<NoArgs, registry_code_case_modes_body>(
    "registry_code_case_modes", {},
    "The on_code_case values of merge_files and fix_file, the default first.");

}  // namespace qdl::py
