// Streaming XML for the XLSX and ODS readers: a handler sees start tags
// (namespace, or only the prefix, apart from the local name), end tags and
// character data as the zip entry inflates. OOXML parts are read by our own
// scanner, which reads the forms producers write (prefixes, references,
// CDATA, comments, either quote, any white space) and leaves everything else
// to expat: a part it is not sure of is read again by expat from its first
// byte, so a handler sees exactly what expat would give it. ODS, whose names
// need their namespaces resolved, is read by expat. Document type
// declarations are refused, so no entity can expand; nothing is held beyond
// what the handler keeps and the tag being read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/sheets.hpp"
#include "sheets/zip.hpp"

namespace qdl::sheets::detail {

// The separator expat puts between a namespace URI and a local name: a byte
// no XML name or URI holds.
inline constexpr char kNsSeparator = '\x01';

struct QName {
  std::string_view ns;     // the URI, or the prefix; empty when the name has neither
  std::string_view local;
};

// Splits "uri\x01local" or "prefix:local" (at the last colon).
[[nodiscard]] inline QName split_name(std::string_view name) {
  if (const std::size_t sep = name.find(kNsSeparator); sep != std::string_view::npos)
    return {name.substr(0, sep), name.substr(sep + 1)};
  const std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// One attribute of a start tag, its value with references replaced and
// white space normalised as XML says.
struct XmlAttribute {
  QName name;
  std::string_view value;
};
using XmlAttributes = std::span<const XmlAttribute>;

// The value of the first attribute of this local name (any prefix or
// namespace), or of this namespace and local name.
[[nodiscard]] inline std::optional<std::string_view> find_attr(XmlAttributes attrs, std::string_view local) {
  for (const XmlAttribute& a : attrs)
    if (a.name.local == local) return a.value;
  return std::nullopt;
}
[[nodiscard]] inline std::optional<std::string_view> find_attr(XmlAttributes attrs, std::string_view ns,
                                                               std::string_view local) {
  for (const XmlAttribute& a : attrs)
    if (a.name.local == local && a.name.ns == ns) return a.value;
  return std::nullopt;
}

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(QName name, XmlAttributes attrs) = 0;
  virtual void end(QName name) = 0;
  // Character data inside the root element, in pieces of any size.
  virtual void text(std::string_view chars) {}

  // Stops the parse; the parse then fails with this error.
  void fail(ReadError error);
  [[nodiscard]] const std::optional<ReadError>& failure() const { return failure_; }

 protected:
  void clear_failure() { failure_.reset(); }

 private:
  friend class XmlParser;
  void* parser_ = nullptr;
  std::optional<ReadError> failure_;
};

// A handler of an OOXML part (names as written). The part goes to our
// scanner first; where the scanner does not read it to its end, the handler
// forgets every event it has seen, and expat reads the part again.
class PartHandler : public XmlHandler {
 public:
  // Back to the state before the first event, failure included.
  void restart() {
    clear_failure();
    forget();
  }

 protected:
  // Drops whatever the events so far made.
  virtual void forget() = 0;
};

// Parses the zip entry `index` (named `part` in messages) of an OOXML
// workbook into `handler`, names as written (prefix and all). Our scanner
// decides only a part it reads whole; every other outcome (a form it leaves
// to expat, a malformed part, the handler's failure, a zip error) is expat's
// reading of the part from its first byte, so results and errors are always
// what expat gives. A part read twice takes its inflated bytes and what the
// handler takes from the workbook's allowance only once.
[[nodiscard]] Expected<Ok, ReadError> parse_xml_entry(ZipArchive& zip, std::uint64_t index, std::string_view part,
                                                      PartHandler& handler);

// The same for ODS, through expat, with namespace URIs resolved (its
// attributes of one local name differ by namespace).
[[nodiscard]] Expected<Ok, ReadError> parse_namespaced_xml_entry(ZipArchive& zip, std::uint64_t index,
                                                                 std::string_view part, XmlHandler& handler);

// The expat road of both: names resolved to namespaces or as written.
[[nodiscard]] Expected<Ok, ReadError> expat_parse_entry(ZipArchive& zip, std::uint64_t index, std::string_view part,
                                                        XmlHandler& handler, bool namespaced);

// ---- The scanner, on its own (tests and the differential fuzzer) ----------

enum class ScanOutcome : std::uint8_t {
  Read,     // read to the end: every event delivered, as expat delivers them
  ToExpat,  // stopped: a form the scanner leaves to expat, a document expat
            // refuses, or the handler failed
};

// Reads a whole document of names as written, handing it to the scanner in
// pieces of `piece` bytes (0: at once). Events delivered before a stop stand.
[[nodiscard]] ScanOutcome scan_xml(std::string_view document, XmlHandler& handler, std::size_t piece = 0);

// Reads a whole document through expat, names as written; the error expat
// gives (or the handler's) names `part`.
[[nodiscard]] Expected<Ok, ReadError> expat_parse_xml(std::string_view document, std::string_view part,
                                                      XmlHandler& handler);

}  // namespace qdl::sheets::detail
