// WHATWG label resolution and record decoding.
#include "text/encoding.hpp"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <mutex>
#include <span>

#include "common/enum_table.hpp"
#include "unicode/unicode.hpp"

namespace qdl::text {
namespace {

// Rows stand in the order of EncodingId, because enc() and table_read_from_iconv() use the id as
// an index. The third column is the converter name handed to iconv_open; nullptr marks an encoding
// decoded without iconv, so such a row must not reach read_table_from_iconv or decode_iconv. The
// two UTF-16 rows carry a name, but Decoder::decode sends them to append_utf16 instead.
constexpr Encoding kEncodings[] = {
    {EncodingId::Utf8, "UTF-8", nullptr},
    {EncodingId::Windows1252, "windows-1252", nullptr},
    {EncodingId::Iso8859_15, "ISO-8859-15", nullptr},
    {EncodingId::Ibm866, "IBM866", "IBM866"},
    {EncodingId::Iso8859_2, "ISO-8859-2", "ISO-8859-2"},
    {EncodingId::Iso8859_3, "ISO-8859-3", "ISO-8859-3"},
    {EncodingId::Iso8859_4, "ISO-8859-4", "ISO-8859-4"},
    {EncodingId::Iso8859_5, "ISO-8859-5", "ISO-8859-5"},
    {EncodingId::Iso8859_6, "ISO-8859-6", "ISO-8859-6"},
    {EncodingId::Iso8859_7, "ISO-8859-7", "ISO-8859-7"},
    {EncodingId::Iso8859_8, "ISO-8859-8", "ISO-8859-8"},
    {EncodingId::Iso8859_8I, "ISO-8859-8-I", "ISO-8859-8"},
    {EncodingId::Iso8859_10, "ISO-8859-10", "ISO-8859-10"},
    {EncodingId::Iso8859_13, "ISO-8859-13", "ISO-8859-13"},
    {EncodingId::Iso8859_14, "ISO-8859-14", "ISO-8859-14"},
    {EncodingId::Iso8859_16, "ISO-8859-16", "ISO-8859-16"},
    {EncodingId::Koi8R, "KOI8-R", "KOI8-R"},
    {EncodingId::Koi8U, "KOI8-U", "KOI8-U"},
    {EncodingId::Macintosh, "macintosh", "MACINTOSH"},
    {EncodingId::Windows874, "windows-874", "WINDOWS-874"},
    {EncodingId::Windows1250, "windows-1250", "CP1250"},
    {EncodingId::Windows1251, "windows-1251", "CP1251"},
    {EncodingId::Windows1253, "windows-1253", "CP1253"},
    {EncodingId::Windows1254, "windows-1254", "CP1254"},
    {EncodingId::Windows1255, "windows-1255", "CP1255"},
    {EncodingId::Windows1256, "windows-1256", "CP1256"},
    {EncodingId::Windows1257, "windows-1257", "CP1257"},
    {EncodingId::Windows1258, "windows-1258", "CP1258"},
    {EncodingId::XMacCyrillic, "x-mac-cyrillic", "MAC-CYRILLIC"},
    {EncodingId::Gbk, "GBK", "GBK"},
    {EncodingId::Gb18030, "gb18030", "GB18030"},
    {EncodingId::Big5, "Big5", "BIG5-HKSCS"},
    // WHATWG reads JIS X 0208 through one index for EUC-JP and Shift_JIS, with
    // Microsoft's mappings (a wave dash is U+FF5E): glibc's -MS converter.
    {EncodingId::EucJp, "EUC-JP", "EUC-JP-MS"},
    {EncodingId::Iso2022Jp, "ISO-2022-JP", "ISO-2022-JP"},
    {EncodingId::ShiftJis, "Shift_JIS", "WINDOWS-31J"},
    {EncodingId::EucKr, "EUC-KR", "CP949"},
    {EncodingId::Replacement, "replacement", nullptr},
    {EncodingId::Utf16Be, "UTF-16BE", "UTF-16BE"},
    {EncodingId::Utf16Le, "UTF-16LE", "UTF-16LE"},
    {EncodingId::XUserDefined, "x-user-defined", nullptr},
};

// Checked at compile time because enc() neither searches nor checks: a row inserted out of place
// would hand out the wrong encoding under a valid id.
static_assert(rows_match_enum(kEncodings, &Encoding::id));

// The reference is to static storage, so pointers taken from it, as find_label and
// encoding_for_mark do, stay good for the whole run.
const Encoding& enc(EncodingId id) { return kEncodings[static_cast<std::size_t>(id)]; }

// One accepted spelling of an encoding's name. Spellings are stored in lower case, since
// resolve_encoding lowers the caller's label and then compares exactly; an entry with a capital
// letter would never match.
struct Label {
  std::string_view label;
  EncodingId id;
};

// Labels this system fixes before the WHATWG table is consulted.
constexpr Label kFixedLabels[] = {
    {"utf8", EncodingId::Utf8},           {"utf-8", EncodingId::Utf8},
    {"cp1252", EncodingId::Windows1252},  {"latin1", EncodingId::Windows1252},
    {"latin-1", EncodingId::Windows1252}, {"iso-8859-1", EncodingId::Windows1252},
    {"windows-1252", EncodingId::Windows1252},
    {"latin9", EncodingId::Iso8859_15},   {"latin-9", EncodingId::Iso8859_15},
};

// The WHATWG Encoding Standard's label table.
constexpr Label kWhatwgLabels[] = {
    {"unicode-1-1-utf-8", EncodingId::Utf8}, {"unicode11utf8", EncodingId::Utf8},
    {"unicode20utf8", EncodingId::Utf8}, {"utf-8", EncodingId::Utf8}, {"utf8", EncodingId::Utf8},
    {"x-unicode20utf8", EncodingId::Utf8},
    {"866", EncodingId::Ibm866}, {"cp866", EncodingId::Ibm866}, {"csibm866", EncodingId::Ibm866},
    {"ibm866", EncodingId::Ibm866},
    {"csisolatin2", EncodingId::Iso8859_2}, {"iso-8859-2", EncodingId::Iso8859_2},
    {"iso-ir-101", EncodingId::Iso8859_2}, {"iso8859-2", EncodingId::Iso8859_2},
    {"iso88592", EncodingId::Iso8859_2}, {"iso_8859-2", EncodingId::Iso8859_2},
    {"iso_8859-2:1987", EncodingId::Iso8859_2}, {"l2", EncodingId::Iso8859_2}, {"latin2", EncodingId::Iso8859_2},
    {"csisolatin3", EncodingId::Iso8859_3}, {"iso-8859-3", EncodingId::Iso8859_3},
    {"iso-ir-109", EncodingId::Iso8859_3}, {"iso8859-3", EncodingId::Iso8859_3},
    {"iso88593", EncodingId::Iso8859_3}, {"iso_8859-3", EncodingId::Iso8859_3},
    {"iso_8859-3:1988", EncodingId::Iso8859_3}, {"l3", EncodingId::Iso8859_3}, {"latin3", EncodingId::Iso8859_3},
    {"csisolatin4", EncodingId::Iso8859_4}, {"iso-8859-4", EncodingId::Iso8859_4},
    {"iso-ir-110", EncodingId::Iso8859_4}, {"iso8859-4", EncodingId::Iso8859_4},
    {"iso88594", EncodingId::Iso8859_4}, {"iso_8859-4", EncodingId::Iso8859_4},
    {"iso_8859-4:1988", EncodingId::Iso8859_4}, {"l4", EncodingId::Iso8859_4}, {"latin4", EncodingId::Iso8859_4},
    {"csisolatincyrillic", EncodingId::Iso8859_5}, {"cyrillic", EncodingId::Iso8859_5},
    {"iso-8859-5", EncodingId::Iso8859_5}, {"iso-ir-144", EncodingId::Iso8859_5},
    {"iso8859-5", EncodingId::Iso8859_5}, {"iso88595", EncodingId::Iso8859_5},
    {"iso_8859-5", EncodingId::Iso8859_5}, {"iso_8859-5:1988", EncodingId::Iso8859_5},
    {"arabic", EncodingId::Iso8859_6}, {"asmo-708", EncodingId::Iso8859_6}, {"csiso88596e", EncodingId::Iso8859_6},
    {"csiso88596i", EncodingId::Iso8859_6}, {"csisolatinarabic", EncodingId::Iso8859_6},
    {"ecma-114", EncodingId::Iso8859_6}, {"iso-8859-6", EncodingId::Iso8859_6},
    {"iso-8859-6-e", EncodingId::Iso8859_6}, {"iso-8859-6-i", EncodingId::Iso8859_6},
    {"iso-ir-127", EncodingId::Iso8859_6}, {"iso8859-6", EncodingId::Iso8859_6},
    {"iso88596", EncodingId::Iso8859_6}, {"iso_8859-6", EncodingId::Iso8859_6},
    {"iso_8859-6:1987", EncodingId::Iso8859_6},
    {"csisolatingreek", EncodingId::Iso8859_7}, {"ecma-118", EncodingId::Iso8859_7},
    {"elot_928", EncodingId::Iso8859_7}, {"greek", EncodingId::Iso8859_7}, {"greek8", EncodingId::Iso8859_7},
    {"iso-8859-7", EncodingId::Iso8859_7}, {"iso-ir-126", EncodingId::Iso8859_7},
    {"iso8859-7", EncodingId::Iso8859_7}, {"iso88597", EncodingId::Iso8859_7},
    {"iso_8859-7", EncodingId::Iso8859_7}, {"iso_8859-7:1987", EncodingId::Iso8859_7},
    {"sun_eu_greek", EncodingId::Iso8859_7},
    {"csiso88598e", EncodingId::Iso8859_8}, {"csisolatinhebrew", EncodingId::Iso8859_8},
    {"hebrew", EncodingId::Iso8859_8}, {"iso-8859-8", EncodingId::Iso8859_8},
    {"iso-8859-8-e", EncodingId::Iso8859_8}, {"iso-ir-138", EncodingId::Iso8859_8},
    {"iso8859-8", EncodingId::Iso8859_8}, {"iso88598", EncodingId::Iso8859_8},
    {"iso_8859-8", EncodingId::Iso8859_8}, {"iso_8859-8:1988", EncodingId::Iso8859_8},
    {"visual", EncodingId::Iso8859_8},
    {"csiso88598i", EncodingId::Iso8859_8I}, {"iso-8859-8-i", EncodingId::Iso8859_8I},
    {"logical", EncodingId::Iso8859_8I},
    {"csisolatin6", EncodingId::Iso8859_10}, {"iso-8859-10", EncodingId::Iso8859_10},
    {"iso-ir-157", EncodingId::Iso8859_10}, {"iso8859-10", EncodingId::Iso8859_10},
    {"iso885910", EncodingId::Iso8859_10}, {"l6", EncodingId::Iso8859_10}, {"latin6", EncodingId::Iso8859_10},
    {"iso-8859-13", EncodingId::Iso8859_13}, {"iso8859-13", EncodingId::Iso8859_13},
    {"iso885913", EncodingId::Iso8859_13},
    {"iso-8859-14", EncodingId::Iso8859_14}, {"iso8859-14", EncodingId::Iso8859_14},
    {"iso885914", EncodingId::Iso8859_14},
    {"csisolatin9", EncodingId::Iso8859_15}, {"iso-8859-15", EncodingId::Iso8859_15},
    {"iso8859-15", EncodingId::Iso8859_15}, {"iso885915", EncodingId::Iso8859_15},
    {"iso_8859-15", EncodingId::Iso8859_15}, {"l9", EncodingId::Iso8859_15},
    {"iso-8859-16", EncodingId::Iso8859_16},
    {"cskoi8r", EncodingId::Koi8R}, {"koi", EncodingId::Koi8R}, {"koi8", EncodingId::Koi8R},
    {"koi8-r", EncodingId::Koi8R}, {"koi8_r", EncodingId::Koi8R},
    {"koi8-ru", EncodingId::Koi8U}, {"koi8-u", EncodingId::Koi8U},
    {"csmacintosh", EncodingId::Macintosh}, {"mac", EncodingId::Macintosh},
    {"macintosh", EncodingId::Macintosh}, {"x-mac-roman", EncodingId::Macintosh},
    {"dos-874", EncodingId::Windows874}, {"iso-8859-11", EncodingId::Windows874},
    {"iso8859-11", EncodingId::Windows874}, {"iso885911", EncodingId::Windows874},
    {"tis-620", EncodingId::Windows874}, {"windows-874", EncodingId::Windows874},
    {"cp1250", EncodingId::Windows1250}, {"windows-1250", EncodingId::Windows1250},
    {"x-cp1250", EncodingId::Windows1250},
    {"cp1251", EncodingId::Windows1251}, {"windows-1251", EncodingId::Windows1251},
    {"x-cp1251", EncodingId::Windows1251},
    {"ansi_x3.4-1968", EncodingId::Windows1252}, {"ascii", EncodingId::Windows1252},
    {"cp1252", EncodingId::Windows1252}, {"cp819", EncodingId::Windows1252},
    {"csisolatin1", EncodingId::Windows1252}, {"ibm819", EncodingId::Windows1252},
    {"iso-8859-1", EncodingId::Windows1252}, {"iso-ir-100", EncodingId::Windows1252},
    {"iso8859-1", EncodingId::Windows1252}, {"iso88591", EncodingId::Windows1252},
    {"iso_8859-1", EncodingId::Windows1252}, {"iso_8859-1:1987", EncodingId::Windows1252},
    {"l1", EncodingId::Windows1252}, {"latin1", EncodingId::Windows1252},
    {"us-ascii", EncodingId::Windows1252}, {"windows-1252", EncodingId::Windows1252},
    {"x-cp1252", EncodingId::Windows1252},
    {"cp1253", EncodingId::Windows1253}, {"windows-1253", EncodingId::Windows1253},
    {"x-cp1253", EncodingId::Windows1253},
    {"cp1254", EncodingId::Windows1254}, {"csisolatin5", EncodingId::Windows1254},
    {"iso-8859-9", EncodingId::Windows1254}, {"iso-ir-148", EncodingId::Windows1254},
    {"iso8859-9", EncodingId::Windows1254}, {"iso88599", EncodingId::Windows1254},
    {"iso_8859-9", EncodingId::Windows1254}, {"iso_8859-9:1989", EncodingId::Windows1254},
    {"l5", EncodingId::Windows1254}, {"latin5", EncodingId::Windows1254},
    {"windows-1254", EncodingId::Windows1254}, {"x-cp1254", EncodingId::Windows1254},
    {"cp1255", EncodingId::Windows1255}, {"windows-1255", EncodingId::Windows1255},
    {"x-cp1255", EncodingId::Windows1255},
    {"cp1256", EncodingId::Windows1256}, {"windows-1256", EncodingId::Windows1256},
    {"x-cp1256", EncodingId::Windows1256},
    {"cp1257", EncodingId::Windows1257}, {"windows-1257", EncodingId::Windows1257},
    {"x-cp1257", EncodingId::Windows1257},
    {"cp1258", EncodingId::Windows1258}, {"windows-1258", EncodingId::Windows1258},
    {"x-cp1258", EncodingId::Windows1258},
    {"x-mac-cyrillic", EncodingId::XMacCyrillic}, {"x-mac-ukrainian", EncodingId::XMacCyrillic},
    {"chinese", EncodingId::Gbk}, {"csgb2312", EncodingId::Gbk}, {"csiso58gb231280", EncodingId::Gbk},
    {"gb2312", EncodingId::Gbk}, {"gb_2312", EncodingId::Gbk}, {"gb_2312-80", EncodingId::Gbk},
    {"gbk", EncodingId::Gbk}, {"iso-ir-58", EncodingId::Gbk}, {"x-gbk", EncodingId::Gbk},
    {"gb18030", EncodingId::Gb18030},
    {"big5", EncodingId::Big5}, {"big5-hkscs", EncodingId::Big5}, {"cn-big5", EncodingId::Big5},
    {"csbig5", EncodingId::Big5}, {"x-x-big5", EncodingId::Big5},
    {"cseucpkdfmtjapanese", EncodingId::EucJp}, {"euc-jp", EncodingId::EucJp}, {"x-euc-jp", EncodingId::EucJp},
    {"csiso2022jp", EncodingId::Iso2022Jp}, {"iso-2022-jp", EncodingId::Iso2022Jp},
    {"csshiftjis", EncodingId::ShiftJis}, {"ms932", EncodingId::ShiftJis}, {"ms_kanji", EncodingId::ShiftJis},
    {"shift-jis", EncodingId::ShiftJis}, {"shift_jis", EncodingId::ShiftJis}, {"sjis", EncodingId::ShiftJis},
    {"windows-31j", EncodingId::ShiftJis}, {"x-sjis", EncodingId::ShiftJis},
    {"cseuckr", EncodingId::EucKr}, {"csksc56011987", EncodingId::EucKr}, {"euc-kr", EncodingId::EucKr},
    {"iso-ir-149", EncodingId::EucKr}, {"korean", EncodingId::EucKr}, {"ks_c_5601-1987", EncodingId::EucKr},
    {"ks_c_5601-1989", EncodingId::EucKr}, {"ksc5601", EncodingId::EucKr}, {"ksc_5601", EncodingId::EucKr},
    {"windows-949", EncodingId::EucKr},
    {"csiso2022kr", EncodingId::Replacement}, {"hz-gb-2312", EncodingId::Replacement},
    {"iso-2022-cn", EncodingId::Replacement}, {"iso-2022-cn-ext", EncodingId::Replacement},
    {"iso-2022-kr", EncodingId::Replacement}, {"replacement", EncodingId::Replacement},
    {"unicodefffe", EncodingId::Utf16Be}, {"utf-16be", EncodingId::Utf16Be},
    {"csunicode", EncodingId::Utf16Le}, {"iso-10646-ucs-2", EncodingId::Utf16Le}, {"ucs-2", EncodingId::Utf16Le},
    {"unicode", EncodingId::Utf16Le}, {"unicodefeff", EncodingId::Utf16Le}, {"utf-16", EncodingId::Utf16Le},
    {"utf-16le", EncodingId::Utf16Le},
    {"x-user-defined", EncodingId::XUserDefined},
};

// 0x80..0xFF of windows-1252 as WHATWG defines it (0x81, 0x8D, 0x8F, 0x90 and
// 0x9D map to the C1 controls of the same value).
constexpr char32_t kWindows1252High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,
    0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
    0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

// ISO-8859-15: Latin-1 with eight code points replaced.
constexpr std::array<char32_t, 128> make_iso8859_15() {
  // The table is indexed by byte minus 0x80. It starts as Latin-1, where byte and code point are
  // equal, and the eight exceptions are then written over it: byte 0xA4 is index 0x24 and changes
  // from U+00A4 to U+20AC, the euro sign.
  std::array<char32_t, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = char32_t(0x80 + i);
  t[0xA4 - 0x80] = 0x20AC;
  t[0xA6 - 0x80] = 0x0160;
  t[0xA8 - 0x80] = 0x0161;
  t[0xB4 - 0x80] = 0x017D;
  t[0xB8 - 0x80] = 0x017E;
  t[0xBC - 0x80] = 0x0152;
  t[0xBD - 0x80] = 0x0153;
  t[0xBE - 0x80] = 0x0178;
  return t;
}
constexpr std::array<char32_t, 128> kIso8859_15High = make_iso8859_15();

// Maps the upper half onto a run of private-use code points: byte 0x80 becomes U+F780 and byte
// 0xFF becomes U+F7FF. No entry is left unmapped, so this encoding has no malformed input.
constexpr std::array<char32_t, 128> make_user_defined() {
  std::array<char32_t, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = char32_t(0xF780 + i);
  return t;
}
constexpr std::array<char32_t, 128> kUserDefinedHigh = make_user_defined();

// The other single-byte encodings are read from iconv once per process, a
// byte at a time: whole records through iconv would let its windows-1255 and
// windows-1258 converters join a letter and the accent after it into one
// character, which the WHATWG decoder never does. Where glibc's tables differ
// from the WHATWG indexes they are mended below.
constexpr char32_t kUnmapped = 0xFFFFFFFF;  // a byte the encoding leaves undefined

// A range test on the enum's order: the ids from Ibm866 to XMacCyrillic must stay contiguous, and
// each row between them needs an iconv name and one byte per character. An id added inside this
// range is treated as single-byte by is_single_byte and single_byte_table without further change.
constexpr bool is_table_read_from_iconv(EncodingId id) {
  return id >= EncodingId::Ibm866 && id <= EncodingId::XMacCyrillic;
}

// WHATWG's Windows code pages give each byte of 0x80..0x9F they leave
// undefined the C1 control of the same value, as windows-1252 does.
constexpr bool is_windows_code_page(EncodingId id) {
  // Also depends on enum order. Windows1252 lies outside the range, near the start of the enum,
  // and has its own complete table, so it needs no filling of gaps.
  return id == EncodingId::Windows874 || (id >= EncodingId::Windows1250 && id <= EncodingId::Windows1258);
}

// One correction to a table read from iconv. The byte must be 0x80 or above, since the table is
// indexed by byte minus 0x80.
struct IndexMend {
  EncodingId id;
  unsigned char byte;
  char32_t code_point;
};
// These win over whatever iconv answered, because read_table_from_iconv applies them last. They
// also hold when the converter could not be opened.
constexpr IndexMend kIndexMends[] = {
    {EncodingId::Koi8U, 0xAE, 0x045E},        // KOI8-U as WHATWG defines it carries the Belarusian short u
    {EncodingId::Koi8U, 0xBE, 0x040E},
    {EncodingId::Macintosh, 0xC6, 0x2206},    // Apple's current table: INCREMENT, not GREEK DELTA
    {EncodingId::Macintosh, 0xF0, 0xF8FF},    // and the Apple logo's private code point
    {EncodingId::Windows1255, 0xCA, 0x05BA},  // HEBREW POINT HOLAM HASER FOR VAV
    {EncodingId::XMacCyrillic, 0xFF, 0x20AC}, // the euro sign, not the currency sign
};

using HighTable = std::array<char32_t, 128>;

// Builds the upper half of a single-byte encoding by converting each byte from 0x80 to 0xFF on its
// own, then fills the gaps of the Windows code pages, then applies the mends. If iconv has no such
// converter, only the last two steps supply entries; the other bytes stay kUnmapped and decode as
// malformed, while ASCII text still reads normally.
HighTable read_table_from_iconv(const Encoding& encoding) {
  HighTable table;
  table.fill(kUnmapped);
  iconv_t cd = ::iconv_open("UTF-8", encoding.iconv_name);
  // iconv_open reports failure with the value -1 cast to iconv_t, not with a null pointer.
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    for (int b = 0x80; b <= 0xFF; ++b) {
      char in_byte = static_cast<char>(b);
      char out_bytes[16];
      char* in = &in_byte;
      char* out = out_bytes;
      // iconv moves the pointers and lowers the counts it is given, so all four are set afresh for
      // each byte. The reset that follows drops any state the previous byte left, including after
      // a failed conversion.
      std::size_t in_left = 1, out_left = sizeof out_bytes;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
      // A byte the converter rejects keeps the kUnmapped put there by the fill above.
      if (::iconv(cd, &in, &in_left, &out, &out_left) == std::size_t(-1)) continue;
      ::iconv(cd, nullptr, nullptr, &out, &out_left);  // a letter held back for an accent that may follow
      // The distance from the buffer's start to out covers the output of both calls, the
      // conversion and the flush, whichever of them produced the character.
      const std::string_view utf8(out_bytes, std::size_t(out - out_bytes));
      if (utf8.empty()) continue;
      const unicode::Decoded one = unicode::decode_at(utf8, 0);
      // The entry is taken only when one valid character accounts for the whole output. A byte
      // that gave several characters could not be held in one table slot and stays unmapped.
      if (one.valid && one.len == utf8.size()) table[std::size_t(b - 0x80)] = one.cp;
    }
    ::iconv_close(cd);
  }
  // Only gaps are filled: index 0x01 stands for byte 0x81 and becomes U+0081 if iconv gave it
  // nothing, while a byte that iconv mapped keeps its character. The bound 0x20 stops at 0x9F, so
  // undefined bytes from 0xA0 up remain malformed.
  if (is_windows_code_page(encoding.id)) {
    for (std::size_t i = 0; i < 0x20; ++i)
      if (table[i] == kUnmapped) table[i] = char32_t(0x80 + i);
  }
  // Runs after the gap filling so that a mend has the final say. For KOI8-U, byte 0xAE lands in
  // index 0x2E.
  for (const IndexMend& m : kIndexMends)
    if (m.id == encoding.id) table[std::size_t(m.byte - 0x80)] = m.code_point;
  return table;
}

// Returns the cached table of an encoding, reading it from iconv on the first request. The pointer
// refers to static storage and the table does not change once read, so decoders may share it. Call
// it only for ids that is_table_read_from_iconv accepts, since the others may have no converter
// name.
const char32_t* table_read_from_iconv(const Encoding& encoding) {
  constexpr std::size_t kCount = std::size(kEncodings);
  static std::array<HighTable, kCount> tables;
  // There is one flag per encoding, so reading one table does not hold up a thread that wants
  // another. Threads asking for the same table wait until the first has filled it.
  static std::once_flag read_once[kCount];
  const auto at = static_cast<std::size_t>(encoding.id);
  std::call_once(read_once[at], [&] { tables[at] = read_table_from_iconv(encoding); });
  return tables[at].data();
}

// UTF-16 in the given byte order, as the WHATWG decoder reads it: a lone
// surrogate, or an odd byte or a lead surrogate at the end, becomes one U+FFFD
// and decoding goes on at the next code unit.
bool append_utf16(std::string& out, std::string_view bytes, bool big_endian) {
  // Set by the replace helper and returned at the end, so true means that at least one U+FFFD was
  // written for bytes that do not decode. A U+FFFD properly encoded in the input does not set it.
  bool malformed = false;
  auto replace = [&] {
    unicode::append_utf8(out, unicode::kReplacementChar);
    malformed = true;
  };
  // Holds a lead surrogate waiting for its trail. Zero can mean none, because a lead is at least
  // 0xD800.
  char32_t lead = 0;
  std::size_t i = 0;
  // The condition asks for two bytes, so an odd last byte is left with i pointing at it, to be
  // caught after the loop.
  for (; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    const char32_t unit = big_endian ? char32_t(b0 << 8 | b1) : char32_t(b1 << 8 | b0);
    const bool is_lead = unit >= 0xD800 && unit <= 0xDBFF, is_trail = unit >= 0xDC00 && unit <= 0xDFFF;
    if (lead != 0) {
      const char32_t pending = lead;
      lead = 0;
      // A pair is joined here. For the units 0xD83D and 0xDE00 the sum is 0x10000 + (0x3D << 10) +
      // 0x200, which is U+1F600.
      if (is_trail) {
        unicode::append_utf8(out, 0x10000 + ((pending - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The waiting lead had no trail, so it alone is replaced. The current unit is not used up: a
      // letter is written after the U+FFFD, and a second lead starts waiting in its turn.
      replace();  // the unit is read afresh below
    }
    if (is_lead) lead = unit;
    else if (is_trail) replace();
    else unicode::append_utf8(out, unit);
  }
  // One replacement covers the end of the input, even when a lead is waiting and an odd byte
  // follows it: big-endian D8 3D 41 gives a single U+FFFD. Empty input satisfies neither
  // condition.
  if (lead != 0 || i < bytes.size()) replace();
  return malformed;
}

// Exact comparison in table order, first match wins. Null tells resolve_encoding to try the next
// table or to report an unknown label.
const Encoding* find_label(std::span<const Label> table, std::string_view label) {
  for (const Label& l : table)
    if (l.label == label) return &enc(l.id);
  return nullptr;
}

}  // namespace

const Encoding& utf8_encoding() { return enc(EncodingId::Utf8); }

// Resolves a label to an encoding, with surrounding whitespace and ASCII case ignored. A missing
// or blank label means UTF-8, while an unknown one gives null, which the caller must handle. The
// fixed table also accepts spellings absent from the WHATWG table, such as latin-1 and latin9.
const Encoding* resolve_encoding(std::optional<std::string_view> label) {
  if (!label) return &utf8_encoding();
  std::string_view trimmed = unicode::trim(*label);
  if (trimmed.empty()) return &utf8_encoding();
  std::string lower(trimmed);
  // Only A to Z are lowered, by adding 32 (65 becomes 97), so the result does not depend on the
  // process locale and bytes above 0x7F are left alone.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  if (const Encoding* e = find_label(kFixedLabels, lower)) return e;
  return find_label(kWhatwgLabels, lower);
}

// Chooses the encoding to read with from the label and the first bytes. A UTF-16 mark overrides
// any label and reports its two bytes. A UTF-8 mark overrides only a UTF-16 label: under
// windows-1252, input starting EF BB BF is still read as windows-1252. When the label stands, the
// result points at the caller's own object, which must outlive it.
MarkedEncoding encoding_for_mark(const Encoding& label, std::string_view input) {
  if (input.starts_with("\xFF\xFE")) return {&enc(EncodingId::Utf16Le), 2};
  if (input.starts_with("\xFE\xFF")) return {&enc(EncodingId::Utf16Be), 2};
  const bool utf16 = label.id == EncodingId::Utf16Le || label.id == EncodingId::Utf16Be;
  if (utf16 && input.starts_with("\xEF\xBB\xBF")) return {&utf8_encoding()};
  return {&label};
}

// Keeps a pointer to the encoding, not a copy, so the Encoding must live as long as the decoder.
// No converter is opened here; decode_iconv does that when it first needs one.
Decoder::Decoder(const Encoding& encoding) : encoding_(&encoding) {}

// The converter is owned by the decoder and exists only if decode_iconv managed to open one.
Decoder::~Decoder() {
  if (iconv_) ::iconv_close(static_cast<iconv_t>(iconv_));
}

// Must accept the same ids as single_byte_table gives a table for. document_byte_limit depends on
// it too: an encoding counted here is allowed one byte of input per byte of text instead of two.
bool is_single_byte(const Encoding& encoding) {
  const EncodingId id = encoding.id;
  return id == EncodingId::Windows1252 || id == EncodingId::Iso8859_15 || id == EncodingId::XUserDefined ||
         is_table_read_from_iconv(id);
}

// The code points of bytes 0x80..0xFF of a single-byte encoding decoded
// from a table; none for the other encodings.
const char32_t* single_byte_table(const Encoding& encoding) {
  // The default case may read a table through iconv on first use, so the first call for such an
  // encoding costs far more than later ones.
  switch (encoding.id) {
    case EncodingId::Windows1252: return kWindows1252High;
    case EncodingId::Iso8859_15: return kIso8859_15High.data();
    case EncodingId::XUserDefined: return kUserDefinedHigh.data();
    default: return is_table_read_from_iconv(encoding.id) ? table_read_from_iconv(encoding) : nullptr;
  }
}

// Decodes one record to UTF-8. The result views either the input itself, when that already is the
// decoded text (third value true), or scratch_ (third value false). A view of scratch_ is
// overwritten by a later decode on this object, so copy the text if it must last. The middle value
// tells whether bytes had to be replaced by U+FFFD.
Decoded Decoder::decode(std::string_view bytes) {
  if (const char32_t* high = single_byte_table(*encoding_)) return decode_single_byte(bytes, high);
  switch (encoding_->id) {
    case EncodingId::Utf8: {
      // Fast path: well-formed input is returned as it is.
      if (unicode::is_valid_utf8(bytes)) return {bytes, false, true};
      scratch_.clear();
      unicode::append_replacing_invalid(scratch_, bytes);
      return {scratch_, true, false};
    }
    case EncodingId::Utf16Be: case EncodingId::Utf16Le: {
      scratch_.clear();
      // A two-byte code unit takes at most three bytes of UTF-8, and a four-byte surrogate pair
      // takes four. This is only a reservation: an odd last byte, replaced by three bytes, can
      // still make the string grow.
      scratch_.reserve(bytes.size() * 3 / 2);
      const bool malformed = append_utf16(scratch_, bytes, encoding_->id == EncodingId::Utf16Be);
      return {scratch_, malformed, false};
    }
    case EncodingId::Replacement: {
      // The replacement encoding turns any non-empty input into one U+FFFD.
      if (bytes.empty()) return {bytes, false, true};
      scratch_ = "\xEF\xBF\xBD";
      return {scratch_, true, false};
    }
    // What remains are the multi-byte East Asian encodings, each of which has a converter name in
    // kEncodings.
    default: return decode_iconv(bytes);
  }
}

// The table must hold 128 entries, for bytes 0x80 to 0xFF. Pure ASCII needs no copy because every
// encoding that gets here leaves the bytes below 0x80 unchanged.
Decoded Decoder::decode_single_byte(std::string_view bytes, const char32_t* high) {
  if (unicode::is_ascii(bytes)) return {bytes, false, true};
  scratch_.clear();
  scratch_.reserve(bytes.size() * 2);
  bool malformed = false;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      scratch_.push_back(c);
      continue;
    }
    // In windows-1252, byte 0x80 reads index 0 and becomes U+20AC, three bytes of UTF-8. A
    // kUnmapped entry must be caught before append_utf8, as it is a marker and not a code point.
    const char32_t cp = high[b - 0x80];
    malformed |= cp == kUnmapped;
    unicode::append_utf8(scratch_, cp == kUnmapped ? unicode::kReplacementChar : cp);
  }
  return {scratch_, malformed, false};
}

Decoded Decoder::decode_iconv(std::string_view bytes) {
  // ISO-2022-JP is left out of the shortcut because it switches character sets with escape
  // sequences and writes its characters in 7-bit bytes: a record that looks like ASCII may hold
  // Japanese text.
  if (encoding_->id != EncodingId::Iso2022Jp && unicode::is_ascii(bytes)) return {bytes, false, true};
  // The converter is opened on the first record that needs it and kept for the later ones. A
  // failure is remembered too, so iconv_open is not tried again for each record.
  if (!iconv_ && !iconv_failed_) {
    iconv_t cd = ::iconv_open("UTF-8", encoding_->iconv_name);
    if (cd == reinterpret_cast<iconv_t>(-1)) iconv_failed_ = true;
    else iconv_ = cd;
  }
  scratch_.clear();
  if (!iconv_) {
    // The platform lacks this converter: every non-ASCII byte is malformed.
    bool malformed = false;
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) {
        scratch_.push_back(c);
      } else {
        scratch_ += "\xEF\xBF\xBD";
        malformed = true;
      }
    }
    return {scratch_, malformed, false};
  }
  auto cd = static_cast<iconv_t>(iconv_);
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // each record starts in the initial state
  bool malformed = false;
  // iconv takes a non-const pointer to the input although it only reads through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[4096];
  // Each turn converts as much as fits into buf. iconv advances in and lowers in_left, so the loop
  // resumes where the last call stopped.
  while (in_left > 0) {
    char* out = buf;
    std::size_t out_left = sizeof buf;
    std::size_t r = ::iconv(cd, &in, &in_left, &out, &out_left);
    // Appended before the result is examined, since the characters converted ahead of an error or
    // a full buffer are already in buf and their input has been consumed.
    scratch_.append(buf, std::size_t(out - buf));
    if (r != std::size_t(-1)) continue;
    // The buffer filled up before the input ended, so the next turn goes on with an empty one.
    // Nothing is malformed in this case.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (truncated at the end): replace one byte and go on,
    // except a Shift_JIS 0x80, which the WHATWG decoder passes through as U+0080.
    if (encoding_->id == EncodingId::ShiftJis && static_cast<unsigned char>(*in) == 0x80) {
      scratch_ += "\xC2\x80";
    } else {
      scratch_ += "\xEF\xBF\xBD";
      malformed = true;
    }
    // Only one byte is skipped, so the bytes after it are tried again as the start of a character,
    // and the loop moves forward on each error. The reset then puts the converter back in its
    // initial state.
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a stateful encoding's pending output.
  char* out = buf;
  std::size_t out_left = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &out, &out_left);
  scratch_.append(buf, std::size_t(out - buf));
  return {scratch_, malformed, false};
}

