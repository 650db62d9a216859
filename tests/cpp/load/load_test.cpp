// The document loader: each call's refusal order, which document argument
// wins, how an unreadable file reads and how a str or a document given as
// bytes is decoded, per call; the validator's options of a loaded call.
#include "load/load.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "common/fault.hpp"

namespace qdl::load {
namespace {

// The last six bytes are the cell "P1" with its quotes and the CRLF. Later tests cut exactly those
// six off to put another cell in their place, so a longer or shorter last cell here would break
// them.
const std::string kDocument =
    "\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"ID\"\r\n\"DATA\",\"P1\"\r\n";
// Holds no GROUP row, which is what makes the parser refuse it.
const std::string kNotAgs4 = "not an AGS4 document";

}  // namespace
}  // namespace qdl::load

namespace qdl {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in CallFailure's own
// namespace; that is why the namespaces around it are closed and opened again.
void PrintTo(const CallFailure& failure, std::ostream* os) {
  *os << failure_kind_name(failure.kind) << " \"" << failure.error << "\"";
}
}  // namespace qdl

namespace qdl::load {
namespace {

// One fault per check, and the refusal each gives.
enum class Fault { Own, Edition, Encoding, CustomDict, Document };

// Both the callback that refuses and the expected result use this one value, so the comparison
// shows that load hands the callback's failure on unchanged.
const CallFailure kOwnRefusal{FailureKind::BadArgs, "the call's own option is refused"};

// Must stay in step with the faulty values FaultyCall sets: the messages quote "4.3" and klingon
// from there. The plan matters for the Document fault alone, where a call with given documents
// fails by parsing and another by having no argument.
CallFailure refusal_of(const Plan& plan, Fault fault) {
  switch (fault) {
    case Fault::Own: return kOwnRefusal;
    // The edition option's own kind is bad_args; every call reports it as a dictionary refusal.
    case Fault::Edition:
      return {FailureKind::BadDict, "unknown edition \"4.3\"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2"};
    case Fault::Encoding: return {FailureKind::BadArgs, "unknown encoding klingon"};
    case Fault::CustomDict:
      // Column 2 is the closing brace of the "{}" that FaultyCall gives as its dictionary: an
      // object without `groups` is refused where it ends.
      return {FailureKind::BadDict,
              "bad --dict custom-dict: malformed JSON dictionary at line 1 col 2: missing field `groups` at line 1 "
              "column 2"};
    case Fault::Document:
      // A call given its documents as bytes always has them: the first that
      // does not parse is its refusal.
      if (plan.checks.contains(Check::GivenDocuments))
        return {FailureKind::NotAgs4, "not a parseable AGS4 file: no GROUP rows found in input 0"};
      return {FailureKind::BadArgs, "one of path, text, or data is required"};
  }
  // Each enumerator returns above; this is for a value outside the enumeration.
  return {};
}

// Every fault at once; mend() takes one away. The call takes its document
// as its plan says: the first present argument, or documents given as bytes
// (the second of which does not parse), or none.
struct FaultyCall {
  DocumentArgs args;
  // The first one parses, so the refusal has to come from the loop going on to the second.
  std::vector<std::string> given = {kDocument, kNotAgs4, kNotAgs4};
  bool own_refuses = true;

