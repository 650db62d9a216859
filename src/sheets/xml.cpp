// Streaming XML over expat: ODS content, and the OOXML parts our scanner
// leaves to it.
#include <expat.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "sheets/xml.hpp"

namespace qdl::sheets::detail {
namespace {

// The line expat stands on. Expat 2.9 deprecates the XML_Size form for a 64-bit one that older
// releases (Debian 12's 2.5) lack.
std::uint64_t current_line(XML_Parser parser) {
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 9)
  return XML_GetCurrentLineNumber64(parser);
#else
  return XML_GetCurrentLineNumber(parser);
#endif
}

// What expat's callbacks need: the handler, and room for the attributes of
// one start tag.
struct ExpatContext {
  XmlHandler& handler;
  std::vector<XmlAttribute> attrs;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& cx = *static_cast<ExpatContext*>(data);
  cx.attrs.clear();
  // Expat hands over names and values alternately in one array closed by a null, hence the step of
  // two. Clearing the shared vector first keeps one tag's attributes out of the next.
  for (; *attrs; attrs += 2) cx.attrs.push_back({split_name(attrs[0]), attrs[1]});
  cx.handler.start(split_name(name), cx.attrs);
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  static_cast<ExpatContext*>(data)->handler.end(split_name(name));
}

// Expat may deliver one run of text in several calls, and `s` has no terminating zero, so only
// `len` bounds it.
void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  static_cast<ExpatContext*>(data)->handler.text(std::string_view(s, std::size_t(len)));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<ExpatContext*>(data)->handler.fail(
      {ReadErrc::Unsupported, "XML document type declarations are not read"});
}

}  // namespace

// Ties an expat parser to one handler for the length of a parse. Expat keeps the address of `cx_`,
// so the object must stay where it was built.
class XmlParser {
 public:
  XmlParser(XmlHandler& handler, std::string_view part, bool namespaced) : cx_{handler, {}}, part_(part) {
    p_ = namespaced ? XML_ParserCreateNS(nullptr, kNsSeparator) : XML_ParserCreate(nullptr);
    if (!p_) throw std::bad_alloc();
    XML_SetUserData(p_, &cx_);
    XML_SetElementHandler(p_, on_start, on_end);
    XML_SetCharacterDataHandler(p_, on_text);
    XML_SetStartDoctypeDeclHandler(p_, on_doctype);
    cx_.handler.parser_ = p_;
  }
  // Unhooks the handler before freeing, so a later `fail` merely records its error instead of
  // stopping a freed parser.
  ~XmlParser() {
    cx_.handler.parser_ = nullptr;
    XML_ParserFree(p_);
  }

  // False once the parse failed; the error is then in `error()`.
  bool feed(std::string_view chunk, bool last) {
    // XML_Parse takes an int length, so bigger chunks go in pieces of INT_MAX / 2. With a 32-bit
    // int, 3 GiB takes two such pieces, and the remaining 1073741826 bytes go below, the only call
    // that passes on `last`.
    while (chunk.size() > std::size_t(INT_MAX)) {
      if (!feed(chunk.substr(0, INT_MAX / 2), false)) return false;
      chunk.remove_prefix(INT_MAX / 2);
    }
    if (XML_Parse(p_, chunk.data(), int(chunk.size()), last ? 1 : 0) == XML_STATUS_OK) return true;
    // A handler that failed has stopped expat, whose own error would only say the parse was
    // aborted; `error()` returns the handler's reason instead.
    if (!cx_.handler.failure()) {
      if (XML_GetErrorCode(p_) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
      error_ = ReadError{ReadErrc::Corrupt, "XML error in " + std::string(part_) + " at line " +
                                                std::to_string(current_line(p_)) + ": " +
                                                XML_ErrorString(XML_GetErrorCode(p_))};
    }
    return false;
  }

  ReadError error() const { return cx_.handler.failure() ? *cx_.handler.failure() : error_; }

 private:
  XML_Parser p_;
  ExpatContext cx_;
  std::string_view part_;
  ReadError error_{ReadErrc::Corrupt, {}};
};

void XmlHandler::fail(ReadError error) {
  // The first failure wins, since callbacks may still arrive after the stop.
  if (failure_) return;
  failure_ = std::move(error);
  // XML_FALSE makes the stop final, so XML_Parse returns an error and `feed` returns false.
  if (parser_) XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

Expected<Ok, ReadError> expat_parse_entry(ZipArchive& zip, std::uint64_t index, std::string_view part,
                                          XmlHandler& handler, bool namespaced) {
  XmlParser parser(handler, part, namespaced);
  bool ok = true;
  // `ok` keeps the parser's result apart from an error of the stream itself.
  QDL_TRY_OK(zip.stream(index, part, [&](std::string_view chunk) { return ok = parser.feed(chunk, false); }));
  // The empty last chunk tells expat the input is over, which exposes an empty or cut-off
  // document.
  if (ok) ok = parser.feed({}, true);
  if (!ok) return unexpected(parser.error());
  return Ok{};
}

Expected<Ok, ReadError> parse_namespaced_xml_entry(ZipArchive& zip, std::uint64_t index, std::string_view part,
                                                   XmlHandler& handler) {
  return expat_parse_entry(zip, index, part, handler, true);
}

Expected<Ok, ReadError> expat_parse_xml(std::string_view document, std::string_view part, XmlHandler& handler) {
  XmlParser parser(handler, part, false);
  if (!parser.feed(document, true)) return unexpected(parser.error());
  return Ok{};
}

}  // namespace qdl::sheets::detail
