/*
 * Checks how option text given by a host becomes typed settings. Edition, emit mode and the other
 * modes are parsed on their own, each with its own rules for blanks, case and the wording of a
 * refusal. The dictionary option then takes a path or bytes, a replace flag and a forced edition,
 * picks the source and base, and passes the content to the dictionary loader. Success and absence
 * are separate: an omitted option is a success that holds nothing.
 */
#include "dict/host_options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dict/modes.hpp"
#include "text/encoding.hpp"

using namespace qdl::dict;
namespace fs = std::filesystem;

namespace {

const qdl::text::Encoding& utf8() { return qdl::text::utf8_encoding(); }

// Returns the message of a refused dictionary option and checks its kind, so each caller also
// asserts BadDict. The early return keeps error() from being read on a success.
std::string option_error(std::optional<std::string_view> path, std::optional<std::string_view> bytes, bool replace,
                         std::optional<DictVersion> forced) {
  auto r = load_custom_dict_option(path, bytes, replace, forced, utf8());
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  EXPECT_EQ(r.error().kind, OptionError::Kind::BadDict);
  return r.error().message;
}

}  // namespace

TEST(HostOptions, EditionOption) {
  // The first dereference opens the success and the value inside is itself optional: no edition
  // stands for auto.
  EXPECT_EQ(*parse_edition_option(std::nullopt), std::nullopt);
  EXPECT_EQ(*parse_edition_option(""), std::nullopt);
  EXPECT_EQ(*parse_edition_option(" auto "), std::nullopt);
  // Trimming covers Unicode blanks, here the ideographic space U+3000.
  EXPECT_EQ(*parse_edition_option("\t4.1.1\u3000"), DictVersion::V4_1_1);
  // Unlike the mode names, editions and auto are matched with case, so AUTO is refused. The
  // message quotes the trimmed text with escapes: " 4.3 " is shown as "4.3" and a line break as
  // \n.
  for (auto [text, shown] : {std::pair{"AUTO", "\"AUTO\""}, {"4.1.1.0", "\"4.1.1.0\""}, {" 4.3 ", "\"4.3\""},
                             {"a\"\nb", "\"a\\\"\\nb\""}}) {
    auto r = parse_edition_option(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, OptionError::Kind::BadArgs);
    EXPECT_EQ(r.error().message, std::string("unknown edition ") + shown + "; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2");
  }
}

TEST(HostOptions, EmitModeAndModeTables) {
  // A missing or blank mode falls back to AutoFix instead of being refused.
  EXPECT_EQ(*parse_emit_mode(std::nullopt), EmitMode::AutoFix);
  EXPECT_EQ(*parse_emit_mode("  "), EmitMode::AutoFix);
  EXPECT_EQ(*parse_emit_mode(" Report "), EmitMode::Report);
  EXPECT_EQ(*parse_emit_mode("STRICT"), EmitMode::Strict);
  // This refusal shows the text after trimming and lower-casing, unlike those of the other options
  // below.
  auto bad = parse_emit_mode(" Fast ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "unknown mode \"fast\"; expected autofix|report|strict");

  EXPECT_EQ(*parse_code_case_mode("  Standard "), CodeCaseMode::Standard);
  // The text is shown as passed and without quotes, so the leading blank of " Loud" gives two
  // spaces in the message.
  EXPECT_EQ(parse_code_case_mode(" Loud").error(), "unknown on_code_case  Loud; expected one of keep, standard");
  EXPECT_EQ(parse_mode(kRowOrderModes, " KEY"), RowOrder::Key);
  EXPECT_EQ(parse_mode(kTypeClashModes, "promote"), TypeClashMode::Promote);
  // The whole word must match; prune as a prefix is not enough.
  EXPECT_FALSE(parse_mode(kDictRowsModes, "pruned"));
  EXPECT_EQ(joined_mode_names(kMissingTranModes, ", "), "reconcile, error");
  // A mode's own text, found in its enum's table.
  EXPECT_EQ(mode_name(TypeClashMode::Promote), "promote");
  EXPECT_EQ(mode_name(CodeCaseMode::Keep), "keep");
  EXPECT_EQ(mode_name(EmitMode::Strict), "strict");

  // The emit options: trimmed and case-folded; a refusal shows the text as
  // passed, untrimmed, in quoted form.
  EXPECT_EQ(*parse_dict_rows(" Prune "), DictRows::Prune);
  EXPECT_EQ(*parse_row_order("\tKey "), RowOrder::Key);
  EXPECT_EQ(parse_dict_rows("drop").error(), "unknown dict_rows \"drop\"; expected one of keep, prune");
  EXPECT_EQ(parse_row_order(" keys").error(), "unknown row_order \" keys\"; expected one of input, key");

  // The merge's two options likewise.
  EXPECT_EQ(*parse_type_clash_mode(" Promote "), TypeClashMode::Promote);
  EXPECT_EQ(*parse_type_clash_mode("WIDEN"), TypeClashMode::Widen);
  EXPECT_EQ(parse_type_clash_mode("promoted").error(),
            "unknown on_type_clash \"promoted\"; expected one of error, widen, promote");
  EXPECT_EQ(*parse_missing_tran_mode("\tError"), MissingTranMode::Error);
  EXPECT_EQ(parse_missing_tran_mode("keep\t\"it\"").error(),
            "unknown on_missing_tran \"keep\\t\\\"it\\\"\"; expected one of reconcile, error");
}

