// The certificate document: the exact bytes written, reading them back, the
// reader's leniency about layout and its messages for malformed documents.
#include <gtest/gtest.h>

#include "cert/cert.hpp"

namespace qdl::cert {
namespace {

// The counterpart of kSampleJson; the two must be changed together. The four spans cover bytes 0
// to 412 without a gap, and LOCA has two because TRAN lies between them at 300 to 350.
Sidecar sample() {
  Sidecar s;
  s.file.size = 412;
  s.file.sha256 = std::string(64, 'a');
  s.validation.validator = "quendril_ags4";
  s.validation.engine = "0123456789abcdef";
  s.validation.checked_at = "2024-05-01T12:00:00Z";
  s.validation.edition = EditionInput::automatic("4.1.1", dict::Resolution::Exact);
  s.validation.encoding = "UTF-8";
  s.validation.errors = 0;
  s.validation.warnings = 3;
  // No value means the tier was not measured and is written without a count; a value of 0 would be
  // written as measured.
  s.validation.fyi = std::nullopt;
  s.groups = {{"PROJ", {{0, 200}}}, {"LOCA", {{200, 300}, {350, 412}}}, {"TRAN", {{300, 350}}}};
  s.order = {"PROJ", "LOCA", "TRAN"};
  // Creates an empty list, written as []. Left unset, the field would be written as null.
  s.defines.emplace();
  return s;
}

// Written by hand from the layout rules: two spaces a level, ": " after a
// key, one span over four lines, null for every absent value, no final line end.
constexpr std::string_view kSampleJson = R"({
  "version": 2,
  "file": {
    "size": 412,
    "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "etag": null,
    "last_modified": null
  },
  "validation": {
    "validator": "quendril_ags4",
    "engine": "0123456789abcdef",
    "compat": null,
    "checked_at": "2024-05-01T12:00:00Z",
    "edition": {
      "mode": "auto",
      "resolved": "4.1.1",
      "resolution": "exact"
    },
    "encoding": "UTF-8",
    "custom_dict": null,
    "errors": {
      "state": "measured",
      "count": 0
    },
    "warnings": {
      "state": "measured",
      "count": 3
    },
    "fyi": {
      "state": "not_measured"
    }
  },
  "groups": {
    "PROJ": [
      [
        0,
        200
      ]
    ],
    "LOCA": [
      [
        200,
        300
      ],
      [
        350,
        412
      ]
    ],
    "TRAN": [
      [
        300,
        350
      ]
    ]
  },
  "order": [
    "PROJ",
    "LOCA",
    "TRAN"
  ],
  "defines": []
})";

// Records a failure and returns an empty string instead of stopping, so a caller goes on and its
// own comparison fails as well.
std::string write(const Sidecar& s) {
  auto json = sidecar_to_json(s);
  EXPECT_TRUE(json) << (json ? "" : json.error().text);
  return json ? *json : std::string();
}

// On a parse error the test is marked failed and a default Sidecar comes back, so callers can use
// the result without checking it.
Sidecar read(std::string_view text) {
  auto s = sidecar_from_json(text);
  EXPECT_TRUE(s) << (s ? "" : s.error().text);
  return s ? *s : Sidecar{};
}

TEST(CertificateJson, WritesTheDocumentByteForByte) { EXPECT_EQ(write(sample()), kSampleJson); }

