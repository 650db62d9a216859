// Loading a custom dictionary: form recognition, the AGS4 DICT reading, the
// per-heading checks, the choice of base edition and the content digest.
#include <algorithm>
#include <unordered_map>

#include "common/ascii.hpp"
#include "dict/custom.hpp"
#include "dict/digest.hpp"
#include "text/parser.hpp"
#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::dict {
namespace {

DictLoadError make_error(DictLoadErrc code, std::uint64_t line = 0, std::string first = {}, std::string second = {}) {
  DictLoadError e;
  e.code = code;
  e.line = line;
  e.first = std::move(first);
  e.second = std::move(second);
  return e;
}

// Empty or all-blank input gives false and so goes to the AGS4 reader.
bool looks_like_json(std::string_view bytes) {
  std::size_t i = 0;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\f' ||
                              bytes[i] == '\r'))
    ++i;
  return i < bytes.size() && bytes[i] == '{';
}

std::optional<DictLoadError> check_json_headings(const DictionaryFile& file) {
  for (const auto& [code, group] : file.groups) {
    for (std::size_t i = 0; i < group.headings.size(); ++i) {
      const DictHeading& h = group.headings[i];
      if (!dict_status_allowed(h.status)) return make_error(DictLoadErrc::UnknownStatus, 0, h.status);
      if (!h.type.empty() && !text::classify_type(h.type).has_value()) return make_error(DictLoadErrc::UnknownType, 0, h.type);
      for (std::size_t j = 0; j < i; ++j) {
        if (group.headings[j].name == h.name) return make_error(DictLoadErrc::DuplicateHeading, 0, code, h.name);
      }
    }
  }
  return std::nullopt;
}

// Turns the DICT rows into the same DictionaryFile that the JSON form yields, so the later steps
// need not know the source. GROUP and HEADING rows may come in any order, and the first bad row
// ends the reading.
Expected<DictionaryFile, DictLoadError> read_ags_dictionary(std::string_view bytes, const AgsDictReader& read_ags) {
  auto source = read_ags(bytes);
  if (!source) {
    if (source.error().not_ags4) return unexpected(make_error(DictLoadErrc::NoDictGroup));
    return unexpected(make_error(DictLoadErrc::Parse, 0, source.error().debug));
  }
  const DictSourceRows& dict = *source;
  // The first heading with exactly this name wins if a name is repeated.
  auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < dict.headings.size(); ++i) {
      if (dict.headings[i] == name) return i;
    }
    return std::nullopt;
  };
  const auto c_grp = column("DICT_GRP");
  // DICT_GRP is the one column that must exist. If DICT_TYPE is absent, every row is skipped below
  // and load_custom_dictionary reports Empty.
  if (!dict.has_dict_group || !c_grp) return unexpected(make_error(DictLoadErrc::NoDictGroup));
  const auto c_type = column("DICT_TYPE"), c_hdng = column("DICT_HDNG"), c_stat = column("DICT_STAT"),
             c_dtyp = column("DICT_DTYP"), c_unit = column("DICT_UNIT"), c_desc = column("DICT_DESC"),
             c_pgrp = column("DICT_PGRP");

  DictionaryFile file;
  for (const DictSourceRow& row : dict.rows) {
    // A cell of an absent column or beyond the row's end is absent; present
    // cells are trimmed.
    auto cell = [&](const std::optional<std::size_t>& c) -> std::optional<std::string_view> {
      if (!c || *c >= row.cells.size()) return std::nullopt;
      return unicode::trim(row.cells[*c]);
    };
    auto filled = [](const std::optional<std::string_view>& v) { return v && !v->empty(); };
    const auto group_code = cell(c_grp), type = cell(c_type);
    if (!filled(group_code) || !filled(type)) continue;
    if (*type == "GROUP") {
      // Reuses the entry if HEADING rows of this group came first, so their headings are kept.
      DictGroup& g = file.groups[std::string(*group_code)];
      const auto parent = cell(c_pgrp), description = cell(c_desc);
      // Every GROUP row overwrites the parent; the description only when given.
      g.parent = filled(parent) ? std::optional<std::string>(std::string(*parent)) : std::nullopt;
      if (filled(description)) g.description = std::string(*description);
    } else if (*type == "HEADING") {
      const auto name = cell(c_hdng);
      if (!filled(name)) return unexpected(make_error(DictLoadErrc::MissingHeadingName, row.line));
      // An absent status cell reads as "", which passes the check, as does an empty data type
      // further down.
      const std::string status(cell(c_stat).value_or(""));
      if (!dict_status_allowed(status)) return unexpected(make_error(DictLoadErrc::UnknownStatus, row.line, status));
      const std::string data_type(cell(c_dtyp).value_or(""));
      if (!data_type.empty() && !text::classify_type(data_type).has_value())
        return unexpected(make_error(DictLoadErrc::UnknownType, row.line, data_type));
      const auto unit = cell(c_unit);
      // A blank unit is stored as absent, whereas a missing description becomes "".
      DictHeading h{std::string(*name), status, data_type,
                    filled(unit) ? std::optional<std::string>(std::string(*unit)) : std::nullopt,
                    std::string(cell(c_desc).value_or(""))};
      // A HEADING row creates its group when no GROUP row has been seen; parent and description
      // stay unset unless one follows.
      DictGroup& g = file.groups[std::string(*group_code)];
      // Compares with all headings gathered so far, so repeats are found even when rows of other
      // groups lie between them. The error carries the group and heading in place of a line.
      for (const DictHeading& existing : g.headings) {
        if (existing.name == h.name)
          return unexpected(make_error(DictLoadErrc::DuplicateHeading, 0, std::string(*group_code), h.name));
      }
      g.headings.push_back(std::move(h));
    }
    // Any other DICT_TYPE ("group", "Heading", ...) is skipped.
  }
  return file;
}


