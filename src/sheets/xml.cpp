// Streaming XML over expat.
#include "sheets/xml.hpp"

#include <expat.h>

#include <climits>
#include <new>

namespace qdl::sheets::detail {
namespace {

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  static_cast<XmlHandler*>(data)->start(split_name(name), attrs);
}

void XMLCALL on_end(void* data, const XML_Char* name) { static_cast<XmlHandler*>(data)->end(split_name(name)); }

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  static_cast<XmlHandler*>(data)->text(std::string_view(s, std::size_t(len)));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<XmlHandler*>(data)->fail({ReadErrc::Unsupported, "XML document type declarations are not read"});
}

}  // namespace

class XmlParser {
 public:
  XmlParser(XmlHandler& handler, std::string_view part, XmlNames names) : handler_(handler), part_(part) {
    p_ = names == XmlNames::Namespaced ? XML_ParserCreateNS(nullptr, kNsSeparator) : XML_ParserCreate(nullptr);
    if (!p_) throw std::bad_alloc();
    XML_SetUserData(p_, &handler);
    XML_SetElementHandler(p_, on_start, on_end);
    XML_SetCharacterDataHandler(p_, on_text);
    XML_SetStartDoctypeDeclHandler(p_, on_doctype);
    handler_.parser_ = p_;
  }
  ~XmlParser() {
    handler_.parser_ = nullptr;
    XML_ParserFree(p_);
  }

  // False once the parse failed; the error is then in `error()`.
  bool feed(std::string_view chunk, bool last) {
    while (chunk.size() > std::size_t(INT_MAX)) {
      if (!feed(chunk.substr(0, INT_MAX / 2), false)) return false;
      chunk.remove_prefix(INT_MAX / 2);
    }
    if (XML_Parse(p_, chunk.data(), int(chunk.size()), last ? 1 : 0) == XML_STATUS_OK) return true;
    if (!handler_.failure()) {
      if (XML_GetErrorCode(p_) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
      error_ = ReadError{ReadErrc::Corrupt, "XML error in " + std::string(part_) + " at line " +
                                                std::to_string(XML_GetCurrentLineNumber(p_)) + ": " +
                                                XML_ErrorString(XML_GetErrorCode(p_))};
    }
    return false;
  }

  ReadError error() const { return handler_.failure() ? *handler_.failure() : error_; }

 private:
  XML_Parser p_;
  XmlHandler& handler_;
  std::string_view part_;
  ReadError error_{ReadErrc::Corrupt, {}};
};

void XmlHandler::fail(ReadError error) {
  if (failure_) return;
  failure_ = std::move(error);
  if (parser_) XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

Expected<Ok, ReadError> parse_xml_entry(ZipArchive& zip, std::uint64_t index, std::string_view part,
                                        XmlHandler& handler, XmlNames names) {
  XmlParser parser(handler, part, names);
  bool ok = true;
  auto streamed = zip.stream(index, part, [&](std::string_view chunk) { return ok = parser.feed(chunk, false); });
  if (!streamed) return unexpected(std::move(streamed).error());
  if (ok) ok = parser.feed({}, true);
  if (!ok) return unexpected(parser.error());
  return Ok{};
}

}  // namespace qdl::sheets::detail