// Certificates that differ in every optional and variant part; each must
// come back equal, and its text must be written again unchanged.
std::vector<Sidecar> variants() {
  // Later tests pick these by position: 0 is the sample, 1 has the optional parts filled in, 2 has
  // the empty containers and 3 the escapes. Append new ones at the end.
  std::vector<Sidecar> out{sample()};
  Sidecar all = sample();
  all.file.etag = "\"etag-1\"";
  all.file.last_modified = "Wed, 01 May 2024 12:00:00 GMT";
  all.validation.compat = "python-ags4 1.2";
  all.validation.edition = EditionInput::forced("4.2");
  all.validation.custom_dict = CustomDictRef{"site.json", std::string(64, '0')};
  all.validation.errors = std::nullopt;
  // The largest count that fits in 32 bits; the size below does the same for 64 bits.
  all.validation.warnings = 4294967295u;
  // A measured tier with nothing found, which has to stay distinct from the unmeasured errors
  // above after a round trip.
  all.validation.fyi = 0;
  // Must be this large because a span may not end past the file size, and the DICT span below ends
  // at UINT64_MAX.
  all.file.size = UINT64_MAX;
  all.groups = {{"DICT", {{0, UINT64_MAX}}}, {"PROJ", {{100, 100}}}};  // an empty span; one to the largest size
  // ZZZZ is in neither the groups nor the order, and the order still names LOCA and TRAN, which
  // these groups lack. The reader accepts both, since it does not check the three lists against
  // each other.
  all.defines = std::vector<std::string>{"PROJ", "ZZZZ"};
  out.push_back(all);
  Sidecar empty = sample();
  empty.groups.clear();
  empty.order.clear();
  empty.defines.reset();  // older than the field: null, distinct from []
  out.push_back(empty);
  Sidecar texts = sample();
  // Escapes for the quote, the backslash and controls; non-ASCII, U+007F and "/" as they are.
  texts.validation.checked_at = "a\"b\\c\nd\te\x01\x1f\x7f/\u00e9\u2014";
  texts.validation.compat = "\r\b\f";
  out.push_back(texts);
  return out;
}

// Comparing the objects catches a field lost or altered on the way; writing the result again
// catches a difference in the text.
TEST(CertificateJson, ReadingWhatWasWrittenGivesTheSameCertificateAndText) {
  for (const Sidecar& s : variants()) {
    const std::string text = write(s);
    const Sidecar back = read(text);
    EXPECT_EQ(back, s) << text;
    EXPECT_EQ(write(back), text);
  }
  // Starts from the text written by hand, so the reader is also tested on input the writer did not
  // make. The groups keep their document order, PROJ before LOCA, and are not sorted.
  EXPECT_EQ(write(read(kSampleJson)), kSampleJson);
}

TEST(CertificateJson, LayoutOfEmptyAndEscapedValues) {
  std::vector<Sidecar> v = variants();
  const std::string empty = write(v[2]);
  // Empty containers stay on one line, and the fragment runs to the closing brace.
  EXPECT_NE(empty.find("\n  \"groups\": {},\n  \"order\": [],\n  \"defines\": null\n}"), std::string::npos) << empty;
  const std::string forced = write(v[1]);
  // A forced edition has only the mode and the edition; "resolved" and "resolution" belong to the
  // automatic form.
  EXPECT_NE(forced.find("\"edition\": {\n      \"mode\": \"forced\",\n      \"edition\": \"4.2\"\n    },"),
            std::string::npos);
  EXPECT_NE(forced.find("\"errors\": {\n      \"state\": \"not_measured\"\n    },"), std::string::npos);
  // Three zeros of the 64 are enough here, as the fragment only checks the nesting and the key
  // order.
  EXPECT_NE(forced.find("\"custom_dict\": {\n      \"name\": \"site.json\",\n      \"hash\": \"000"), std::string::npos);
  const std::string texts = write(v[3]);
  EXPECT_NE(texts.find(R"("checked_at": "a\"b\\c\nd\te\u0001\u001f)" "\x7f/\u00e9\u2014\""), std::string::npos)
      << texts;
  EXPECT_NE(texts.find(R"("compat": "\r\b\f")"), std::string::npos);
}

TEST(CertificateJson, TextThatIsNotUtf8IsRefusedNotWrittenBroken) {
  Sidecar s = sample();
  // The byte 0xFF cannot occur in UTF-8, so writing it would give a document that is not valid
  // JSON text.
  s.validation.checked_at = "\xff";
  auto json = sidecar_to_json(s);
  ASSERT_FALSE(json);
  EXPECT_EQ(text::core_error_message(json.error()), "schema error: sidecar serialize: a text field is not valid UTF-8");
}