// The score is the share of known headings that agree, from 0 to 1.
struct BaseChoice {
  DictVersion edition;
  float score;
};

// The edition whose standard headings agree best, by (type, status), with the
// dictionary's headings of the same names; ties go to the newer edition.
BaseChoice infer_base(const DictionaryFile& file) {
  // The views point into the DictionaryFile passed to infer_base, which must not change while they
  // are in use.
  struct Collected {
    std::string_view name, type, status;
  };
  std::vector<Collected> collected;
  for (const auto& [code, group] : file.groups) {
    for (const DictHeading& h : group.headings) collected.push_back({h.name, h.type, h.status});
  }
  struct Pair {
    std::string_view type, status;
  };
  std::optional<DictVersion> best;
  float best_score = 0;
  std::size_t best_known = 0;
  // Later editions win ties through the >= below, so the preference for the newer one rests on
  // kAllEditions running from oldest to newest.
  for (DictVersion edition : kAllEditions) {
    // Keyed by heading name without the group, so one name can hold several type and status pairs,
    // one for each group that defines it in this edition.
    std::unordered_map<std::string_view, std::vector<Pair>> by_name;
    const EditionMask bit = edition_bit(edition);
    for (std::size_t i = 0; i < standard_heading_count(); ++i) {
      const StandardHeading h = standard_heading(i);
      const detail::HeadingVariant* v = variant_for(h.variants, bit);
      if (!v) continue;
      // The heading name is the part of the key after its last unit separator.
      std::string_view name = h.key.substr(h.key.rfind(kUnitSeparator) + 1);
      by_name[name].push_back({v->type, v->status});
    }
    // Headings the edition lacks do not lower its score: of 10 headings with 8 known and 6
    // agreeing, the score is 6 / 8 = 0.75. One matching pair under the name is enough to agree,
    // whichever group it comes from.
    std::size_t known = 0, agree = 0;
    for (const Collected& c : collected) {
      auto it = by_name.find(c.name);
      if (it == by_name.end()) continue;
      ++known;
      for (const Pair& p : it->second) {
        if (equal_ignoring_ascii_case(p.type, c.type) && equal_ignoring_ascii_case(p.status, c.status)) {
          ++agree;
          break;
        }
      }
    }
    const float score = known == 0 ? 0.0f : float(agree) / float(known);
    if (!best || score >= best_score) {
      best = edition;
      best_score = score;
      best_known = known;
    }
  }
  // If the winner knows none of the names, its score is 0, and as that is the highest, no edition
  // had an agreeing heading. The fallback is V4_2 with a full score.
  if (best_known == 0) return {DictVersion::V4_2, 1.0f};
  return {*best, best_score};
}

}  // namespace

// Blanks are not trimmed here, so " KEY" is refused; the AGS4 path trims its cells before calling,
// while check_json_headings passes the status as stored.
bool dict_status_allowed(std::string_view status) {
  return status.empty() || equal_ignoring_ascii_case(status, "KEY") || equal_ignoring_ascii_case(status, "REQUIRED") ||
         equal_ignoring_ascii_case(status, "OTHER");
}

// Each code reads only the fields its message needs, so whoever builds the error must fill those:
// first holds the group for UnknownParent and DuplicateHeading, but the offending text for
// UnknownStatus and UnknownType.
std::string dict_load_error_message(const DictLoadError& e) {
  using unicode::quoted_literal;
  switch (e.code) {
    case DictLoadErrc::Empty: return "dictionary declares no groups or headings";
    case DictLoadErrc::NoDictGroup: return "no readable DICT group (not an AGS4 dictionary)";
    case DictLoadErrc::Parse: return "could not parse dictionary: " + e.first;
    case DictLoadErrc::MissingHeadingName: return "DICT HEADING row with no heading name (line " + std::to_string(e.line) + ")";
    case DictLoadErrc::UnknownStatus:
      return "unknown status " + quoted_literal(e.first) + " (line " + std::to_string(e.line) +
             "); expected KEY/REQUIRED/OTHER";
    case DictLoadErrc::UnknownType:
      return "unknown AGS data type " + quoted_literal(e.first) + " (line " + std::to_string(e.line) + ")";
    case DictLoadErrc::UnknownParent:
      return "group " + e.first + " names parent " + quoted_literal(e.second) +
             ", which no edition or the dict itself defines";
    case DictLoadErrc::DuplicateHeading: return "group " + e.first + " declares heading " + quoted_literal(e.second) + " twice";
    case DictLoadErrc::Json:
      return "malformed JSON dictionary at line " + std::to_string(e.line) + " col " + std::to_string(e.column) + ": " +
             e.first;
  }
  // The switch has no default, which lets compilers warn about an enumerator without a message;
  // this return covers values outside the enumeration.
  return {};
}

