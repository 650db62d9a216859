// The events an XML handler sees, one line each, for comparing our scanner
// with expat (tests/cpp/sheets/xml_scan_test.cpp, fuzz/xml_scan_fuzzer.cpp).
// Adjacent character data is one line, as the handlers use it: expat and the
// scanner cut it into pieces differently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sheets/xml.hpp"

namespace xml_events {

class EventLog final : public qdl::sheets::detail::PartHandler {
 public:
  void start(qdl::sheets::detail::QName name, qdl::sheets::detail::XmlAttributes attrs) override {
    flush();
    std::string line = "<" + shown(name);
    for (const auto& a : attrs) line += " " + shown(a.name) + "=[" + std::string(a.value) + "]";
    events_.push_back(line + ">");
  }
  void end(qdl::sheets::detail::QName name) override {
    flush();
    events_.push_back("</" + shown(name) + ">");
  }
  void text(std::string_view chars) override { text_ += chars; }

  // The lines, once the parse has ended.
  std::vector<std::string> lines() {
    flush();
    return events_;
  }

 private:
  void forget() override {
    events_.clear();
    text_.clear();
  }
  static std::string shown(qdl::sheets::detail::QName n) { return std::string(n.ns) + "|" + std::string(n.local); }
  void flush() {
    if (!text_.empty()) events_.push_back("text[" + text_ + "]");
    text_.clear();
  }

  std::vector<std::string> events_;
  std::string text_;
};

}  // namespace xml_events