TEST(CertificateJson, ReaderIsLenientAboutLayoutAndUnknownKeys) {
  // Keys in another order, unknown keys of every type (also inside "file" and
  // "validation" and beside a tag), tags not first, compact layout, a trailing line end.
  constexpr std::string_view kShuffled =
      R"( {"order":["PROJ","LOCA","TRAN"],"extra":{"deep":[1,{"x":null}]},"defines":[],)"
      R"("groups":{"PROJ":[[0,200]],"LOCA":[[200,300],[350,412]],"TRAN":[[300,350]]},)"
      R"("validation":{"fyi":{"state":"not_measured","count":7},"warnings":{"count":3,"state":"measured"},)"
      R"("errors":{"count":0,"state":"measured"},"encoding":"UTF-8","edition":{"resolution":"exact",)"
      R"("resolved":"4.1.1","edition":"ignored","mode":"auto"},"checked_at":"2024-05-01T12:00:00Z",)"
      R"("engine":"0123456789abcdef","validator":"quendril_ags4","note":true},)"
      R"("file":{"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":412,"x":1.5},)"
      R"("version":2}
)";
  // The reader must also pass over the "count" beside "not_measured" and the "edition" beside
  // "auto", and take the missing etag, last_modified, compat and custom_dict as absent.
  EXPECT_EQ(read(kShuffled), sample());

  // Every record as an array of its fields in declaration order; tagged unions with the tag first.
  constexpr std::string_view kArrays =
      R"([2,[412,"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",null,null],)"
      R"(["quendril_ags4","0123456789abcdef",null,"2024-05-01T12:00:00Z",["auto","4.1.1","exact"],"UTF-8",null,)"
      R"(["measured",0],["measured",3],["not_measured"]],)"
      R"({"PROJ":[[0,200]],"LOCA":[[200,300],[350,412]],"TRAN":[[300,350]]},["PROJ","LOCA","TRAN"],[]])";
  EXPECT_EQ(read(kArrays), sample());

  // The size is read after the spans it bounds: they are held to it once the whole document is read.
  std::string smaller(kShuffled);
  // Replaces the ten characters of "size":412. With 299 the span [0, 200] still fits and [200,
  // 300] is the first that does not. The error points to column 122, the closing bracket of that
  // span, although the size only comes later in the document.
  smaller.replace(smaller.find("\"size\":412"), 10, "\"size\":299");
  auto s = sidecar_from_json(smaller);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text,
            "sidecar parse: invalid value: span [200, 300], expected a span that ends within the file's 299 bytes at "
            "line 1 column 122");
}

TEST(CertificateJson, OptionalValuesMissingOrNullAreAbsent) {
  std::string text(kSampleJson);
  // Returns a copy of the sample with the first occurrence of `line` cut out. The caller must
  // include the comma that would be left over, or the result fails as JSON instead of testing a
  // missing key.
  auto without = [&](std::string_view line) {
    std::string t = text;
    const auto at = t.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    t.erase(at, line.size());
    return t;
  };
  // "defines" missing reads as absent, like null; [] stays an empty list.
  Sidecar no_defines = read(without(",\n  \"defines\": []"));
  // "defines" is the last member, so the comma before it has to go too.
  EXPECT_FALSE(no_defines.defines);
  EXPECT_EQ(read(without("\n    \"etag\": null,")), sample());
  EXPECT_EQ(read(without("\n    \"compat\": null,")), sample());
  EXPECT_EQ(read(without("\n    \"custom_dict\": null,")), sample());
  // Guards the other side of the distinction: the untouched sample has the field, and it is an
  // empty list.
  EXPECT_TRUE(read(text).defines && read(text).defines->empty());

  // A repeated code in "groups": the later member wins, in the first one's place.
  std::string repeated = text;
  // The colon and bracket in the pattern select the key in "groups", not the entry in "order". The
  // codes then run PROJ, LOCA, PROJ, and the last one brings the span [300, 350].
  repeated.replace(repeated.find("\"TRAN\": ["), 9, "\"PROJ\": [");
  const Sidecar s = read(repeated);
  // An ASSERT, because the next line indexes the vector and must not run on an empty one.
  ASSERT_EQ(s.groups.size(), 2u);
  EXPECT_EQ(s.groups[0], (GroupSpans{"PROJ", {{300, 350}}}));
}

// A row damages the sample in one place, or supplies a whole document, and gives the full error
// text expected, including its line and column.
struct Malformed {
  std::string_view what;
  std::string from;   // replaced in the sample text (first occurrence); empty: `to` is the whole document
  std::string to;
  std::string message;
};

