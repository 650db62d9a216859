// Parsing of the shared host options (edition, emit mode, custom dictionary).
#include "dict/host_options.hpp"

#include "files/files.hpp"
#include "text/model.hpp"
#include "unicode/unicode.hpp"

namespace qdl::dict {

// The choice is two-way: a third OptionError kind would come out as BadDict until it gets a branch
// of its own here.
CallFailure option_failure(const OptionError& error) {
  return {error.kind == OptionError::Kind::BadArgs ? FailureKind::BadArgs : FailureKind::BadDict, error.message};
}

// The result has two levels: an error means the text was refused, while a success holding nullopt
// means no edition is forced. Callers must test the outer level before reading the inner one.
Expected<std::optional<DictVersion>, OptionError> parse_edition_option(std::optional<std::string_view> text) {
  if (!text) return std::optional<DictVersion>();
  std::string_view trimmed = unicode::trim(*text);
  // Trimming comes first, so " auto " counts as auto. Case is not folded as it is for emit modes,
  // so "AUTO" goes on to the edition lookup.
  if (trimmed.empty() || trimmed == "auto") return std::optional<DictVersion>();
  if (auto v = dict_version_from_name(trimmed)) return std::optional<DictVersion>(*v);
  return unexpected(OptionError{OptionError::Kind::BadArgs, "unknown edition " + unicode::quoted_literal(trimmed) +
                                                                "; expected auto|" + joined_edition_names("|")});
}

Expected<EmitMode, OptionError> parse_emit_mode(std::optional<std::string_view> text) {
  // Absent or blank is the default, the table's first mode.
  if (!text || unicode::trim(*text).empty()) return kEmitModes[0].value;
  // parse_mode trims and folds case itself, so the raw text goes in: " Strict " is matched as
  // "strict".
  if (auto mode = parse_mode(kEmitModes, *text)) return *mode;
  // The message shows the text as it was compared, so " FAST " is reported as "fast" in quoted
  // form.
  return unexpected(OptionError{OptionError::Kind::BadArgs, "unknown mode " +
                                                                unicode::quoted_literal(folded_mode_text(*text)) +
                                                                "; expected " + joined_mode_names(kEmitModes, "|")});
}

Expected<std::optional<Overlay>, OptionError> load_custom_dict_option(std::optional<std::string_view> path,
                                                                      std::optional<std::string_view> bytes,
                                                                      bool replace, std::optional<DictVersion> forced,
                                                                      const text::Encoding& encoding,
                                                                      const CustomDictOptionNames& names) {
  return load_custom_dict_option(path, bytes, replace, forced, ags_dict_reader(encoding), names);
}

// Trailing slashes go first, so "dicts/site.ags//" gives "site.ags". The size test keeps a lone
// "/", whose last component is then empty and yields the fallback name.
std::string dictionary_display_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !unicode::is_valid_utf8(last)) return "custom-dict";
  return std::string(last);
}

Expected<std::optional<Overlay>, OptionError> load_custom_dict_option(std::optional<std::string_view> path,
                                                                      std::optional<std::string_view> bytes,
                                                                      bool replace, std::optional<DictVersion> forced,
                                                                      const AgsDictReader& read_ags,
                                                                      const CustomDictOptionNames& names) {
  std::string data;
  std::string display;
  // Presence decides, not content: an empty path still counts as a path and goes to the file read,
  // and bytes given beside a path are ignored without an error.
  if (path) {
    // No dictionary can be larger than the text it is parsed into.
    files::ReadOptions limit;
    limit.limit = text::kMaxTextBytes;
    auto read = files::read_file(*path, limit);
    if (!read) {
      return unexpected(OptionError{OptionError::Kind::BadDict, "cannot read " + std::string(names.dict) + " " +
                                                                    std::string(*path) + ": " + read.error().text()});
    }
    data = std::move(*read);
    display = dictionary_display_name(*path);
  } else if (bytes) {
    data = std::string(*bytes);
    display = "custom-dict";
  } else {
    // With no dictionary given, `replace` and `forced` are not looked at, so even their forbidden
    // combination passes here.
    return std::optional<Overlay>();
  }

  DictBase base = DictBase::infer();
  if (replace) {
    // This test runs after the file read, so an unreadable path is reported ahead of the
    // contradictory options.
    if (forced) {
      return unexpected(OptionError{OptionError::Kind::BadDict,
                                    std::string(names.replace) + " cannot be combined with " +
                                        std::string(names.edition) +
                                        " (a forced base contradicts a full replacement)"});
    }
    base = DictBase::replace();
  } else if (forced) {
    // A forced edition becomes the base the dictionary is loaded on; with neither option set, the
    // inferred base from above stands.
    base = DictBase::forced(*forced);
  }

  auto overlay = load_custom_dictionary(data, base, display, read_ags);
  if (!overlay) {
    // Load errors carry the short display name, whereas read errors above show the path in full.
    return unexpected(OptionError{OptionError::Kind::BadDict, "bad " + std::string(names.dict) + " " + display + ": " +
                                                                  dict_load_error_message(overlay.error())});
  }
  return std::optional<Overlay>(std::move(*overlay));
}

}  // namespace qdl::dict
