// The JSON dictionary format: reads a DictionaryFile from JSON text, in object
// or positional (array) form, with the reader's position on every failure.
#include "dict/custom.hpp"

namespace qdl::dict {
namespace {

using json::Kind;
using json::Member;
using json::ReadError;
using json::Value;

// These shape texts are what invalid_type receives as the expected form when a value is neither an
// array nor an object.
constexpr std::string_view kFileShape = "struct DictionaryFile";
constexpr std::string_view kGroupShape = "struct DictGroup";
constexpr std::string_view kHeadingShape = "struct DictHeading";

// Walks a parsed JSON value top down: file, groups, group, headings, heading. Each read method
// returns true on success, or false once fail() has stored the reason, and callers return at once
// on false, so the first failure is the one reported. It holds only a view of the JSON text, which
// must outlive it.
class FileReader {
 public:
  explicit FileReader(std::string_view text) : text_(text) {}

  // Holds a value whenever a read method has returned false; read_dictionary_file dereferences it
  // on that ground. Any new failure path must therefore go through fail().
  std::optional<ReadError> error;

  bool read_file(const Value& v, DictionaryFile& out) {
    if (v.is_array()) {
      const auto& items = v.items();
      // The positional form needs all three elements, whereas the object form may leave out
      // everything but "groups".
      if (items.size() != 3) return fail(json::invalid_length(text_, v, "struct DictionaryFile with 3 elements"));
      return read_string(items[0], out.format_version) && read_string_list(items[1], out.editions) &&
             read_groups(items[2], out.groups);
    }
    if (!v.is_object()) return fail(json::invalid_type(text_, v, kFileShape));
    // Indexed by field number, so a repeated known member is an error, while a repeated unknown
    // member is skipped each time.
    bool seen[3] = {};
    for (const Member& m : v.members()) {
      int field = m.key == "format_version" ? 0 : m.key == "editions" ? 1 : m.key == "groups" ? 2 : -1;
      if (field < 0) continue;  // unknown members are skipped with their values
      if (seen[field]) return fail(json::duplicate_field(text_, m));
      seen[field] = true;
      bool ok = field == 0 ? read_string(m.value, out.format_version)
                : field == 1 ? read_string_list(m.value, out.editions)
                             : read_groups(m.value, out.groups);
      if (!ok) return false;
    }
    // Index 2 is "groups", the one required member. An absent "format_version" or "editions"
    // leaves the value already in `out`.
    if (!seen[2]) return fail(json::missing_field(text_, v, "groups"));
    return true;
  }

 private:
  // Returns false so that callers can store the error and leave in a single return statement.
  bool fail(ReadError e) {
    error = std::move(e);
    return false;
  }

  bool read_string(const Value& v, std::string& out) {
    if (!v.is_string()) return fail(json::invalid_type(text_, v, "a string"));
    out = v.text();
    return true;
  }

  // Null and a missing value both end as an empty optional, but an empty string stays a present
  // value. effective_dictionary relies on that difference when it merges a group's parent and
  // description.
  bool read_optional_string(const Value& v, std::optional<std::string>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    // Read into a local first, so a value of the wrong type leaves `out` as it was.
    std::string s;
    if (!read_string(v, s)) return false;
    out = std::move(s);
    return true;
  }