TEST(CertificateJson, MalformedDocumentsFailWithThePlaceAndTheProblem) {
  const Malformed cases[] = {
      {"missing top-level field", "  \"file\": {", "  \"fiel\": {",
       "sidecar parse: missing field `file` at line 63 column 1"},
      {"unknown edition mode", "\"mode\": \"auto\"", "\"mode\": \"Auto\"",
       "sidecar parse: unknown variant `Auto`, expected `auto` or `forced` at line 15 column 20"},
      {"unknown resolution", "\"resolution\": \"exact\"", "\"resolution\": \"Exact\"",
       "sidecar parse: unknown variant `Exact`, expected one of `forced`, `exact`, `guessed`, `fallback`, "
       "`structural`, `replacement` at line 17 column 27"},
      {"unknown tier state", "\"state\": \"not_measured\"", "\"state\": \"none\"",
       "sidecar parse: unknown variant `none`, expected `measured` or `not_measured` at line 30 column 21"},
      {"tag of the wrong type", "\"mode\": \"auto\"", "\"mode\": 1",
       "sidecar parse: invalid type: integer `1`, expected variant identifier at line 15 column 15"},
      {"edition missing its tag", "\"mode\": \"auto\",", "",
       "sidecar parse: missing field `mode` at line 18 column 5"},
      {"auto edition missing resolved", "\"resolved\": \"4.1.1\",", "",
       "sidecar parse: missing field `resolved` at line 18 column 5"},
      {"measured tier missing its count", "\"count\": 3", "\"cnt\": 3",
       "sidecar parse: missing field `count` at line 28 column 5"},
      {"custom dictionary missing hash", "\"custom_dict\": null", "\"custom_dict\": {\"name\": \"d.json\"}",
       "sidecar parse: missing field `hash` at line 20 column 37"},
      {"duplicate field", "\"version\": 2,", "\"version\": 2,\n  \"version\": 2,",
       "sidecar parse: duplicate field `version` at line 3 column 11"},
      {"duplicate tag", "\"mode\": \"auto\",", "\"mode\": \"auto\", \"mode\": \"auto\",",
       "sidecar parse: duplicate field `mode` at line 15 column 28"},
      {"version as a float", "\"version\": 2,", "\"version\": 2.0,",
       "sidecar parse: invalid type: floating point `2.0`, expected u32 at line 2 column 16"},
      {"negative version", "\"version\": 2,", "\"version\": -1,",
       "sidecar parse: invalid value: integer `-1`, expected u32 at line 2 column 15"},
      {"version beyond 32 bits", "\"version\": 2,", "\"version\": 4294967296,",
       "sidecar parse: invalid value: integer `4294967296`, expected u32 at line 2 column 23"},
      {"size beyond 64 bits", "\"size\": 412", "\"size\": 18446744073709551616",
       "sidecar parse: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 4 column 32"},
      {"size as text", "\"size\": 412", "\"size\": \"412\"",
       "sidecar parse: invalid type: string \"412\", expected u64 at line 4 column 17"},
      {"text as a number", "\"encoding\": \"UTF-8\"", "\"encoding\": 8",
       "sidecar parse: invalid type: integer `8`, expected a string at line 19 column 17"},
      {"file as a list", "\"file\": {\n    \"size\": 412,", "\"file\": [412],\n  \"x\": {",
       "sidecar parse: invalid length 1, expected struct FileMeta with 4 elements at line 3 column 15"},
      {"file as text", "\"file\": {\n    \"size\": 412,", "\"file\": \"f\",\n  \"x\": {",
       "sidecar parse: invalid type: string \"f\", expected struct FileMeta at line 3 column 13"},
      {"edition as text", "\"edition\": {", "\"edition\": \"4.2\", \"x\": {",
       "sidecar parse: invalid type: string \"4.2\", expected internally tagged enum EditionInput at line 14 column "
       "20"},
      {"forced edition array too short", "\"edition\": {", "\"edition\": [\"forced\"], \"x\": {",
       "sidecar parse: invalid length 0, expected struct variant EditionInput::Forced with 1 element at line 14 "
       "column 25"},
      {"span of three", "[\n        0,\n        200\n      ]", "[0, 200, 300]",
       "sidecar parse: invalid length 3, expected a tuple of size 2 at line 35 column 19"},
      {"span as a map", "[\n        0,\n        200\n      ]", "{}",
       "sidecar parse: invalid type: map, expected a tuple of size 2 at line 35 column 8"},
      {"span starting after its end", "[\n        0,\n        200\n      ]", "[201, 200]",
       "sidecar parse: invalid value: span [201, 200], expected a span whose start is not after its end at line 35 "
       "column 16"},
      {"span ending past the size", "350,\n        412", "350,\n        413",
       "sidecar parse: invalid value: span [350, 413], expected a span that ends within the file's 412 bytes at line "
       "48 column 7"},
      {"size short of a span's end", "\"size\": 412", "\"size\": 411",
       "sidecar parse: invalid value: span [350, 412], expected a span that ends within the file's 411 bytes at line "
       "48 column 7"},
      {"groups as a list", "\"groups\": {", "\"groups\": [], \"x\": {",
       "sidecar parse: invalid type: sequence, expected a map at line 33 column 14"},
      {"order holding a number", "\"PROJ\",\n    \"LOCA\"", "1,\n    \"LOCA\"",
       "sidecar parse: invalid type: integer `1`, expected a string at line 58 column 5"},
      {"document as text", "", "\"certificate\"",
       "sidecar parse: invalid type: string \"certificate\", expected struct Sidecar at line 1 column 13"},
      {"trailing text", "", std::string(kSampleJson) + "\nx", "sidecar parse: trailing characters at line 64 column 1"},
      {"cut short", "", std::string(kSampleJson.substr(0, 40)), "sidecar parse: EOF while parsing an object at line 4 column 10"},
      {"empty input", "", "", "sidecar parse: EOF while parsing a value at line 1 column 0"},
      {"old layout that no longer parses", "\"errors\": {\n      \"state\": \"measured\",\n      \"count\": 0\n    }",
       "\"errors\": 0", "sidecar parse: invalid type: integer `0`, expected internally tagged enum TierCoverage at line 21 "
       "column 15"},
  };
  for (const Malformed& c : cases) {
    std::string text(kSampleJson);
    // Has to be tested first, since searching for an empty string succeeds at position 0 and would
    // insert `to` before the sample instead of replacing it.
    if (c.from.empty()) {
      text = c.to;
    } else {
      const auto at = text.find(c.from);
      // Stops with the row's name when the sample no longer contains the fragment; without this
      // check, replace would throw on npos.
      ASSERT_NE(at, std::string::npos) << c.what;
      text.replace(at, c.from.size(), c.to);
    }
    auto s = sidecar_from_json(text);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().kind, text::CoreError::Kind::Schema) << c.what;
    // Compares the whole message, so a change in wording or position counts as a failure.
    EXPECT_EQ(s.error().text, c.message) << c.what;
  }
}

