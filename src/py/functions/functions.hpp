// The module functions, by area. Each area file defines its specs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// compat_calls.cpp
extern const CallableSpec kParseCompatArrow;

// values_calls.cpp
extern const CallableSpec kCanonicalType;
extern const CallableSpec kDisplayHint;
extern const CallableSpec kParseValue;

// emit_calls.cpp
extern const CallableSpec kEmitAgs4FromArrow;
extern const CallableSpec kEmitAgs4FromArrowUnchecked;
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
