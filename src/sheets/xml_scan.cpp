// Our scanner of OOXML parts. It reads the forms producers write (an XML 1.0
// declaration of UTF-8 and a UTF-8 byte-order mark, start, end and empty
// tags, names with one prefix, attributes in either quote, the five
// predefined entities and character references, CDATA sections, comments,
// white space and line ends anywhere) with a table lookup or two a byte,
// makes every check expat makes on them, and stops at anything else: another
// encoding, a name of non-ASCII letters or of two colons, a processing
// instruction, a document type, a reference of more than 16 bytes, a tag of
// more than 64 attributes, and every form expat refuses. A part it does not
// read to its end is read again by expat (parse_xml_entry), so what a handler
// sees is always what expat gives it; tests/cpp/sheets/xml_scan_test.cpp and
// fuzz/xml_scan_fuzzer.cpp hold every document the scanner reads to expat's
// events.
#include <array>
#include <cstring>

#include "common/ascii.hpp"
#include "sheets/xml.hpp"
#include "unicode/unicode.hpp"

namespace qdl::sheets::detail {
namespace {

using Byte = unsigned char;

constexpr bool is_space(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class Pick>
constexpr std::array<bool, 256> byte_table(Pick pick) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[std::size_t(c)] = pick(c);
  return t;
}

constexpr auto kNameStarts = byte_table([](int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; });
constexpr auto kNameChars = byte_table([](int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == ':';
});
// Bytes that end a run of plain character data: markup, a reference, a
// bracket that may begin "]]>", a carriage return (read as a line feed), a
// control character (none is an XML character) and the lead byte of a
// multi-byte character (checked on its own).
constexpr auto kTextStops = byte_table([](int c) {
  return (c < 0x20 && c != '\t' && c != '\n') || c >= 0x80 || c == '<' || c == '&' || c == ']';
});
// In an attribute value: either quote, markup, a reference, white space
// other than a space (read as a space), controls and multi-byte characters.
constexpr auto kValueStops =
    byte_table([](int c) { return c < 0x20 || c >= 0x80 || c == '<' || c == '&' || c == '"' || c == '\''; });

constexpr int kCutShort = -1;

// The length of the character whose lead byte (0x80 or above) is at `p`: 0
// when the bytes are no character XML holds (malformed UTF-8, a surrogate,
// U+FFFE, U+FFFF), kCutShort when `end` comes first.
int char_length(const Byte* p, const Byte* end) {
  const Byte lead = *p;
  int length = 0;
  Byte low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;        // no overlong form
    else if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (int k = 1; k < length; ++k) {
    if (p + k >= end) return kCutShort;
    const Byte c = p[k];
    if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
  }
  if (lead == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;  // U+FFFE, U+FFFF
  return length;
}

// Whether [from, to) holds only XML characters (a comment's or a CDATA
// section's body).
bool only_xml_chars(const Byte* from, const Byte* to) {
  while (from < to) {
    const Byte c = *from;
    if (c < 0x80) {
      if (c < 0x20 && !is_space(c)) return false;
      ++from;
      continue;
    }
    const int n = char_length(from, to);
    if (n <= 0) return false;
    from += n;
  }
  return true;
}

constexpr bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// A reference "&...;" and the text it stands for.
struct Reference {
  int length = 0;  // its bytes; 0: none expat reads without a document type; kCutShort
  int size = 0;
  char text[4] = {};
};

// Longer references (a character number with many leading zeros) go to expat.
constexpr std::size_t kLongestReference = 16;

Reference read_reference(const Byte* p, const Byte* end) {
  Reference r;
  const std::size_t have = std::size_t(end - p);
  const auto* semicolon = static_cast<const Byte*>(std::memchr(p, ';', std::min(have, kLongestReference)));
  if (!semicolon) {
    if (have < kLongestReference) r.length = kCutShort;
    return r;
  }
  const std::string_view body(reinterpret_cast<const char*>(p + 1), std::size_t(semicolon - p - 1));
  std::uint32_t cp = 0;
  if (body.starts_with('#')) {
    const bool hex = body.starts_with("#x");
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return r;
    for (const char c : digits) {
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') d = std::uint32_t(c - '0');
      else if (hex && c >= 'a' && c <= 'f') d = std::uint32_t(c - 'a' + 10);
      else if (hex && c >= 'A' && c <= 'F') d = std::uint32_t(c - 'A' + 10);
      else return r;
      cp = cp * (hex ? 16 : 10) + d;
      if (cp > 0x10FFFF) return r;
    }
    if (!is_xml_char(cp)) return r;
  } else if (body == "lt") {
    cp = '<';
  } else if (body == "gt") {
    cp = '>';
  } else if (body == "amp") {
    cp = '&';
  } else if (body == "quot") {
    cp = '"';
  } else if (body == "apos") {
    cp = '\'';
  } else {
    return r;
  }
  r.length = int(semicolon - p + 1);
  r.size = int(unicode::encode_utf8(cp, r.text));
  return r;
}

// `<?xml` S version="1.0" [S encoding="UTF-8"] [S standalone="yes"|"no"] S?
// between "<?xml" and "?>"; either quote, the encoding's name in any case.
bool plain_declaration(std::string_view d) {
  std::size_t i = 0;
  const auto spaces = [&] {
    const std::size_t from = i;
    while (i < d.size() && is_space(Byte(d[i]))) ++i;
    return i > from;
  };
  const auto pseudo_attribute = [&](std::string_view name, auto accept) {
    if (!d.substr(i).starts_with(name)) return false;
    i += name.size();
    spaces();
    if (i == d.size() || d[i] != '=') return false;
    ++i;
    spaces();
    if (i == d.size() || (d[i] != '"' && d[i] != '\'')) return false;
    const std::size_t close = d.find(d[i], i + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view value = d.substr(i + 1, close - i - 1);
    i = close + 1;
    return accept(value);
  };
  if (!spaces() || !pseudo_attribute("version", [](std::string_view v) { return v == "1.0"; })) return false;
  std::size_t mark = i;
  if (spaces() && pseudo_attribute("encoding", [](std::string_view v) { return equal_ignoring_ascii_case(v, "utf-8"); }))
    mark = i;
  i = mark;
  if (spaces() && pseudo_attribute("standalone", [](std::string_view v) { return v == "yes" || v == "no"; }))
    mark = i;
  i = mark;
  spaces();
  return i == d.size();
}

// The least of a piece joined to a token cut short by the end of the last.
constexpr std::size_t kShortestJoin = 4096;

// Where in the document the scanner stands.
enum class Where : std::uint8_t { Start, Prolog, Content, Epilog };

// The most attributes of one tag: more go to expat (which checks them for
// repeats by hash, where we compare each pair).
constexpr std::size_t kMostAttributes = 64;

class Scanner {
 public:
  explicit Scanner(XmlHandler& handler) : handler_(handler) {}

  // Reads the next piece; false once the scanner has stopped.
  bool feed(std::string_view piece) {
    // A token cut short by the end of the last piece is joined with as much
    // of this one as it takes, and read again only once what is held has
    // doubled since it was last read, so that a long token costs linear
    // time; the rest of the piece is read where it lies.
    while (!pending_.empty() && !piece.empty()) {
      const std::size_t take = std::min(piece.size(), std::max(pending_.size(), kShortestJoin));
      pending_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (pending_.size() < read_again_at_) continue;
      const std::size_t used = read(pending_, false);
      if (stopped_) return false;
      pending_.erase(0, used);
      read_again_at_ = 2 * pending_.size();
    }
    if (piece.empty()) return true;
    const std::size_t used = read(piece, false);
    if (stopped_) return false;
    pending_.assign(piece.substr(used));
    read_again_at_ = 2 * pending_.size();
    return true;
  }

  // After the last piece.
  ScanOutcome finish() {
    if (!stopped_) {
      const std::size_t used = read(pending_, true);
      if (used != pending_.size() || where_ != Where::Epilog) stopped_ = true;
    }
    return stopped_ ? ScanOutcome::ToExpat : ScanOutcome::Read;
  }

 private:
  // Reads `buf` from its start: the bytes read; what follows is a token cut
  // short (or the scanner stopped).
  std::size_t read(std::string_view buf, bool last) {
    const Byte* const begin = reinterpret_cast<const Byte*>(buf.data());
    const Byte* const end = begin + buf.size();
    const Byte* p = begin;
    if (where_ == Where::Start) {
      p = prolog_start(p, end, last);
      if (!p) return 0;
    }
    while (p < end) {
      const Byte* next = nullptr;
      if (in_cdata_) {
        next = cdata_text(p, end);
      } else if (*p == '<') {
        next = markup(p, end);
      } else if (where_ == Where::Content) {
        next = text(p, end);
      } else if (is_space(*p)) {
        next = p + 1;
      } else {
        stopped_ = true;  // character data outside the root element
      }
      if (stopped_) break;
      p = next;
      if (cut_) {
        cut_ = false;
        break;
      }
    }
    return std::size_t(p - begin);
  }

  // A token that `end` cuts short: read again from `at` with the next piece.
  const Byte* cut(const Byte* at) {
    cut_ = true;
    return at;
  }
  const Byte* stop() {
    stopped_ = true;
    return nullptr;
  }

  // A UTF-8 byte-order mark and the XML declaration, read only at the very
  // start; null while too few bytes have come to tell.
  const Byte* prolog_start(const Byte* p, const Byte* end, bool last) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    static constexpr std::string_view kDeclaration = "<?xml";
    std::string_view rest(reinterpret_cast<const char*>(p), std::size_t(end - p));
    if (!last && rest.size() < kBom.size() + kDeclaration.size() + 1) return nullptr;
    if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    if (rest.starts_with(kDeclaration) && rest.size() > kDeclaration.size() &&
        is_space(Byte(rest[kDeclaration.size()]))) {
      const std::size_t close = rest.find("?>");
      if (close == std::string_view::npos) {
        if (last) stop();
        return nullptr;
      }
      if (!plain_declaration(rest.substr(kDeclaration.size(), close - kDeclaration.size()))) return stop();
      rest.remove_prefix(close + 2);
    }
    where_ = Where::Prolog;
    return reinterpret_cast<const Byte*>(rest.data());
  }

  // ---- Character data ----------------------------------------------------

  bool deliver(std::string_view chars) {
    handler_.text(chars);
    if (handler_.failure()) stopped_ = true;
    return !stopped_;
  }
  bool deliver(const Byte* from, const Byte* to) {
    return deliver(std::string_view(reinterpret_cast<const char*>(from), std::size_t(to - from)));
  }

  // A run of character data and what ends it: a reference, a line end.
  const Byte* text(const Byte* p, const Byte* end) {
    const Byte* const run = p;
    for (;;) {
      // Fast path: plain characters.
      while (p < end && !kTextStops[*p]) ++p;
      if (p == end) break;
      if (*p >= 0x80) {
        const int n = char_length(p, end);
        if (n == 0) return stop();
        if (n == kCutShort) break;
        p += n;
      } else if (*p == ']') {
        if (end - p < 3) break;
        if (p[1] == ']' && p[2] == '>') return stop();
        ++p;
      } else {
        break;
      }
    }
    if (p > run && !deliver(run, p)) return nullptr;
    if (p == end || *p == '<') return p;
    switch (*p) {
      case '&': {
        const Reference r = read_reference(p, end);
        if (r.length == kCutShort) return cut(p);
        if (r.length == 0) return stop();
        if (!deliver(std::string_view(r.text, std::size_t(r.size)))) return nullptr;
        return p + r.length;
      }
      case '\r':
        if (p + 1 == end) return cut(p);
        if (!deliver("\n")) return nullptr;
        return p + (p[1] == '\n' ? 2 : 1);
      case ']': return cut(p);  // too close to the end to tell
      default: return *p >= 0x80 ? cut(p) : stop();  // a character cut short; a control
    }
  }

  // ---- Markup --------------------------------------------------------------

  const Byte* markup(const Byte* p, const Byte* end) {
    if (end - p < 2) return cut(p);
    switch (p[1]) {
      case '/': return end_tag(p, end);
      case '!': return comment_or_cdata(p, end);
      case '?': return stop();  // a processing instruction
      default: return start_tag(p, end);
    }
  }

  // The end of the name starting at `p` (ASCII, at most one colon, neither
  // first nor last), split as split_name splits it; null when stopped or cut
  // short (`cut_`).
  const Byte* name_end(const Byte* p, const Byte* end, const Byte* token, QName& name) {
    if (p == end) return cut(token), nullptr;
    if (!kNameStarts[*p]) return stop();
    const Byte* const first = p;
    const Byte* colon = nullptr;
    int colons = 0;
    for (++p; p < end && kNameChars[*p]; ++p) {
      if (*p != ':') continue;
      colon = p;
      ++colons;
    }
    if (p == end) return cut(token), nullptr;
    if (*p >= 0x80 || colons > 1 || p[-1] == ':') return stop();
    name = colon ? QName{view(first, colon), view(colon + 1, p)} : QName{{}, view(first, p)};
    return p;
  }

  // The name as written.
  static std::string_view written(QName name) {
    if (name.ns.empty()) return name.local;
    return {name.ns.data(), std::size_t(name.local.data() + name.local.size() - name.ns.data())};
  }

  static std::string_view view(const Byte* from, const Byte* to) {
    return {reinterpret_cast<const char*>(from), std::size_t(to - from)};
  }

  const Byte* start_tag(const Byte* p, const Byte* end) {
    if (where_ == Where::Epilog) return stop();  // a second root element
    QName qname;
    const Byte* q = name_end(p + 1, end, p, qname);
    if (!q) return p;
    attrs_.clear();
    decoded_.clear();
    decoded_spans_.clear();
    bool empty = false;
    for (;;) {
      const Byte* const after_last = q;
      while (q < end && is_space(*q)) ++q;
      if (q == end) return cut(p);
      if (*q == '>') {
        ++q;
        break;
      }
      if (*q == '/') {
        if (q + 1 == end) return cut(p);
        if (q[1] != '>') return stop();
        q += 2;
        empty = true;
        break;
      }
      if (q == after_last || attrs_.size() == kMostAttributes) return stop();  // no white space before it; too many
      QName attr_name;
      q = name_end(q, end, p, attr_name);
      if (!q) return p;
      while (q < end && is_space(*q)) ++q;
      if (q == end) return cut(p);
      if (*q != '=') return stop();
      ++q;
      while (q < end && is_space(*q)) ++q;
      if (q == end) return cut(p);
      if (*q != '"' && *q != '\'') return stop();
      const Byte quote = *q;
      std::string_view value;
      q = attribute_value(q + 1, end, quote, value);
      if (!q) return cut_ ? cut(p) : nullptr;
      for (const XmlAttribute& seen : attrs_)
        if (written(seen.name) == written(attr_name)) return stop();  // an attribute given twice
      attrs_.push_back({attr_name, value});
    }
    for (const auto& [index, from, size] : decoded_spans_) attrs_[index].value = std::string_view(decoded_).substr(from, size);
    where_ = Where::Content;
    handler_.start(qname, attrs_);
    if (handler_.failure()) return stop();
    if (empty) return close_element(qname, q);
    open_.append(written(qname));
    open_ends_.push_back(open_.size());
    return q;
  }

  // The value after its opening quote, references replaced and white space
  // normalised: a view into the tag, or into decoded_ when that changed it
  // (placed once the tag is read: decoded_ may grow meanwhile). The end
  // after its closing quote; null when stopped or cut short (`cut_`).
  const Byte* attribute_value(const Byte* q, const Byte* end, Byte quote, std::string_view& value) {
    const Byte* const from = q;
    // Fast path: plain characters up to the quote.
    while (q < end && !kValueStops[*q]) ++q;
    if (q == end) return cut(q), nullptr;
    if (*q == quote) {
      value = view(from, q);
      return q + 1;
    }
    const std::size_t at = decoded_.size();
    decoded_.append(reinterpret_cast<const char*>(from), std::size_t(q - from));
    for (;;) {
      const Byte* const run = q;
      while (q < end && !kValueStops[*q]) ++q;
      decoded_.append(reinterpret_cast<const char*>(run), std::size_t(q - run));
      if (q == end) return cut(q), nullptr;
      const Byte c = *q;
      if (c == quote) break;
      if (c == '"' || c == '\'') {
        decoded_.push_back(char(c));
        ++q;
      } else if (c == '<') {
        return stop();
      } else if (c == '&') {
        const Reference r = read_reference(q, end);
        if (r.length == kCutShort) return cut(q), nullptr;
        if (r.length == 0) return stop();
        decoded_.append(r.text, std::size_t(r.size));
        q += r.length;
      } else if (c == '\t' || c == '\n') {
        decoded_.push_back(' ');
        ++q;
      } else if (c == '\r') {
        if (q + 1 == end) return cut(q), nullptr;
        decoded_.push_back(' ');
        q += q[1] == '\n' ? 2 : 1;
      } else if (c < 0x80) {
        return stop();  // a control character
      } else {
        const int n = char_length(q, end);
        if (n == kCutShort) return cut(q), nullptr;
        if (n == 0) return stop();
        decoded_.append(reinterpret_cast<const char*>(q), std::size_t(n));
        q += n;
      }
    }
    decoded_spans_.push_back({attrs_.size(), at, decoded_.size() - at});
    return q + 1;
  }

  const Byte* end_tag(const Byte* p, const Byte* end) {
    if (where_ != Where::Content) return stop();
    QName name;
    const Byte* q = name_end(p + 2, end, p, name);
    if (!q) return p;
    while (q < end && is_space(*q)) ++q;
    if (q == end) return cut(p);
    if (*q != '>') return stop();
    const std::size_t from = open_ends_.size() > 1 ? open_ends_[open_ends_.size() - 2] : 0;
    if (std::string_view(open_).substr(from) != written(name)) return stop();  // not the element open
    open_.resize(from);
    open_ends_.pop_back();
    return close_element(name, q + 1);
  }

  const Byte* close_element(QName name, const Byte* next) {
    handler_.end(name);
    if (handler_.failure()) return stop();
    if (open_ends_.empty()) where_ = Where::Epilog;
    return next;
  }

  const Byte* comment_or_cdata(const Byte* p, const Byte* end) {
    static constexpr std::string_view kComment = "<!--";
    static constexpr std::string_view kCdata = "<![CDATA[";
    const std::string_view rest = view(p, end);
    if (rest.starts_with(kComment)) return comment(p, end, p + kComment.size());
    if (rest.starts_with(kCdata)) {
      if (where_ != Where::Content) return stop();
      in_cdata_ = true;
      return p + kCdata.size();
    }
    if (kComment.starts_with(rest) || kCdata.starts_with(rest)) return cut(p);
    return stop();  // a document type declaration, or no markup at all
  }

  static const Byte* find(const Byte* from, const Byte* end, std::string_view what) {
    const void* at = memmem(from, std::size_t(end - from), what.data(), what.size());
    return static_cast<const Byte*>(at);
  }

  // "--" may appear only as the start of "-->".
  const Byte* comment(const Byte* p, const Byte* end, const Byte* body) {
    const Byte* const dashes = find(body, end, "--");
    if (!dashes || dashes + 2 == end) return cut(p);
    if (dashes[2] != '>' || !only_xml_chars(body, dashes)) return stop();
    return dashes + 3;
  }

  // The text of a CDATA section up to its end, line ends read as line
  // feeds, delivered as it comes (a long section is never held whole): what
  // may be the start of "]]>", a character cut short or a carriage return
  // waits for the next piece.
  const Byte* cdata_text(const Byte* p, const Byte* end) {
    const Byte* const close = find(p, end, "]]>");
    const Byte* upto = close;
    if (!close) {
      upto = end - std::min<std::ptrdiff_t>(end - p, 2);
      for (int k = 0; k < 3 && upto > p && (upto[-1] & 0xC0) == 0x80; ++k) --upto;
      if (upto > p && upto[-1] >= 0xC0) --upto;
      if (upto > p && upto[-1] == '\r') --upto;
    }
    if (!only_xml_chars(p, upto)) return stop();
    for (const Byte* q = p; q < upto;) {
      const auto* cr = static_cast<const Byte*>(std::memchr(q, '\r', std::size_t(upto - q)));
      const Byte* const run_end = cr ? cr : upto;
      if (run_end > q && !deliver(q, run_end)) return nullptr;
      if (!cr) break;
      if (!deliver("\n")) return nullptr;
      q = cr + 1 < upto && cr[1] == '\n' ? cr + 2 : cr + 1;
    }
    if (!close) return cut(upto);
    in_cdata_ = false;
    return close + 3;
  }

  XmlHandler& handler_;
  std::string pending_;  // the bytes of a token cut short by the end of a piece
  std::size_t read_again_at_ = 0;
  Where where_ = Where::Start;
  bool stopped_ = false;
  bool cut_ = false;
  bool in_cdata_ = false;  // inside a CDATA section, after its "<![CDATA["
  std::string open_;                    // the names of the open elements, one after another
  std::vector<std::size_t> open_ends_;  // where each of them ends in open_
  std::vector<XmlAttribute> attrs_;
  std::string decoded_;
  struct DecodedSpan {
    std::size_t index, from, size;
  };
  std::vector<DecodedSpan> decoded_spans_;
};

}  // namespace

ScanOutcome scan_xml(std::string_view document, XmlHandler& handler, std::size_t piece) {
  Scanner scanner(handler);
  if (piece == 0) piece = std::max<std::size_t>(document.size(), 1);
  for (std::size_t at = 0; at < document.size(); at += piece)
    if (!scanner.feed(document.substr(at, piece))) break;
  return scanner.finish();
}

Expected<Ok, ReadError> parse_xml_entry(ZipArchive& zip, std::uint64_t index, std::string_view part,
                                        PartHandler& handler) {
  const ExpansionAllowance before = zip.allowance();
  {
    Scanner scanner(handler);
    auto streamed = zip.stream(index, part, [&](std::string_view chunk) { return scanner.feed(chunk); });
    if (streamed && scanner.finish() == ScanOutcome::Read) return Ok{};
  }
  // Every other outcome is expat's, from the first byte.
  zip.allowance() = before;
  handler.restart();
  return expat_parse_entry(zip, index, part, handler, false);
}

}  // namespace qdl::sheets::detail