TEST(HostOptions, CustomDictionaryOption) {
  // Neither path nor bytes: none, whatever the replace flag says.
  auto none = load_custom_dict_option(std::nullopt, std::nullopt, true, DictVersion::V4_2, utf8());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const std::string good = R"({"groups": {"ZZZZ": {"headings": []}}})";
  EXPECT_EQ(option_error(std::nullopt, good, true, DictVersion::V4_1),
            "dict_replace cannot be combined with dict_version (a forced base contradicts a full replacement)");
  // The bytes are valid here, so the refusal shows that an unreadable path does not fall back to
  // them.
  EXPECT_EQ(option_error("/nonexistent/dir/d.json", good, false, std::nullopt),
            "cannot read --dict /nonexistent/dir/d.json: No such file or directory (os error 2)");
  EXPECT_EQ(option_error("/tmp", std::nullopt, false, std::nullopt),
            "cannot read --dict /tmp: Is a directory (os error 21)");
  // Larger than any text it could be parsed into (a sparse file: no disk used).
  const std::string huge = ::testing::TempDir() + "host_options_huge." + std::to_string(::getpid()) + ".json";
  { std::ofstream create(huge); }
  // resize_file needs an existing file, hence the empty one made just before. The new size is
  // 4294967296 bytes, one more than the limit.
  std::filesystem::resize_file(huge, 0x100000000ull);
  EXPECT_EQ(option_error(huge, std::nullopt, false, std::nullopt),
            "cannot read --dict " + huge + ": file too large: more than 4294967295 bytes");
  std::filesystem::remove(huge);
  EXPECT_EQ(option_error(std::nullopt, "{\"groups\": 1}", false, std::nullopt),
            "bad --dict custom-dict: malformed JSON dictionary at line 1 col 12: invalid type: integer `1`, "
            "expected a map at line 1 column 12");

  auto bytes = load_custom_dict_option(std::nullopt, good, true, std::nullopt, utf8());
  // Both levels must hold a value before the dictionary is reached: the load succeeded and a
  // dictionary was given.
  ASSERT_TRUE(bytes.has_value() && bytes->has_value());
  EXPECT_EQ((*bytes)->name, "custom-dict");
  EXPECT_FALSE((*bytes)->extends_standard);

  // A path wins over bytes and names the dictionary.
  fs::path dir = fs::temp_directory_path() / ("qdl-dict-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // loader opens the file.
    std::ofstream(dir / "site.json") << good;
  }
  // The bytes would be refused if they were read, so success proves that the path was used.
  auto from_file = load_custom_dict_option((dir / "site.json").string(), "garbage", false, DictVersion::V4_1, utf8());
  ASSERT_TRUE(from_file.has_value() && from_file->has_value());
  EXPECT_EQ((*from_file)->name, "site.json");
  EXPECT_EQ((*from_file)->base_edition, DictVersion::V4_1);
  EXPECT_EQ((*from_file)->base_resolution, Resolution::Forced);
  {
    std::ofstream(dir / "bad.ags") << "\"GROUP\",\"PROJ\"\r\n";
  }
  // A dictionary that was read but refused is named by its file name alone, while a path that
  // cannot be read is shown in full.
  EXPECT_EQ(option_error((dir / "bad.ags").string(), std::nullopt, false, std::nullopt),
            "bad --dict bad.ags: no readable DICT group (not an AGS4 dictionary)");
  fs::remove_all(dir);

  EXPECT_EQ(dictionary_display_name("a/b/c.json"), "c.json");
  EXPECT_EQ(dictionary_display_name("c.json"), "c.json");
  // A path that ends in .. has no file name, and a name that is not valid UTF-8 cannot be shown as
  // text; both get the default name.
  EXPECT_EQ(dictionary_display_name("a/.."), "custom-dict");
  EXPECT_EQ(dictionary_display_name("a/\xff.json"), "custom-dict");
}
