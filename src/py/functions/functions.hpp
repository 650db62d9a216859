// The module functions, by area. Each area file defines its specs.
#pragma once

#include "py/bind/function.hpp"

namespace qdl::py {

// engine_info.cpp
extern const FunctionSpec kEngineVersion;
extern const FunctionSpec kEngineFingerprint;
extern const FunctionSpec kStagedWrite;

// check.cpp
extern const FunctionSpec kListRules;
extern const FunctionSpec kRunCheck;

// fix.cpp
extern const FunctionSpec kFixFile;

// merge_diff.cpp
extern const FunctionSpec kDiffFiles;
extern const FunctionSpec kMergeFiles;

// reading.cpp (parse_arrow and the Reading handle)
extern const FunctionSpec kParseArrow;

// parse.cpp
extern const FunctionSpec kParsePrimitives;
extern const FunctionSpec kParseCompatArrow;
extern const FunctionSpec kReadGroupsRaw;
extern const FunctionSpec kRenderReadJson;
extern const FunctionSpec kRenderReadCsv;

// values.cpp
extern const FunctionSpec kCanonicalType;
extern const FunctionSpec kDisplayHint;
extern const FunctionSpec kParseValue;

// emit.cpp
extern const FunctionSpec kEmitAgs4FromArrow;
extern const FunctionSpec kEmitAgs4FromArrowUnchecked;
extern const FunctionSpec kEmitAgs4Compat;
extern const FunctionSpec kEmitAgs4CompatToPath;

// registry.cpp
extern const FunctionSpec kResolveDict;
extern const FunctionSpec kDictGroupUnitType;
extern const FunctionSpec kRegistryGroupsJson;
extern const FunctionSpec kRegistryAncestorChain;
extern const FunctionSpec kRegistryInheritedKeyNames;
extern const FunctionSpec kRegistryDictionaryJson;
extern const FunctionSpec kRegistryAbbreviationsJson;
extern const FunctionSpec kRegistryEditions;
extern const FunctionSpec kResolveEncodingLabel;
extern const FunctionSpec kRegistryFallbackEdition;
extern const FunctionSpec kRegistryTypeClashModes;
extern const FunctionSpec kRegistryMissingTranModes;
extern const FunctionSpec kRegistryDictRowsModes;
extern const FunctionSpec kRegistryRowOrderModes;
extern const FunctionSpec kRegistryCodeCaseModes;

// transport.cpp
extern const FunctionSpec kTransportPack;
extern const FunctionSpec kTransportUnpack;
extern const FunctionSpec kTransportLock;
extern const FunctionSpec kTransportUnlock;
extern const FunctionSpec kTransportPackBytes;
extern const FunctionSpec kTransportUnpackBytes;
extern const FunctionSpec kTransportLockBytes;
extern const FunctionSpec kTransportUnlockBytes;

// sheets.cpp
extern const FunctionSpec kAgs4ToExcel;
extern const FunctionSpec kExcelToAgs4;
extern const FunctionSpec kAgs4BytesToXlsx;
extern const FunctionSpec kXlsxBytesToAgs4;

}  // namespace qdl::py
