// Staged file writes: the destination never holds a partial write.
#pragma once

#include <string_view>

#include "common/expected.hpp"
#include "common/os_error.hpp"

namespace qdl::text {

// Writes `data` to a new temporary file ".quendril-build-{pid}-{nanos}.tmp" in
// the destination's directory, flushes it to stable storage and renames it over
// `path`, then flushes the directory. An existing destination keeps its
// permission bits. On failure the temporary file is removed and the system error
// is returned unchanged; the destination is untouched. A path holding a NUL byte
// is refused with EINVAL "file name contained an unexpected NUL byte".
[[nodiscard]] Expected<Ok, OsError> staged_write_io(std::string_view path, std::string_view data);

// Same staging with a caller-chosen temporary-name prefix (".quendril-compat-"
// plus six random letters or digits is the compat writer's form).
[[nodiscard]] Expected<Ok, OsError> staged_write_named(std::string_view path, std::string_view data,
                                                      std::string_view temp_name);

}  // namespace qdl::text
