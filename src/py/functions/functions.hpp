// The module functions, by area. Each area file defines its specs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dict/host_options.hpp"
#include "dict/modes.hpp"
#include "py/bind/callable.hpp"
#include "py/bind/params.hpp"
#include "py/bind/ref.hpp"
#include "text/raw_groups.hpp"

namespace qdl::fix {
struct AppliedFix;
}

namespace qdl::py {

// An optional text argument as a view (none when absent): one of the binding
// layer's text types (StrView, Path, Bytes).
template <class T>
std::optional<std::string_view> view_of(const std::optional<T>& s) {
  return s ? std::optional<std::string_view>(s->value) : std::nullopt;
}

// `truncate_excess_fields=`: a bool argument filling text::ReadOptions::excess_fields.
using TruncateExcessFields = FlagAs<text::ExcessFields::Truncate, text::ExcessFields::Refuse>;

// How an argument read by its parser takes None.
enum class NoneIs : std::uint8_t {
  Refused,  // a str only; the signature shows the default mode's name
  Default,  // None leaves the member's default; the signature shows None
};

// An option argument read by `Parse` (dict::parse_type_clash_mode, ...) as it
// is converted, the converter its row names:
//   P::param<&Args::type_clash, ParsedArg<dict::parse_type_clash_mode, &Args::refused_mode>>("on_type_clash")
// A str (TypeError otherwise) whose value goes into the member, an engine's
// option in its own type; a text `Parse` refuses leaves the member as it is
// and its refusal's text in the argument struct's `Refused`, unless that
// holds one already, for the call's own checks to report where they reach the
// option. Rows sharing a `Refused` stand in the order the call checks them.
template <auto Parse, auto Refused, NoneIs None = NoneIs::Refused>
struct ParsedArg {
  template <class T, class Args>
  static bool convert(PyObject* value, T& out, Args& args) {
    if (None == NoneIs::Default && value == Py_None) return true;
    StrView text;
    if (!ArgConverter<StrView>::convert(value, text)) return false;
    auto read = Parse(text.value);
    if (read)
      out = *read;
    else if (!(args.*Refused))
      args.*Refused = refusal_text(read.error());
    return true;
  }
  template <class T>
  static std::string default_text(const T& mode) {
    if constexpr (None == NoneIs::Default)
      return "None";
    else
      return ArgConverter<std::string>::default_text(std::string(dict::mode_name(mode)));
  }

 private:
  static const std::string& refusal_text(const std::string& text) { return text; }
  static const std::string& refusal_text(const dict::OptionError& error) { return error.message; }
};

// engine_info_calls.cpp
extern const CallableSpec kEngineVersion;
extern const CallableSpec kEngineFingerprint;

// files_calls.cpp
extern const CallableSpec kStagedWrite;

// check_calls.cpp
extern const CallableSpec kListRules;
extern const CallableSpec kRunCheck;

// fix_calls.cpp
extern const CallableSpec kFixFile;
// The applied fixes as a list of dicts {kind, label, rule, line, risk}, in
// order: the `applied` of fix_file and of emit_ags4_from_arrow.
Ref applied_fixes_list(const std::vector<fix::AppliedFix>& applied);

// merge_diff_calls.cpp
extern const CallableSpec kDiffFiles;
extern const CallableSpec kMergeFiles;

// parse_calls.cpp
extern const CallableSpec kParseArrow;
extern const CallableSpec kParsePrimitives;
extern const CallableSpec kReadGroupsRaw;
extern const CallableSpec kRenderReadJson;
extern const CallableSpec kRenderReadCsv;
extern const CallableSpec kParseCompatArrow;


// values_calls.cpp
extern const CallableSpec kCanonicalType;
extern const CallableSpec kDisplayHint;
extern const CallableSpec kParseValue;

// emit_calls.cpp
extern const CallableSpec kEmitAgs4FromArrow;
extern const CallableSpec kEmitAgs4FromArrowUnchecked;

// compat_calls.cpp
extern const CallableSpec kEmitAgs4Compat;
extern const CallableSpec kEmitAgs4CompatToPath;

// registry_calls.cpp
extern const CallableSpec kResolveDict;
extern const CallableSpec kDictGroupUnitType;
extern const CallableSpec kRegistryGroupsJson;
extern const CallableSpec kRegistryAncestorChain;
extern const CallableSpec kRegistryInheritedKeyNames;
extern const CallableSpec kRegistryDictionaryJson;
extern const CallableSpec kRegistryAbbreviationsJson;
extern const CallableSpec kRegistryEditions;
extern const CallableSpec kResolveEncodingLabel;
extern const CallableSpec kRegistryFallbackEdition;
extern const CallableSpec kRegistryTypeClashModes;
extern const CallableSpec kRegistryMissingTranModes;
extern const CallableSpec kRegistryDictRowsModes;
extern const CallableSpec kRegistryRowOrderModes;
extern const CallableSpec kRegistryCodeCaseModes;

// transport_calls.cpp
extern const CallableSpec kTransportPack;
extern const CallableSpec kTransportUnpack;
extern const CallableSpec kTransportLock;
extern const CallableSpec kTransportUnlock;
extern const CallableSpec kTransportPackBytes;
extern const CallableSpec kTransportUnpackBytes;
extern const CallableSpec kTransportLockBytes;
extern const CallableSpec kTransportUnlockBytes;

// sheets_calls.cpp
extern const CallableSpec kAgs4ToExcel;
extern const CallableSpec kExcelToAgs4;
extern const CallableSpec kAgs4BytesToXlsx;
extern const CallableSpec kXlsxBytesToAgs4;

}  // namespace qdl::py
