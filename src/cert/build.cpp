// Building a certificate for certified bytes: the byte-offset index of every
// GROUP section (from the parser's GROUP rows, no second scan of the bytes
// when the validation's parse is source-true), the codes the file's own DICT
// declares, and the file identity.
#include <set>
#include <unordered_map>

#include "cert/cert.hpp"
#include "common/fault.hpp"
#include "dict/file_dict.hpp"
#include "text/parser.hpp"

namespace qdl::cert {
namespace {

// The texts of the schema errors. Users match on them: change them only with the tests.
constexpr std::string_view kNotSourceTrue =
    "byte offsets are not source-true (encoding substitution shifted a record start)";
constexpr std::string_view kMissingCode = "GROUP row missing group code";
constexpr std::string_view kDictSpanOutside = "DICT span exceeds the file";

Unexpected<text::CoreError> schema(std::string_view message) {
  return unexpected(text::CoreError::schema(std::string(message)));
}

}  // namespace

Expected<GroupIndex, text::CoreError> index_groups(const text::ParsedFile& parsed) {
  if (!parsed.text_is_source) return schema(kNotSourceTrue);
  GroupIndex index;
  index.groups.reserve(parsed.group_order.size());
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(parsed.group_order.size());
  const std::vector<text::GroupOccurrence>& rows = parsed.group_records;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].code.empty()) return schema(kMissingCode);
    const std::uint64_t end = i + 1 < rows.size() ? rows[i + 1].offset : parsed.input_len;
    auto [it, fresh] = at.emplace(rows[i].code, index.groups.size());
    if (fresh) index.groups.push_back(GroupSpans{rows[i].code, {}});
    index.groups[it->second].spans.push_back(ByteSpan{rows[i].offset, end});
  }
  index.order = parsed.group_order;
  return index;
}

Expected<GroupIndex, text::CoreError> reparse_and_index(std::string_view bytes) {
  text::ParseOptions options;  // UTF-8, strict decoding, rows before the first GROUP tolerated
  options.groups_only = true;  // offsets and structure only
  auto parsed = text::parse_document(bytes, options);
  if (!parsed) return unexpected(text::read_error_from_parse(parsed.error()));
  return index_groups(*parsed);
}

Expected<Sidecar, text::CoreError> scan_dict_defines(std::string_view bytes, GroupIndex index, ValidationStamp stamp) {
  std::set<std::string> defines;  // std::string orders by unsigned byte value
  for (const GroupSpans& g : index.groups) {
    if (g.code != "DICT") continue;
    for (const ByteSpan& span : g.spans) {
      if (span.start > span.end || span.end > bytes.size()) return schema(kDictSpanOutside);
      text::ParseOptions options;  // UTF-8, strict decoding, rows before the first GROUP tolerated
      auto section = text::parse_document(bytes.substr(span.start, span.end - span.start), options);
      if (!section) return unexpected(text::read_error_from_parse(section.error()));
      const dict::FileDict declared = dict::file_dict_definitions(*section);
      for (std::string_view code : dict::dict_defined_group_codes(declared)) defines.emplace(code);
    }
  }
  Sidecar out;
  out.version = kFormatVersion;
  out.file.size = bytes.size();
  out.file.sha256 = sha256_hex(bytes);
  out.validation = std::move(stamp);
  out.groups = std::move(index.groups);
  out.order = std::move(index.order);
  out.defines.emplace(defines.begin(), defines.end());
  return out;
}

Expected<Sidecar, text::CoreError> build_sidecar(std::string_view bytes, const text::ParsedFile& parsed,
                                                 ValidationStamp stamp) {
  QDL_ASSERT(parsed.input_len == bytes.size());  // a parse of these very bytes
  QDL_TRY(index, parsed.text_is_source ? index_groups(parsed) : reparse_and_index(bytes));
  return scan_dict_defines(bytes, std::move(index), std::move(stamp));
}

}  // namespace qdl::cert
