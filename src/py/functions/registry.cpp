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
#include "py/bind/ref.hpp"
#include "text/encoding.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "unicode/unicode.hpp"
#include "validate/errors.hpp"

namespace qdl::py {
namespace {

// The length is passed explicitly, so the view needs no terminating NUL. The result is a new
// reference that the caller owns, or nullptr with a Python error set, for instance when the bytes
// are not valid UTF-8.
PyObject* new_str(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

// Works on a range whose items convert explicitly to std::string_view. Item order is kept and
// nothing is sorted or deduplicated here, so the order seen in Python is the order of the range;
// an empty range gives [].
template <class Range>
PyObject* str_list(const Range& items) {
  // The Ref owns the list while it is being filled, so each early return below also frees a
  // half-built list.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& item : items) {
    Ref s = Ref::steal(new_str(std::string_view(item)));
    // PyList_Append takes its own reference to the string, so s can drop its one at the end of
    // each round. Either failure leaves the Python error set and returns nullptr.
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  // Gives up ownership without lowering the count; returning get() instead would hand out an
  // object that the Ref then destroys.
  return list.release();
}

// Taking the table by reference to array lets the compiler deduce E and N, so a new row in a mode
// table shows up in Python with no change here. Rows come out in table order, which the "default
// first" promise of the mode functions depends on.
template <class E, std::size_t N>
PyObject* mode_list(const dict::ModeName<E> (&table)[N]) {
  std::vector<std::string_view> names;
  // The rows are visited by reference, so the views point into the table itself and stay valid
  // until str_list has made Python strings of them.
  for (const auto& row : table) names.push_back(row.name);
  return str_list(names);
}

// The edition argument of the registry JSON functions: None, blank or "auto"
// is the fallback edition. False with ValueError set on a refused text.
bool edition_or_fallback(const std::optional<std::string>& text, dict::DictVersion& out) {
  // The result has two layers: an error means the text was refused, while a success may still hold
  // no edition, meaning that none was named. So "auto" passes the check below and becomes
  // kFallbackEdition in value_or.
  auto parsed = dict::parse_edition_option(text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (!parsed) {
    raise_message(PyExc_ValueError, parsed.error().message);
    return false;
  }
  // out is written on success only, so a caller must not read it after a false return.
  out = parsed->value_or(dict::kFallbackEdition);
  return true;
}

// Returns what raise_message returns, so that a body can raise and leave in one return statement.
// The code is quoted, which keeps an empty code or one with odd characters visible in the message.
PyObject* raise_unknown_group(std::string_view code) {
  return raise_message(PyExc_ValueError, "unknown group code: " + unicode::quoted_literal(code));
}

// ---- enumerations ----

PyObject* registry_editions_body(PyObject*) { return str_list(dict::kEditionNames); }
// Reads the same constant that edition_or_fallback uses, so the reported edition and the one
// applied to None or "auto" cannot drift apart.
PyObject* registry_fallback_edition_body(PyObject*) { return new_str(dict::edition_name(dict::kFallbackEdition)); }
PyObject* registry_type_clash_modes_body(PyObject*) { return mode_list(dict::kTypeClashModes); }
PyObject* registry_missing_tran_modes_body(PyObject*) { return mode_list(dict::kMissingTranModes); }
PyObject* registry_dict_rows_modes_body(PyObject*) { return mode_list(dict::kDictRowsModes); }
PyObject* registry_row_order_modes_body(PyObject*) { return mode_list(dict::kRowOrderModes); }
PyObject* registry_code_case_modes_body(PyObject*) { return mode_list(dict::kCodeCaseModes); }

// The name given here must match the string the body passes to a.raw and a.text, since arguments
// are looked up by name.
constexpr Param kResolveEncodingLabelParams[] = {{"label", ""}};

PyObject* resolve_encoding_label_body(PyObject*, const BoundArgs& a) {
  // Required, but None is accepted (and means no label: UTF-8).
  std::optional<std::string> label;
  // None is tested on the raw object before any conversion to text, because it is a valid value
  // here and must leave label empty instead of going through a.text.
  if (a.raw("label") != Py_None) {
    std::string text;
    if (!a.text("label", text)) return nullptr;
    label = std::move(text);
  }
  // The view borrows from label, which is why label is declared outside the if block and lives
  // until the call is done.
  const text::Encoding* encoding = text::resolve_encoding(label ? std::optional<std::string_view>(*label) : std::nullopt);
  // An unrecognised label is an ordinary answer, returned as None; only a failed argument
  // conversion makes this function raise.
  if (!encoding) Py_RETURN_NONE;
  return new_str(encoding->name);
}

// ---- registry JSON ----

PyObject* registry_groups_json_body(PyObject*) { return new_str(dict::registry_to_json(dict::registry())); }

constexpr Param kRegistryAncestorChainParams[] = {{"code", ""}};

// Looks the code up first, so that an unknown code raises ValueError instead of reaching
// ancestor_chain. The chain starts at the group itself: a group directly below a root gives two
// codes, its own and then the root's.
PyObject* registry_ancestor_chain_body(PyObject*, const BoundArgs& a) {
  std::string code;
  if (!a.text("code", code)) return nullptr;
  const dict::Registry& reg = dict::registry();
  if (!reg.lookup(code)) return raise_unknown_group(code);
  std::vector<std::string_view> codes;
  // The views refer to the descriptors and not to the container that ancestor_chain returns, so
  // they can still be read after the loop.
  for (const dict::GroupDescriptor* d : dict::ancestor_chain(reg, code)) codes.push_back(d->code);
  return str_list(codes);
}

constexpr Param kRegistryInheritedKeyNamesParams[] = {{"code", ""}};

// The lookup result is kept because inherited_key_names takes the descriptor itself; it is
// dereferenced only after the null check.
PyObject* registry_inherited_key_names_body(PyObject*, const BoundArgs& a) {
  std::string code;
  if (!a.text("code", code)) return nullptr;
  const dict::Registry& reg = dict::registry();
  const dict::GroupDescriptor* d = reg.lookup(code);
  if (!d) return raise_unknown_group(code);
  return str_list(dict::inherited_key_names(reg, *d));  // a std::set: ascending bytes
}

constexpr Param kRegistryDictionaryJsonParams[] = {{"edition", "None"}};

PyObject* registry_dictionary_json_body(PyObject*, const BoundArgs& a) {
  std::optional<std::string> edition_text;
  // A false return means the argument could not be converted, which is different from None: None
  // succeeds and leaves edition_text empty, so the fallback edition is used.
  if (!a.opt_text("edition", edition_text)) return nullptr;
  // Has no value until edition_or_fallback returns true, so it must not be used before that check.
  dict::DictVersion edition;
  if (!edition_or_fallback(edition_text, edition)) return nullptr;
  return new_str(dict::dictionary_json(edition));
}

constexpr Param kRegistryAbbreviationsJsonParams[] = {{"edition", ""}, {"shape", ""}};

// The edition is settled before the shape is looked at, so a call with both arguments wrong
// reports the edition.
PyObject* registry_abbreviations_json_body(PyObject*, const BoundArgs& a) {
  // `edition` must be passed but may be None.
  std::optional<std::string> edition_text;
  if (a.raw("edition") != Py_None) {
    std::string text;
    if (!a.text("edition", text)) return nullptr;
    edition_text = std::move(text);
  }
  dict::DictVersion edition;
  if (!edition_or_fallback(edition_text, edition)) return nullptr;

  // Any object: a str is used as it is, anything else by its repr().
  PyObject* shape_obj = a.raw("shape");
  // PyObject_Repr returns a new reference while shape_obj is only borrowed from the arguments,
  // hence steal for one and borrow for the other. Only the resulting text counts: None reaches the
  // parser as "None" and the number 3 as "3", so they are refused there like a misspelt shape.
  Ref shape_str = PyUnicode_Check(shape_obj) ? Ref::borrow(shape_obj) : Ref::steal(PyObject_Repr(shape_obj));
  if (!shape_str) return nullptr;
  Py_ssize_t n = 0;
  // The buffer belongs to the str object, so shape_str must stay alive until the shape is parsed.
  // The call fails with an error set for text that has no UTF-8 form, such as a lone surrogate.
  const char* s = PyUnicode_AsUTF8AndSize(shape_str.get(), &n);
  if (!s) return nullptr;
  auto shape = dict::parse_abbreviation_shape(std::string_view(s, std::size_t(n)));
  if (!shape) return raise_message(PyExc_ValueError, shape.error());
  return new_str(dict::abbreviations_json(edition, *shape));
}

// ---- resolve_dict and dict_group_unit_type ----

constexpr Param kResolveDictParams[] = {{"tran_ags", "None"}, {"override_version", "None"}};

// A refused override_version raises even when tran_ags alone would have settled the edition,
// because the override is parsed first. The outcome is a pair that names the edition and how it
// was reached.
PyObject* resolve_dict_body(PyObject*, const BoundArgs& a) {
  std::optional<std::string> tran_ags, override_version;
  if (!a.opt_text("tran_ags", tran_ags) || !a.opt_text("override_version", override_version)) return nullptr;
  auto forced =
      dict::parse_edition_option(override_version ? std::optional<std::string_view>(*override_version) : std::nullopt);
  if (!forced) return raise_message(PyExc_ValueError, forced.error().message);
  // *forced is itself an optional: it holds an edition when the override named one and is empty
  // when the override was absent or "auto", which leaves the decision to tran_ags.
  auto choice = dict::resolve_edition(*forced, tran_ags ? std::optional<std::string_view>(*tran_ags) : std::nullopt);
  if (!choice) {
    // The text is made from the validator's own error value, so this refusal reads the same as the
    // validator's for the same edition.
    return raise_message(PyExc_ValueError, validate::validator_error_message(
                                               validate::ValidatorError::unsupported_edition(choice.error().found)));
  }
  Ref name = Ref::steal(new_str(dict::edition_name(choice->edition)));
  Ref resolution = Ref::steal(new_str(dict::resolution_name(choice->resolution)));
  if (!name || !resolution) return nullptr;
  // PyTuple_Pack takes its own references to both strings, so the two Refs still release theirs on
  // return.
  return PyTuple_Pack(2, name.get(), resolution.get());
}

constexpr Param kDictGroupUnitTypeParams[] = {{"edition", ""}, {"group", ""}};

// Unlike the JSON functions this one has no fallback edition: the caller must name one. An unknown
// group is not an error, as it has no headings to loop over and the result stays {}.
PyObject* dict_group_unit_type_body(PyObject*, const BoundArgs& a) {
  std::string edition_text, group;
  if (!a.text("edition", edition_text) || !a.text("group", group)) return nullptr;
  auto parsed = dict::parse_edition_option(edition_text);
  if (!parsed) return raise_message(PyExc_ValueError, parsed.error().message);
  // Parsing succeeded but named no edition, as with "auto". This has to be caught before the
  // double dereference below, which needs a value in both layers.
  if (!*parsed) {
    return raise_message(PyExc_ValueError,
                         "edition cannot be empty/auto; pass one of " + dict::joined_edition_names("/"));
  }
  const dict::DictionaryView view = dict::DictionaryView::standard(**parsed);
  Ref result = Ref::steal(PyDict_New());
  if (!result) return nullptr;
  // A Python dict keeps insertion order, so the order of group_heading_names is the order the
  // caller sees.
  for (std::string_view heading : dict::group_heading_names(view, group)) {
    auto def = dict::lookup_heading(view, group, heading);
    if (!def) continue;
    Ref unit = Ref::steal(new_str(def->unit));
    Ref type = Ref::steal(new_str(def->type));
    if (!unit || !type) return nullptr;
    // A heading with unit "m" and type "2DP" is stored as heading: ("m", "2DP").
    Ref pair = Ref::steal(PyTuple_Pack(2, unit.get(), type.get()));
    Ref key = Ref::steal(new_str(heading));
    // PyDict_SetItem does not steal references, so key and pair are released by their Refs after
    // each round. A failure discards the entries collected so far, and no partial dict is
    // returned.
    if (!pair || !key || PyDict_SetItem(result.get(), key.get(), pair.get()) < 0) return nullptr;
  }
  return result.release();
}

}  // namespace

// Designated initialisers must follow the order in which FunctionSpec declares its fields. The
// 4.1.1 in the text is a literal, so a change of kFallbackEdition has to be made here by hand as
// well.
const FunctionSpec kResolveDict{
    .name = "resolve_dict",
    .params = kResolveDictParams,
    .body = resolve_dict_body,
    .prose = "The dictionary edition a file would be validated against, as (edition, resolution):\n"
             "override_version forces an edition; otherwise tran_ags (a TRAN_AGS value) decides, and\n"
             "a missing or unrecognised value falls back to 4.1.1. Raises ValueError for an unknown\n"
             "override_version or an unsupported (AGS3) edition."};

const FunctionSpec kDictGroupUnitType{
    .name = "dict_group_unit_type",
    .params = kDictGroupUnitTypeParams,
    .body = dict_group_unit_type_body,
    .prose = "{heading: (unit, type)} for the group's standard headings in the given edition, in\n"
             "dictionary order ({} for a group the edition lacks). Raises ValueError for an unknown,\n"
             "empty or \"auto\" edition."};

// A function without arguments sets noargs_body in place of params and body.
const FunctionSpec kRegistryGroupsJson{
    .name = "registry_groups_json",
    .noargs_body = registry_groups_json_body,
    .prose = "Every standard group of all bundled editions as one JSON array, parents before\n"
             "children: code, contents, parent (null for a root) and headings."};

const FunctionSpec kRegistryAncestorChain{
    .name = "registry_ancestor_chain",
    .params = kRegistryAncestorChainParams,
    .body = registry_ancestor_chain_body,
    .prose = "[code, parent, ..., root] for a registry group; a root group gives [code] (no parent).\n"
             "Raises ValueError for a code that is not in the registry (unknown code)."};

const FunctionSpec kRegistryInheritedKeyNames{
    .name = "registry_inherited_key_names",
    .params = kRegistryInheritedKeyNamesParams,
    .body = registry_inherited_key_names_body,
    .prose = "The group's KEY headings that are also KEY headings of its parent, sorted for\n"
             "determinism. Raises ValueError for a code that is not in the registry."};

const FunctionSpec kRegistryDictionaryJson{
    .name = "registry_dictionary_json",
    .params = kRegistryDictionaryJsonParams,
    .body = registry_dictionary_json_body,
    .prose = "The standard dictionary of one edition as JSON: {ags_edition, groups}. None, \"\" or\n"
             "\"auto\" mean the fallback edition 4.1.1. Raises ValueError for an unknown edition."};

const FunctionSpec kRegistryAbbreviationsJson{
    .name = "registry_abbreviations_json",
    .params = kRegistryAbbreviationsJsonParams,
    .body = registry_abbreviations_json_body,
    .prose = "The standard abbreviations of one edition as JSON, \"flat\" (a list of {heading, code,\n"
             "description}) or \"nested\" ({heading: [{code, description}]}). edition is required but\n"
             "may be None (the fallback edition). shape is required here and taken as any object; it\n"
             "is refused with the same ValueError whether misspelt, None or not a string."};

// "Oldest first" rests on the order of kEditionNames, which is passed on unsorted.
const FunctionSpec kRegistryEditions{
    .name = "registry_editions",
    .noargs_body = registry_editions_body,
    .prose = "The bundled AGS4 dictionary editions, oldest first."};

const FunctionSpec kResolveEncodingLabel{
    .name = "resolve_encoding_label",
    .params = kResolveEncodingLabelParams,
    .body = resolve_encoding_label_body,
    .prose = "The canonical name of the encoding a label resolves to (\"UTF-8\" for None), or None\n"
             "when the label is not recognised: the same answer every reading path uses."};

const FunctionSpec kRegistryFallbackEdition{
    .name = "registry_fallback_edition",
    .noargs_body = registry_fallback_edition_body,
    .prose = "The edition \"auto\" resolves to when a file's TRAN_AGS is missing or not recognised."};

const FunctionSpec kRegistryTypeClashModes{
    .name = "registry_type_clash_modes",
    .noargs_body = registry_type_clash_modes_body,
    .prose = "The on_type_clash values of merge_files, the default first."};

const FunctionSpec kRegistryMissingTranModes{
    .name = "registry_missing_tran_modes",
    .noargs_body = registry_missing_tran_modes_body,
    .prose = "The on_missing_tran values of merge_files, the default first."};

const FunctionSpec kRegistryDictRowsModes{
    .name = "registry_dict_rows_modes",
    .noargs_body = registry_dict_rows_modes_body,
    .prose = "The dict_rows values of the Arrow emitter and merge_files, the default first."};

const FunctionSpec kRegistryRowOrderModes{
    .name = "registry_row_order_modes",
    .noargs_body = registry_row_order_modes_body,
    .prose = "The row_order values of the Arrow emitter and merge_files, the default first."};

const FunctionSpec kRegistryCodeCaseModes{
    .name = "registry_code_case_modes",
    .noargs_body = registry_code_case_modes_body,
    .prose = "The on_code_case values of merge_files and fix_file, the default first."};

}  // namespace qdl::py
