// Custom dictionaries: the JSON dictionary format, loading a custom dictionary
// (JSON or an AGS4 file's DICT group) into an Overlay, resolving it against one
// edition into an EffectiveDictionary, and the queries over a group's headings
// that take a dictionary view together with a file's own DICT definitions.
//
// Pure computations on their arguments: no files, no shared state, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.hpp"
#include "dict/edition.hpp"
#include "dict/standard.hpp"
#include "json/json.hpp"
#include "text/encoding.hpp"

namespace qdl::dict {

struct FileDict;  // file_dict.hpp

// ---- The JSON dictionary format ----

struct DictHeading {
  std::string name;
  std::string status;
  std::string type;
  std::optional<std::string> unit;  // absent (or null) is distinct from ""
  std::string description;          // absent reads as ""
};

struct DictGroup {
  std::optional<std::string> parent;
  std::optional<std::string> description;
  std::vector<DictHeading> headings;  // array order
};

struct DictionaryFile {
  std::string format_version;         // "" when absent
  std::vector<std::string> editions;  // empty when absent
  // Group code -> group. Iterated in ascending code order; a code given twice
  // in JSON keeps the later group.
  std::map<std::string, DictGroup, std::less<>> groups;
};

// Reads a JSON dictionary from the whole byte string. Object or positional
// (array) forms at every level; unknown members skipped; a listed member given
// twice refused. The error's message() is "{description} at line {} column {}".
[[nodiscard]] Expected<DictionaryFile, json::ReadError> read_dictionary_file(std::string_view bytes);

// ---- Loading ----

// The base a custom dictionary extends (or replaces).
struct DictBase {
  enum class Kind : std::uint8_t { Infer, Forced, Replace } kind = Kind::Infer;
  DictVersion edition = DictVersion::V4_2;  // for Forced
  static DictBase infer() { return {}; }
  static DictBase forced(DictVersion e) { return {Kind::Forced, e}; }
  static DictBase replace() { return {Kind::Replace, DictVersion::V4_2}; }
};

// Why a custom dictionary was refused. Variants in this order.
enum class DictLoadErrc : std::uint8_t {
  Empty,
  NoDictGroup,
  Parse,
  MissingHeadingName,
  UnknownStatus,
  UnknownType,
  UnknownParent,
  DuplicateHeading,
  Json,
};

struct DictLoadError {
  DictLoadErrc code = DictLoadErrc::Empty;
  std::uint64_t line = 0;    // MissingHeadingName, UnknownStatus, UnknownType (0 for JSON); Json
  std::uint64_t column = 0;  // Json
  std::string first;         // Parse text; status; type; group; JSON message
  std::string second;        // parent; heading
};

// The user-visible text of a load error, e.g.
// "unknown status \"KEY+REQUIRED\" (line 7); expected KEY/REQUIRED/OTHER".
std::string dict_load_error_message(const DictLoadError& error);

// A loaded custom dictionary.
struct Overlay {
  DictionaryFile file;
  std::string name;
  std::array<std::uint8_t, 32> digest{};  // SHA-256 of the canonical form of its resolution
  float base_score = 1.0f;
  bool extends_standard = true;
  DictVersion base_edition = DictVersion::V4_2;
  Resolution base_resolution = Resolution::Structural;

  std::string digest_hex() const;  // 64 lower-case hex digits
};

// An AGS4 dictionary's DICT group as the loader needs it: the group's heading
// names and its DATA rows with their line numbers.
struct DictSourceRow {
  std::uint32_t line = 0;
  std::vector<std::string> cells;  // in heading order; may be shorter than the headings
};
struct DictSourceRows {
  bool has_dict_group = false;
  std::vector<std::string> headings;
  std::vector<DictSourceRow> rows;
};
// A parse failure of the AGS4 bytes: NotAgs4 is reported as NoDictGroup, any
// other failure as Parse with its debugging rendering.
struct DictSourceError {
  bool not_ags4 = false;
  std::string debug;
};
// Parses AGS4 bytes (with the caller's encoding, lossy) and extracts the DICT
// group. The host options pass one built on the text layer's parser.
using AgsDictReader = std::function<Expected<DictSourceRows, DictSourceError>(std::string_view bytes)>;

// The reader over the text layer's parser: the given encoding, lossy decoding.
// The encoding is a static table entry and outlives the reader.
AgsDictReader ags_dict_reader(const text::Encoding& encoding);

// Loads a custom dictionary. Bytes whose first character after an optional
// UTF-8 byte-order mark and blanks (space, tab, LF, FF, CR) is "{" are a JSON
// dictionary, read from the unchanged bytes (so a byte-order mark fails as
// malformed JSON); anything else is an AGS4 file read through `read_ags`.
[[nodiscard]] Expected<Overlay, DictLoadError> load_custom_dictionary(std::string_view bytes, DictBase base,
                                                                      std::string name,
                                                                      const AgsDictReader& read_ags);

// True for "", KEY, REQUIRED and OTHER in any ASCII letter case (nothing around them).
bool dict_status_allowed(std::string_view status);

// ---- Resolution against an edition ----

struct OwnedGroupDef {
  std::string parent;  // "" = no parent
  std::string description;
  bool operator==(const OwnedGroupDef&) const = default;
};

struct OwnedHeadingDef {
  std::string type;
  std::string unit;  // "" = none
  std::string status;
  std::string description;
  bool operator==(const OwnedHeadingDef&) const = default;
};

// A custom dictionary resolved against one edition: only what it adds to or
// changes in that edition (extending), or all of it (replacing). Maps are
// ordered by key; their order carries no meaning beyond the digest's.
struct EffectiveDictionary {
  std::map<std::string, OwnedGroupDef, std::less<>> groups;
  std::map<std::string, OwnedHeadingDef, std::less<>> headings;  // key: group, 0x1F, heading
  std::map<std::string, std::vector<std::string>, std::less<>> heading_lists;
  DictVersion edition = DictVersion::V4_2;
  bool extends = true;
};

// Resolves the overlay against its base edition. Fails only with
// UnknownParent (a parent neither the overlay nor, when extending, the edition
// defines).
[[nodiscard]] Expected<EffectiveDictionary, DictLoadError> effective_dictionary(const Overlay& overlay);

// SHA-256 of the canonical byte form of an effective dictionary.
std::array<std::uint8_t, 32> effective_digest(const EffectiveDictionary& effective);

// Codes of the effective dictionary's groups that the standard dictionary does
// not define for `edition` (all of them when it replaces the standard).
std::vector<std::string_view> overlay_only_groups(const EffectiveDictionary& effective, DictVersion edition);

// Codes of the standard groups of `edition` (ascending), then overlay_only_groups.
std::vector<std::string_view> edition_group_codes(DictVersion edition, const EffectiveDictionary* effective);

// ---- Queries with a file's own DICT definitions ----

struct DictContext {
  DictionaryView view;
  const FileDict* file_dict = nullptr;  // may be null: no DICT group
};

// Names of the group's headings whose status, ASCII-upper-cased, contains
// `word` ("KEY", "REQUIRED"): dictionary headings first, then the file's DICT
// headings not yet listed.
std::vector<std::string> headings_with_status(const DictContext& cx, std::string_view group, std::string_view word);

// The dictionary's heading names, then the file's DICT names not yet listed.
std::vector<std::string> dictionary_heading_order(const DictContext& cx, std::string_view group);

// The group and its ancestors (dictionary parent first, else the file DICT's;
// "-" from the file means none). Stops on loops.
std::set<std::string, std::less<>> group_lineage(const DictContext& cx, std::string_view group);

}  // namespace qdl::dict

