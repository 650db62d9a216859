// emit_ags4_from_arrow's request judged: the refusals its binding kept, in the
// call's order, and the TRAN stamp its values make.
#include "emit/emit.hpp"

namespace qdl::emit {

Expected<Ok, RequestError> judge_request(EmitRequest& request) {
  auto refused = [](RequestErrc code, const std::string& message) {
    return unexpected(RequestError{code, message});
  };
  if (request.refused_mode) return refused(RequestErrc::Mode, *request.refused_mode);
  if (request.refused_edition) return refused(RequestErrc::Edition, *request.refused_edition);
  auto stamp = build_tran_stamp(request);
  if (!stamp) return refused(RequestErrc::Tran, incomplete_tran_message(stamp.error()));
  if (request.refused_rows) return refused(RequestErrc::Rows, *request.refused_rows);
  request.tran = std::move(*stamp);
  return Ok{};
}

Expected<dict::DictVersion, dict::OptionError> parse_emit_edition(std::optional<std::string_view> text) {
  QDL_TRY(parsed, dict::parse_edition_option(text));
  return parsed.value_or(dict::kFallbackEdition);
}

}  // namespace qdl::emit