  // Sets three faults that do not hide one another: an unknown edition, an unknown encoding and a
  // dictionary without `groups`. The missing document and the refusing callback come from the
  // members' initial values.
  FaultyCall() {
    args.dict_version = "4.3";
    args.encoding = "klingon";
    args.dict_bytes = InputBytes::viewed("{}");
  }
  // An option's fault goes by taking the option away, a document's by supplying one. Both the
  // argument and the given list are filled, since which of them is used depends on the plan. The
  // list keeps its length of three.
  void mend(Fault fault) {
    switch (fault) {
      case Fault::Own: own_refuses = false; break;
      case Fault::Edition: args.dict_version.reset(); break;
      case Fault::Encoding: args.encoding.reset(); break;
      case Fault::CustomDict: args.dict_bytes.reset(); break;
      case Fault::Document:
        args.data = InputBytes::viewed(kDocument);
        given.assign(given.size(), kDocument);
        break;
    }
  }
  // Takes one of three routes by the plan's checks: options and then each given document, options
  // alone, or load_document for the whole. It may be called again after each mend(), so it leaves
  // args and given as they are.
  Expected<Loaded, CallFailure> load(const Plan& plan) {
    auto own = [this]() -> std::optional<CallFailure> {
      if (own_refuses) return kOwnRefusal;
      return std::nullopt;
    };
    if (plan.checks.contains(Check::GivenDocuments)) {
      // The options are judged before the loop because parsing needs them, and so an option's
      // refusal comes before that of a document.
      QDL_TRY(options, judge_options(plan, args, own));
      for (const std::string& bytes : given) {
        // The same label is passed for each document, so the refusal says "input 0" although it is
        // the second that fails.
        QDL_TRY_OK(parse_given_document(plan, options, InputBytes::held(bytes), "input 0"));
      }
      return Loaded{std::move(options), {}};
    }
    // A plan with neither kind of document check, as kSidecarMint's, ends once the options are
    // judged and gives back an empty document.
    if (!plan.checks.contains(Check::Document)) {
      QDL_TRY(options, judge_options(plan, args, own));
      return Loaded{std::move(options), {}};
    }
    // load_document gets a copy so that the next round starts from the full arguments, whatever
    // the call does with its own.
    DocumentArgs copy = args;
    return load_document(plan, copy, own);
  }
};

TEST(LoadDocument, EachCallRefusesInItsOwnOrder) {
  // Written out here, not read from the plans: a plan that changes its order fails this.
  struct Case {
    const Plan& plan;
    std::vector<Fault> order;  // the faults the call reports, first to last
  };
  const Case cases[] = {
      {kRunCheck, {Fault::Edition, Fault::Encoding, Fault::CustomDict, Fault::Document}},
      {kFixFile, {Fault::Own, Fault::Edition, Fault::Encoding, Fault::CustomDict, Fault::Document}},
      {kDiffFiles, {Fault::Edition, Fault::Encoding, Fault::Document}},
      {kMergeFiles, {Fault::Own, Fault::Edition, Fault::Encoding, Fault::Document}},
      {kParsePrimitives, {Fault::Encoding, Fault::Document}},
      {kParseArrow, {Fault::Encoding, Fault::Document}},
      {kParseCompatArrow, {Fault::Encoding, Fault::Document}},
      {kSidecarMint, {Fault::Edition, Fault::Encoding, Fault::CustomDict}},
  };
  for (const Case& c : cases) {
    FaultyCall call;
    // Before each mend the faults later in the order are still there, so the one reported must be
    // the first the call looks at. For kDiffFiles that gives edition, encoding, document; its
    // custom dictionary and own option stay faulty to the end, and the last load still succeeds.
    for (Fault fault : c.order) {
      auto out = call.load(c.plan);
      // Has to be an ASSERT, because the next line reads the error and there is none if the load
      // succeeded.
      ASSERT_FALSE(out) << c.plan.call << ": expected the refusal of fault " << int(fault);
      EXPECT_EQ(out.error(), refusal_of(c.plan, fault)) << c.plan.call;
      call.mend(fault);
    }
    // The faults a call does not check are not looked at.
    auto out = call.load(c.plan);
    EXPECT_TRUE(out) << c.plan.call << ": " << (out ? "" : out.error().error);
  }
}

TEST(LoadDocument, TheFirstPresentInputWinsInTheCallsOrder) {
  const testing::TempDir dir;
  const std::string path = (dir.path / "a.ags").string();
  testing::put_file(path, kDocument);
  struct Case {
    const Plan& plan;
    bool path, text, data;
    std::optional<Input> taken;  // none: the call refuses for want of a document
  };
  const Case cases[] = {
      {kRunCheck, true, true, true, Input::Path},      {kRunCheck, false, true, true, Input::Text},
      {kFixFile, true, true, true, Input::Path},       {kFixFile, false, true, true, Input::Data},
      {kFixFile, false, true, false, Input::Text},     {kParseArrow, false, true, true, Input::Text},
      {kParsePrimitives, false, false, true, Input::Data}, {kParseCompatArrow, false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each source gets different contents, so the bytes show which one was taken as well as the
    // input tag does. "text" and "data" are no AGS4, which does no harm here: loading does not
    // parse.
    DocumentArgs args;
    if (c.path) args.path = path;
    if (c.text) args.text = InputBytes::viewed("text");
    if (c.data) args.data = InputBytes::held("data");
    auto out = load_document(c.plan, args);
    // With none of the three present the refusal is the one the order test expects for its
    // Document fault.
    if (!c.taken) {
      ASSERT_FALSE(out) << c.plan.call;
      EXPECT_EQ(out.error(), refusal_of(c.plan, Fault::Document)) << c.plan.call;
      continue;
    }
    ASSERT_TRUE(out) << c.plan.call << ": " << out.error().error;
    EXPECT_EQ(out->document.input, *c.taken) << c.plan.call;
    const std::string_view expected = *c.taken == Input::Path ? std::string_view(kDocument)
                                      : *c.taken == Input::Text ? "text"
                                                                : "data";
    EXPECT_EQ(out->document.bytes.view(), expected) << c.plan.call;
  }
}

TEST(LoadDocument, AnUnreadableFileReadsAsTheCallSaysIt) {
  const std::string missing = (std::filesystem::temp_directory_path() / "qdl-load-no-such-file.ags").string();
  // The temporary directory exists but cannot be read as a file, which separates an I/O failure
  // from a missing file.
  const std::string folder = std::filesystem::temp_directory_path().string();
  struct Case {
    const Plan& plan;
    std::string path;
    CallFailure expected;
  };
  // The expected texts carry the Linux error numbers 2 and 21. For a missing file the check and
  // fix calls quote the system's words, while the parse calls say "file not found"; for a folder
  // both quote the system and differ in what stands before the path.
  const Case cases[] = {
      {kRunCheck, missing, {FailureKind::NotFound, missing + ": No such file or directory (os error 2)"}},
      {kFixFile, missing, {FailureKind::NotFound, missing + ": No such file or directory (os error 2)"}},
      {kParseArrow, missing, {FailureKind::NotFound, "file not found: " + missing}},
      {kParsePrimitives, missing, {FailureKind::NotFound, "file not found: " + missing}},
      {kParseCompatArrow, missing, {FailureKind::NotFound, "file not found: " + missing}},
      {kRunCheck, folder, {FailureKind::Io, folder + ": Is a directory (os error 21)"}},
      {kParseArrow, folder, {FailureKind::Io, "read error on " + folder + ": Is a directory (os error 21)"}},
  };
  for (const Case& c : cases) {
    DocumentArgs args;
    args.path = c.path;
    auto out = load_document(c.plan, args);
    ASSERT_FALSE(out) << c.plan.call << " " << c.path;
    EXPECT_EQ(out.error(), c.expected) << c.plan.call;
  }
}

TEST(LoadDocument, EachDocumentIsDecodedAsTheCallSays) {
  // "Ä" in UTF-8 is two bytes that windows-1252 would read as two characters.
  const std::string doc = kDocument.substr(0, kDocument.size() - 6) + "\"\xC3\x84\"\r\n";
  struct Case {
    const Plan& plan;
    std::optional<Input> input;  // none: given as bytes
    std::string_view decoding;
  };
  // The option is cp1252 in all the cases, so a row saying UTF-8 is one where the plan overrides
  // it. That happens to text for kFixFile and kParseArrow, while kRunCheck decodes text by the
  // option and the data rows follow it too.
  const Case cases[] = {
      {kRunCheck, Input::Text, "windows-1252"},  {kRunCheck, Input::Data, "windows-1252"},
      {kFixFile, Input::Text, "UTF-8"},          {kFixFile, Input::Data, "windows-1252"},
      {kParseArrow, Input::Text, "UTF-8"},       {kParsePrimitives, Input::Data, "windows-1252"},
      {kDiffFiles, std::nullopt, "windows-1252"}, {kMergeFiles, std::nullopt, "windows-1252"},
  };
  for (const Case& c : cases) {
    DocumentArgs args;
    args.encoding = "cp1252";
    // Starts as a failure to have something to assign to; both branches below replace it before it
    // is tested.
    Expected<text::ParsedFile, CallFailure> parsed = unexpected(CallFailure{});
    if (c.input) {
      (*c.input == Input::Text ? args.text : args.data) = InputBytes::viewed(doc);
      auto out = load_document(c.plan, args);
      ASSERT_TRUE(out) << c.plan.call;
      EXPECT_EQ(out->document.decoding->name, c.decoding) << c.plan.call;
      parsed = parse_loaded_document(std::move(out->document));
    } else {
      auto options = judge_options(c.plan, args);
      ASSERT_TRUE(options) << c.plan.call;
      parsed = parse_given_document(c.plan, *options, InputBytes::viewed(doc), "a");
    }
    ASSERT_TRUE(parsed) << c.plan.call;
    const text::ParsedGroup& proj = parsed->groups.begin()->second;
    const std::string_view cell = text::group_cell_or_empty(proj, proj.rows.at(0), 0);
    // Read as windows-1252, the bytes C3 84 become two characters, U+00C3 and U+201E, which in
    // UTF-8 are the five bytes C3 83 E2 80 9E.
    EXPECT_EQ(cell, c.decoding == "UTF-8" ? "\xC3\x84" : "\xC3\x83\xE2\x80\x9E") << c.plan.call;
  }
}

// Puts a zero high byte after each character, which is right for ASCII input only.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(LoadDocument, AGivenDocumentThatDoesNotDecodeIsRefused) {
  // kDocument's DATA row is on line 5.
  const std::string before_cell = kDocument.substr(0, kDocument.size() - 6) + "\"";
  auto with_cell = [&](std::string_view cell) { return before_cell + std::string(cell) + "\"\r\n"; };
  const std::string tail = " (each would stand as U+FFFD); if it is in another encoding, encoding= (for example "
                           "windows-1252) reads it";
  // The "a" in the message is the label the test passes to parse_given_document.
  auto refusal = [&](std::string_view encoding, int line) {
    return "file is not valid " + std::string(encoding) + ": a holds bytes on line " + std::to_string(line) +
           " that do not decode as " + std::string(encoding);
  };
  struct Case {
    std::optional<std::string> label;
    std::string bytes;
    std::optional<std::string> refused;  // none: read
  };
  const Case cases[] = {
      {std::nullopt, with_cell("Caf\xE9"), refusal("UTF-8", 5)},
      {"windows-1252", with_cell("Caf\xE9"), std::nullopt},  // every byte is a character there
      // The line of the bytes, not of the record they stand in.
      {std::nullopt, with_cell("two\r\nlines\rCaf\xE9"), refusal("UTF-8", 7)},
      {"iso-8859-8", with_cell("\xA1"), refusal("ISO-8859-8", 5)},  // a byte the encoding leaves undefined
      {"shift_jis", with_cell("\x81\x20"), refusal("Shift_JIS", 5)},
      // Decoded whole before the records are cut: a lone surrogate.
      {"utf-16le", utf16le(before_cell) + std::string("\x00\xD8", 2) + utf16le("\"\r\n"), refusal("UTF-16LE", 5)},
  };
  // The plan is the same throughout, so the results differ by label and bytes alone; an absent
  // label reads as UTF-8.
  for (const Case& c : cases) {
    DocumentArgs args;
    args.encoding = c.label;
    auto options = judge_options(kDiffFiles, args);
    ASSERT_TRUE(options);
    auto parsed = parse_given_document(kDiffFiles, *options, InputBytes::viewed(c.bytes), "a");
    if (!c.refused) {
      EXPECT_TRUE(parsed) << c.bytes;
      continue;
    }
    ASSERT_FALSE(parsed) << c.bytes;
    EXPECT_EQ(parsed.error(), (CallFailure{FailureKind::NotAgs4, *c.refused + tail})) << c.bytes;
  }
}

TEST(LoadDocument, AParseRefusalIsTheValidators) {
  DocumentArgs args;
  args.data = InputBytes::held(kNotAgs4);
  auto loaded = load_document(kParseArrow, args);
  // Loading succeeds on bytes that are no AGS4 document; the refusal comes from the parse, and
  // without the "in input 0" a given document's carries.
  ASSERT_TRUE(loaded);
  auto parsed = parse_loaded_document(std::move(loaded->document));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), (CallFailure{FailureKind::NotAgs4, "not a parseable AGS4 file: no GROUP rows found"}));
}