// The returned function keeps a reference to the encoding and parses anew on each call. A document
// without a DICT group is not an error here: it comes back with has_dict_group false, which
// read_ags_dictionary turns into NoDictGroup.
AgsDictReader ags_dict_reader(const text::Encoding& encoding) {
  return [&encoding](std::string_view bytes) -> Expected<DictSourceRows, DictSourceError> {
    text::ParseOptions options;
    options.encoding = &encoding;
    options.lossy = true;
    auto parsed = text::parse_document(bytes, options);
    if (!parsed) {
      return unexpected(DictSourceError{parsed.error().code == text::ParseErrc::NotAgs4,
                                        text::parse_error_debug(parsed.error())});
    }
    DictSourceRows out;
    const text::ParsedGroup* dict = parsed->group("DICT");
    if (!dict) return out;
    out.has_dict_group = true;
    out.headings = dict->headings;
    out.rows.reserve(dict->rows.size());
    for (const text::DataRow& row : dict->rows) {
      DictSourceRow r;
      r.line = row.line;
      r.cells.reserve(row.cell_count);
      // The index stays below the row's own cell count, so short rows stay short and the reader's
      // bounds check treats the rest as absent. The text is copied into strings, so the result
      // does not depend on the parsed document, which ends with this call.
      for (std::size_t i = 0; i < row.cell_count; ++i) r.cells.emplace_back(*text::group_cell(*dict, row, i));
      out.rows.push_back(std::move(r));
    }
    return out;
  };
}

std::string Overlay::digest_hex() const { return hex_digits(digest); }

// Works in a fixed order: read and check the file, choose the base, resolve against it, then take
// the digest of the resolution. Any failure returns its error and no partial overlay.
Expected<Overlay, DictLoadError> load_custom_dictionary(std::string_view bytes, DictBase base, std::string name,
                                                        const AgsDictReader& read_ags) {
  Overlay overlay;
  if (looks_like_json(bytes)) {
    auto file = read_dictionary_file(bytes);
    if (!file) {
      const json::ReadError& e = file.error();
      DictLoadError err = make_error(DictLoadErrc::Json, e.line, e.message());
      // The column is set separately because make_error takes none.
      err.column = e.column;
      return unexpected(std::move(err));
    }
    // Only the JSON path needs this pass; AGS4 rows are checked while being read, when their line
    // numbers are at hand.
    if (auto bad = check_json_headings(*file)) return unexpected(std::move(*bad));
    overlay.file = std::move(*file);
  } else {
    QDL_TRY(file, read_ags_dictionary(bytes, read_ags));
    overlay.file = std::move(file);
  }
  // Only the number of groups counts: a group without headings is enough to pass.
  if (overlay.file.groups.empty()) return unexpected(make_error(DictLoadErrc::Empty));

  overlay.name = std::move(name);
  // The base must be settled before effective_dictionary runs, since the overlay is resolved
  // against the edition and the extends flag set here.
  switch (base.kind) {
    case DictBase::Kind::Forced:
      overlay.base_edition = base.edition;
      overlay.base_resolution = Resolution::Forced;
      overlay.base_score = 1.0f;
      overlay.extends_standard = true;
      break;
    case DictBase::Kind::Replace:
      // The edition in the caller's base is ignored when replacing; it is used only for Forced.
      overlay.base_edition = DictVersion::V4_2;
      overlay.base_resolution = Resolution::Replacement;
      overlay.base_score = 1.0f;
      overlay.extends_standard = false;
      break;
    case DictBase::Kind::Infer: {
      BaseChoice choice = infer_base(overlay.file);
      overlay.base_edition = choice.edition;
      overlay.base_score = choice.score;
      overlay.base_resolution = Resolution::Structural;
      overlay.extends_standard = true;
      break;
    }
  }
  // An unknown parent surfaces here, as it can be judged only once the base edition is known. The
  // digest covers the resolved form rather than the input bytes, so differences in the source that
  // leave the resolution unchanged do not alter it.
  QDL_TRY(effective, effective_dictionary(overlay));
  overlay.digest = effective_digest(effective);
  return overlay;
}

}  // namespace qdl::dict
