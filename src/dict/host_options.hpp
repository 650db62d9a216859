// The options the module functions share: the dictionary edition
// (`dict_version` / `edition`), the emit mode (`mode`) and the custom
// dictionary (`dict_path`, `dict_bytes`, `dict_replace`). Raw option values
// become typed values or an OptionError (kind and message; exit code 5 for
// both kinds). Nothing here raises or touches Python; the custom-dictionary
// option reads the dictionary file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/failure.hpp"
#include "dict/custom.hpp"
#include "dict/modes.hpp"
#include "dict/standard.hpp"

namespace qdl::dict {

struct OptionError {
  enum class Kind : std::uint8_t { BadArgs, BadDict } kind;
  std::string message;
};

// The failure of a call that returns failure dicts: "bad_args" or "bad_dict"
// by the kind, with the message.
CallFailure option_failure(const OptionError& error);

// None, blank or exactly "auto": auto (nullopt). An exact edition name (after
// trimming): that edition. Otherwise BadArgs
// "unknown edition {quoted}; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2".
[[nodiscard]] Expected<std::optional<DictVersion>, OptionError> parse_edition_option(
    std::optional<std::string_view> text);

// None or blank: AutoFix. Trimmed, ASCII-lower-cased "strict" / "report" /
// "autofix"; otherwise BadArgs "unknown mode {quoted}; expected autofix|report|strict".
[[nodiscard]] Expected<EmitMode, OptionError> parse_emit_mode(std::optional<std::string_view> text);

// The option names shown in custom-dictionary messages.
struct CustomDictOptionNames {
  std::string_view dict = "--dict";
  std::string_view replace = "dict_replace";
  std::string_view edition = "dict_version";
};

// The custom dictionary the options name, or none. A path wins over bytes;
// its file is read whole ("cannot read {dict} {path}: {system text}" on
// failure) and named by its last component ("custom-dict" for bytes or an
// unusual name). `replace` with a forced edition is refused ("{replace} cannot
// be combined with {edition} (a forced base contradicts a full replacement)");
// a load failure reads "bad {dict} {name}: {loader message}". Both BadDict.
[[nodiscard]] Expected<std::optional<Overlay>, OptionError> load_custom_dict_option(
    std::optional<std::string_view> path, std::optional<std::string_view> bytes, bool replace,
    std::optional<DictVersion> forced, const AgsDictReader& read_ags, const CustomDictOptionNames& names = {});

// The same, reading an AGS4 dictionary with the text layer's parser in the
// given encoding (lossy).
[[nodiscard]] Expected<std::optional<Overlay>, OptionError> load_custom_dict_option(
    std::optional<std::string_view> path, std::optional<std::string_view> bytes, bool replace,
    std::optional<DictVersion> forced, const text::Encoding& encoding, const CustomDictOptionNames& names = {});

// The display name of a dictionary file: its last path component when that is
// an ordinary name in valid UTF-8, else "custom-dict".
std::string dictionary_display_name(std::string_view path);

}  // namespace qdl::dict