TEST(LoadDocument, OnlyACallGivenItsDocumentsAsBytesParsesThemSo) {
  Options options;
  options.encoding = &text::utf8_encoding();
  // Walks the list of plans, so a plan added to it is tested here too. Parsing a document in a
  // call that takes none as bytes is a programming error and throws, where bad input would return
  // a CallFailure.
  for (const Plan* plan : kPlans) {
    auto parse = [&] { return parse_given_document(*plan, options, InputBytes::viewed(kDocument), "a"); };
    if (plan->checks.contains(Check::GivenDocuments))
      EXPECT_TRUE(parse()) << plan->call;
    else
      EXPECT_THROW((void)parse(), qdl::Fault) << plan->call;
  }
}

TEST(LoadDocument, TheValidatorsOptionsAreTheLoadedOnes) {
  DocumentArgs args;
  args.dict_version = "4.0.4";
  args.encoding = "cp1252";
  args.dict_bytes = InputBytes::viewed(R"({"groups": {"ZZZZ": {"headings": [["ZZZZ_A", "KEY", "X"]]}}})");
  args.text = InputBytes::viewed(kDocument);
  auto loaded = load_document(kFixFile, args);
  ASSERT_TRUE(loaded) << loaded.error().error;
  // A str that the plan decodes as UTF-8 is validated as decoded, whatever the option.
  const validate::ValidateOptions validation = validate_options(loaded->options, loaded->document.decoding);
  EXPECT_EQ(validation.dict_version, dict::DictVersion::V4_0_4);
  EXPECT_EQ(validation.encoding->name, "UTF-8");
  ASSERT_TRUE(loaded->options.custom_dict);
  // Compares addresses: the validator's options point at the dictionary inside `loaded`, so
  // `loaded` has to outlive them.
  EXPECT_EQ(validation.custom_dict, &*loaded->options.custom_dict);
  EXPECT_FALSE(validation.include_warnings || validation.include_fyi || validation.check_files);
  // The same options with the other encoding passed in give windows-1252, which shows that the
  // argument decides.
  EXPECT_EQ(validate_options(loaded->options, loaded->options.encoding).encoding->name, "windows-1252");
}

}  // namespace
}  // namespace qdl::load