  // Replaces the old contents of `out`. If an item is not a string, the items before it stay in
  // `out`, so the result is only usable when this returns true.
  bool read_string_list(const Value& v, std::vector<std::string>& out) {
    if (!v.is_array()) return fail(json::invalid_type(text_, v, "a sequence"));
    out.clear();
    for (const Value& item : v.items()) {
      std::string s;
      if (!read_string(item, s)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }

  bool read_groups(const Value& v, std::map<std::string, DictGroup, std::less<>>& out) {
    if (!v.is_object()) return fail(json::invalid_type(text_, v, "a map"));
    for (const Member& m : v.members()) {
      DictGroup g;
      // Each group is read in full before it is stored, so a malformed group fails the file even
      // if a later one repeats its code.
      if (!read_group(m.value, g)) return false;
      out.insert_or_assign(m.key, std::move(g));  // a repeated code: the later group wins
    }
    return true;
  }

  bool read_group(const Value& v, DictGroup& out) {
    if (v.is_array()) {
      const auto& items = v.items();
      // Parent and description may be null here but must still occupy their places, because the
      // headings are found by position.
      if (items.size() != 3) return fail(json::invalid_length(text_, v, "struct DictGroup with 3 elements"));
      return read_optional_string(items[0], out.parent) && read_optional_string(items[1], out.description) &&
             read_headings(items[2], out.headings);
    }
    if (!v.is_object()) return fail(json::invalid_type(text_, v, kGroupShape));
    bool seen[3] = {};
    for (const Member& m : v.members()) {
      int field = m.key == "parent" ? 0 : m.key == "description" ? 1 : m.key == "headings" ? 2 : -1;
      if (field < 0) continue;
      if (seen[field]) return fail(json::duplicate_field(text_, m));
      seen[field] = true;
      bool ok = field == 0 ? read_optional_string(m.value, out.parent)
                : field == 1 ? read_optional_string(m.value, out.description)
                             : read_headings(m.value, out.headings);
      if (!ok) return false;
    }
    // The member must be there, but an empty array satisfies it: a group may have no headings.
    if (!seen[2]) return fail(json::missing_field(text_, v, "headings"));
    return true;
  }

  bool read_headings(const Value& v, std::vector<DictHeading>& out) {
    if (!v.is_array()) return fail(json::invalid_type(text_, v, "a sequence"));
    out.clear();
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
      DictHeading h;
      if (!read_heading(item, h)) return false;
      out.push_back(std::move(h));
    }
    return true;
  }

  bool read_heading(const Value& v, DictHeading& out) {
    if (v.is_array()) {
      const auto& items = v.items();
      // Unit and description are trailing extras: 3 elements give name, status and type, a 4th
      // adds the unit, and a 5th adds the description.
      if (items.size() < 3 || items.size() > 5)
        return fail(json::invalid_length(text_, v, "struct DictHeading with 5 elements"));
      if (!read_string(items[0], out.name) || !read_string(items[1], out.status) || !read_string(items[2], out.type))
        return false;
      // A null unit is accepted, so a heading can give a description without a unit. The
      // description itself must be a string when present.
      if (items.size() > 3 && !read_optional_string(items[3], out.unit)) return false;
      if (items.size() > 4 && !read_string(items[4], out.description)) return false;
      return true;
    }
    if (!v.is_object()) return fail(json::invalid_type(text_, v, kHeadingShape));
    // The order matters twice: the index picks the reader below, and the first three entries are
    // the required ones.
    static constexpr std::string_view kFields[] = {"name", "status", "type", "unit", "description"};
    bool seen[5] = {};
    for (const Member& m : v.members()) {
      int field = -1;
      for (int i = 0; i < 5; ++i) {
        if (m.key == kFields[i]) field = i;
      }
      if (field < 0) continue;
      if (seen[field]) return fail(json::duplicate_field(text_, m));
      seen[field] = true;
      bool ok = field == 0   ? read_string(m.value, out.name)
                : field == 1 ? read_string(m.value, out.status)
                : field == 2 ? read_string(m.value, out.type)
                : field == 3 ? read_optional_string(m.value, out.unit)
                             : read_string(m.value, out.description);
      if (!ok) return false;
    }
    // Checked in kFields order, so a heading holding only "type" is reported as missing "name",
    // not "status".
    for (int i = 0; i < 3; ++i) {
      if (!seen[i]) return fail(json::missing_field(text_, v, kFields[i]));
    }
    return true;
  }

  std::string_view text_;
};

}  // namespace

Expected<DictionaryFile, json::ReadError> read_dictionary_file(std::string_view bytes) {
  QDL_TRY(doc, json::parse(bytes));
  DictionaryFile file;
  // The reader gets the same bytes that were parsed, since the error builders take the text
  // together with the offending value.
  FileReader reader(bytes);
  if (!reader.read_file(doc, file)) return unexpected(std::move(*reader.error));
  return file;
}

}  // namespace qdl::dict
