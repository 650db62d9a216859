// One group of a parsed file as a typed Arrow record batch: the row identifier
// columns, one typed column per heading and the optional content-hash column.
// Reads the parse, the union registry and the file's own DICT; touches no Python.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/arrow.hpp"
#include "tables/typed.hpp"
#include "common/expected.hpp"
#include "dict/file_dict.hpp"
#include "dict/registry.hpp"
#include "text/model.hpp"

namespace qdl::tables {

// For each descriptor heading whose status has KEY, in descriptor order: its
// name and the index of the LAST heading of the group equal to it (none when
// the group lacks it).
std::vector<KeyHeading> key_heading_positions(std::span<const dict::HeadingDescriptor> descriptor_headings,
                                                     std::span<const std::string> group_headings);

// The KEY headings of a group: from the registry when it knows the code,
// otherwise from the file's DICT (statuses containing "KEY" anywhere, ASCII
// case-insensitive), positions looked up in `group_headings`.
std::vector<KeyHeading> group_key_headings(const dict::Registry& registry, const dict::FileDict& file_dict,
                                                  std::string_view code,
                                                  std::span<const std::string> group_headings);

// The table of `code` (exact match), or none when the file lacks the group.
// The error text is "arrow batch for {code}: {reason}".
[[nodiscard]] Expected<std::optional<GroupTable>, std::string> table_for_group(const text::ParsedFile& file,
                                                                               std::string_view code,
                                                                               bool content_hash, bool with_keys);

}  // namespace qdl::tables
