// Streaming XML over expat for the XLSX and ODS readers: a handler sees start
// tags (namespace, or only the prefix, apart from the local name), end tags
// and character data as the zip entry inflates. Document type declarations are refused, so no
// entity can expand; nothing is held beyond what the handler keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sheets/sheets.hpp"
#include "sheets/zip.hpp"

namespace qdl::sheets::detail {

// The separator expat puts between a namespace URI and a local name: a byte
// no XML name or URI holds.
inline constexpr char kNsSeparator = '\x01';

// How names reach the handler: with their namespace URI resolved (ODS, whose
// attributes of one local name differ by namespace), or as written, prefix
// and all (OOXML, where local names suffice; faster: expat builds no names).
enum class XmlNames : std::uint8_t { Prefixed, Namespaced };

struct QName {
  std::string_view ns;     // the URI, or the prefix; empty when the name has neither
  std::string_view local;
};

// Splits "uri\x01local" or "prefix:local"; one pass over a short name.
[[nodiscard]] inline QName split_name(const char* name) {
  std::size_t colon = 0;
  bool has_colon = false;
  std::size_t i = 0;
  for (; name[i]; ++i) {
    if (name[i] == kNsSeparator) return {std::string_view(name, i), std::string_view(name + i + 1)};
    if (name[i] == ':') {
      colon = i;
      has_colon = true;
    }
  }
  if (!has_colon) return {{}, std::string_view(name, i)};
  return {std::string_view(name, colon), std::string_view(name + colon + 1, i - colon - 1)};
}

// Attributes as expat gives them: name, value, name, value, ..., null.
[[nodiscard]] inline const char* find_attr(const char** attrs, std::string_view local) {
  for (; *attrs; attrs += 2)
    if (split_name(attrs[0]).local == local) return attrs[1];
  return nullptr;
}
[[nodiscard]] inline const char* find_attr(const char** attrs, std::string_view ns, std::string_view local) {
  for (; *attrs; attrs += 2) {
    const QName q = split_name(attrs[0]);
    if (q.local == local && q.ns == ns) return attrs[1];
  }
  return nullptr;
}

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(QName name, const char** attrs) = 0;
  virtual void end(QName name) = 0;
  virtual void text(std::string_view chars) {}

  // Stops the parse; the parse then fails with this error.
  void fail(ReadError error);
  [[nodiscard]] const std::optional<ReadError>& failure() const { return failure_; }

 private:
  friend class XmlParser;
  void* parser_ = nullptr;
  std::optional<ReadError> failure_;
};

// Parses the zip entry `index` (named `part` in messages) into `handler`.
[[nodiscard]] Expected<Ok, ReadError> parse_xml_entry(ZipArchive& zip, std::uint64_t index, std::string_view part,
                                                      XmlHandler& handler, XmlNames names = XmlNames::Prefixed);

}  // namespace qdl::sheets::detail