TEST(CertificateJson, OnlyFormatVersionTwoIsAccepted) {
  for (std::string_view version : {"1", "3", "0"}) {
    std::string text(kSampleJson);
    // Replaces the twelve characters up to and including the 2, which leaves a document that is
    // well formed apart from its version.
    text.replace(text.find("\"version\": 2"), 12, "\"version\": " + std::string(version));
    auto s = sidecar_from_json(text);
    ASSERT_FALSE(s);
    // core_error_message puts "schema error: " in front, which the texts compared in the malformed
    // rows do not have.
    EXPECT_EQ(text::core_error_message(s.error()),
              "schema error: sidecar version " + std::string(version) + " unsupported (expected 2) \u2014 rebuild it");
  }
  // A malformed document of another version fails as malformed: the version is compared last.
  std::string text(kSampleJson);
  text.replace(text.find("\"version\": 2"), 12, "\"version\": 1");
  // The misspelt key is skipped as unknown, so "order" is missing. Two problems now compete, and
  // the parse error has to win over version 1.
  text.replace(text.find("\"order\""), 7, "\"ordre\"");
  auto s = sidecar_from_json(text);
  ASSERT_FALSE(s);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the line
  // and column open.
  EXPECT_EQ(s.error().text.rfind("sidecar parse: missing field `order`", 0), 0u) << s.error().text;
}

}  // namespace
}  // namespace qdl::cert