namespace {

// The top bit of each of eight bytes. A word that has none of them set holds eight ASCII
// characters, in either byte order.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

}  // namespace

// Turns single-byte text into UTF-8 inside its own buffer, in two passes: the first measures the
// result, the second writes it from the end backwards. It returns false, with the text untouched,
// when the encoding is not single-byte, a byte is unmapped or the spare capacity is too small; the
// caller must then decode another way.
bool decode_single_byte_in_place(const Encoding& encoding, std::string& text) {
  const char32_t* high = single_byte_table(encoding);
  if (!high) return false;
  const std::size_t size = text.size();
  // The decoded size: each byte of 128 or above, between runs of ASCII, grows
  // to its character's UTF-8.
  std::size_t grown = size;
  char scratch[4];
  // Steps from one non-ASCII byte to the next, which is what makes the subtraction of 0x80 below a
  // valid index. After the last byte the substring is empty and the loop ends.
  for (std::size_t i = unicode::ascii_prefix_length(text); i < size;
       i += 1 + unicode::ascii_prefix_length(std::string_view(text).substr(i + 1))) {
    const char32_t cp = high[static_cast<unsigned char>(text[i]) - 0x80];
    if (cp == kUnmapped) return false;
    // The byte itself is already counted in size, hence the minus one: 0xE9 in windows-1252 takes
    // two bytes and adds 1, 0x80 takes three and adds 2.
    grown += unicode::encode_utf8(cp, scratch) - 1;
  }
  // Checked before anything is written. A buffer reserved as ByteFacts::prepare does it, for 1600
  // bytes, has room for at least 1600 + 100 + 64 = 1764, so such a text may grow by 164 bytes
  // here.
  if (grown > text.capacity()) return false;
  text.resize(grown);  // within the capacity: the characters stay where they are
  // From the end, each byte to its place in the decoded text, which is never
  // left of it; once the two meet, what is left of them is ASCII in place.
  char* p = text.data();
  // Both are end positions: bytes before from are still unread, bytes from to onwards are
  // finished. Their gap is the growth still owed to unread non-ASCII bytes. Take windows-1252 a,
  // 0xE9, b, with from 3 and to 4: b moves to index 3, 0xE9 becomes C3 A9 at 1 and 2, and both
  // positions are then 1, with a already in place.
  std::size_t from = size, to = grown;
  while (to > from) {
    std::uint64_t word;
    // Moves eight ASCII bytes at a time. The test of from comes first so that the load never
    // begins before the start of the text.
    if (from >= 8 && (std::memcpy(&word, p + from - 8, 8), (word & kHighBits) == 0)) {
      from -= 8;
      to -= 8;
      std::memcpy(p + to, &word, 8);  // read before written: the ranges may overlap
      continue;
    }
    const auto b = static_cast<unsigned char>(p[--from]);
    if (b < 0x80) {
      p[--to] = char(b);
      continue;
    }
    char one[4];
    // No check for kUnmapped is needed, since the measuring pass has already returned on one. The
    // character is encoded aside because its length, and so its start, is known only afterwards.
    const std::size_t n = unicode::encode_utf8(high[b - 0x80], one);
    to -= n;
    std::memcpy(p + to, one, n);
  }
  return true;
}

// One-shot form for callers without a Decoder. The text is copied because it may lie in the
// scratch buffer of the local decoder, which is gone on return.
DecodedText decode(const Encoding& encoding, std::string_view bytes) {
  Decoder decoder(encoding);
  Decoded d = decoder.decode(bytes);
  return {std::string(d.text), d.malformed};
}

}  // namespace qdl::text
