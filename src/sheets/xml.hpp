// Streaming XML over expat for the XLSX and ODS readers: a handler sees start
// tags (namespace URI and local name apart), end tags and character data as
// the zip entry inflates. Document type declarations are refused, so no
// entity can expand; nothing is held beyond what the handler keeps.
#pragma once

#include <cstring>
#include <optional>
#include <string_view>

#include "sheets/sheets.hpp"
#include "sheets/zip.hpp"

namespace qdl::sheets::detail {

// The separator expat puts between a namespace URI and a local name: a byte
// no XML name or URI holds.
inline constexpr char kNsSeparator = '\x01';

struct QName {
  std::string_view ns;     // empty when the name has no namespace
  std::string_view local;
};

[[nodiscard]] inline QName split_name(const char* name) {
  const char* sep = std::strchr(name, kNsSeparator);
  if (!sep) return {{}, name};
  return {std::string_view(name, std::size_t(sep - name)), sep + 1};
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
  friend Expected<Ok, ReadError> parse_xml_entry(ZipArchive&, std::uint64_t, std::string_view, XmlHandler&);
  friend Expected<Ok, ReadError> parse_xml(std::string_view, std::string_view, XmlHandler&);
  void* parser_ = nullptr;
  std::optional<ReadError> failure_;
};

// Parses the zip entry `index` (named `part` in messages) into `handler`.
[[nodiscard]] Expected<Ok, ReadError> parse_xml_entry(ZipArchive& zip, std::uint64_t index, std::string_view part,
                                                      XmlHandler& handler);

// Parses XML held in memory.
[[nodiscard]] Expected<Ok, ReadError> parse_xml(std::string_view xml, std::string_view part, XmlHandler& handler);

}  // namespace qdl::sheets::detail
