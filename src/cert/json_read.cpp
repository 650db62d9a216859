// The `.ags.idx` document read: lenient about layout (whitespace, key order,
// unknown keys skipped with their values, records as objects or as arrays of
// their fields), strict about value types, and the format version compared
// only once the whole document has been read.
#include <array>
#include <unordered_map>

#include "cert/cert.hpp"
#include "json/json.hpp"

namespace qdl::cert {
namespace {

using json::Member;
using json::ReadError;
using json::Value;

// The names of the expected shapes in the reader's messages. Users match on
// these texts: change them only with the tests.
constexpr std::string_view kU32 = "u32";
// The shape names from here to `kSpanInOrder` finish a sentence of the form "..., expected X", so
// each has to read as a noun phrase.
constexpr std::string_view kU64 = "u64";
constexpr std::string_view kString = "a string";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kMap = "a map";
// Used both when a span is not an array and when it is an array of another length.
constexpr std::string_view kSpan = "a tuple of size 2";
constexpr std::string_view kVariant = "variant identifier";
constexpr std::string_view kSpanInOrder = "a span whose start is not after its end";

// One record's shape: its name in messages (as an object and as an array)
// and its field names in declaration order.
struct Shape {
  std::string_view name;
  std::string_view array_name;
  std::span<const std::string_view> fields;
};

// A field's position here is the number the shape's callback switches on and the bit it has in the
// `required` mask. Reordering or inserting a name means changing both in `Reader::sidecar`, and
// likewise for the other lists that are read by position.
constexpr std::string_view kSidecarFields[] = {"version", "file", "validation", "groups", "order", "defines"};
constexpr std::string_view kFileFields[] = {"size", "sha256", "etag", "last_modified"};
constexpr std::string_view kStampFields[] = {"validator", "engine",      "compat",   "checked_at", "edition",
                                             "encoding",  "custom_dict", "errors",   "warnings",   "fyi"};
constexpr std::string_view kDictFields[] = {"name", "hash"};
constexpr std::string_view kAutoFields[] = {"resolved", "resolution"};
constexpr std::string_view kForcedFields[] = {"edition"};
constexpr std::string_view kMeasuredFields[] = {"count"};

// The element count in `array_name` is plain text that nothing checks against the field list; it
// has to be edited by hand when a field is added.
constexpr Shape kSidecarShape{"struct Sidecar", "struct Sidecar with 6 elements", kSidecarFields};
constexpr Shape kFileShape{"struct FileMeta", "struct FileMeta with 4 elements", kFileFields};
constexpr Shape kStampShape{"struct ValidationStamp", "struct ValidationStamp with 10 elements", kStampFields};
constexpr Shape kDictShape{"struct CustomDictRef", "struct CustomDictRef with 2 elements", kDictFields};
// A variant's element count leaves out the tag, so the array form `["auto", name, resolution]` has
// three items but is described as having 2 elements.
constexpr Shape kAutoShape{"struct variant EditionInput::Auto", "struct variant EditionInput::Auto with 2 elements",
                           kAutoFields};
constexpr Shape kForcedShape{"struct variant EditionInput::Forced",
                             "struct variant EditionInput::Forced with 1 element", kForcedFields};
constexpr Shape kMeasuredShape{"struct variant TierCoverage::Measured",
                               "struct variant TierCoverage::Measured with 1 element", kMeasuredFields};
// With no fields, an object needs only its tag, and an array must hold the tag and nothing else.
constexpr Shape kNotMeasuredShape{"unit variant TierCoverage::NotMeasured", "unit variant TierCoverage::NotMeasured",
                                  {}};

// The positions matter: `edition` takes index 0 as auto and anything else as forced, and `tier`
// takes index 1 of `kStates` as not measured.
constexpr std::string_view kModes[] = {"auto", "forced"};
constexpr std::string_view kStates[] = {"measured", "not_measured"};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Walks a parsed document and fills a `Sidecar`. Each reading method returns true, or records one
// error through `fail` and returns false, which its callers pass straight up, so the first problem
// met ends the read. Output may be half filled after a failure and is then to be dropped. Spans
// pile up in `read_spans_` for the later size check, so a reader serves one document only.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Set whenever a method has returned false. `sidecar_from_json` dereferences it without asking,
  // so a new failure path must go through `fail`.
  std::optional<ReadError> error;

  // Only `defines`, bit 5, may be missing. A missing field's callback is never run, so `out` keeps
  // what it held before: callers pass a freshly made `Sidecar`.
  bool sidecar(const Value& v, Sidecar& out) {
    return record(v, kSidecarShape, [&](std::size_t field, const Value& x) {
      switch (field) {
        case 0: return u32(x, out.version);
        case 1: return file(x, out.file);
        case 2: return stamp(x, out.validation);
        case 3: return groups(x, out.groups);
        case 4: return string_list(x, out.order);
        default: return optional_string_list(x, out.defines);
      }
    }, /*required=*/0b011111);
  }

 private:
  // Returns false so that a caller can record the error and leave in one `return fail(...)`.
  bool fail(ReadError e) {
    error = std::move(e);
    return false;
  }
  bool invalid_type(const Value& v, std::string_view expected) {
    return fail(json::invalid_type(text_, v, expected));
  }

  // A record as an object (members in any order, unknown keys skipped, a
  // known key twice refused, missing required fields refused in declaration
  // order) or as an array of exactly its fields. `required` has bit i set
  // when field i must be present; the others read as absent when missing.
  template <class Field>
  bool record(const Value& v, const Shape& shape, Field&& field, unsigned required) {
    const std::size_t n = shape.fields.size();
    // The array form has no names to tell which field was left out, so `required` plays no part:
    // an optional field must still hold its place, as null. A file record is thus `[size, sha256,
    // null, null]` when both optional values are absent.
    if (v.is_array()) {
      if (v.items().size() != n) return fail(json::invalid_length(text_, v, shape.array_name));
      for (std::size_t i = 0; i < n; ++i)
        if (!field(i, v.items()[i])) return false;
      return true;
    }
    if (!v.is_object()) return invalid_type(v, shape.name);
    return members(v, v.members(), shape, field, required, nullptr);
  }

  // The members of an object read against `shape`, skipping `skip` (a tagged
  // union's tag, read already).
  template <class Field>
  bool members(const Value& object, const std::vector<Member>& list, const Shape& shape, Field&& field,
               unsigned required, const Member* skip) {
    // One bit for each field of the shape, so a shape can have no more fields than an `unsigned`
    // has bits; the longest here has 10.
    unsigned seen = 0;
    for (const Member& m : list) {
      // Compared by address, not by key: `skip` must point into this same `list`.
      if (&m == skip) continue;
      std::size_t i = 0;
      while (i < shape.fields.size() && shape.fields[i] != m.key) ++i;
      // Unknown keys leave before the duplicate check, so they may repeat freely.
      if (i == shape.fields.size()) continue;
      // Checked before the value is read, so a second occurrence is refused even when its value is
      // fine, and never overwrites the first.
      if (seen & (1u << i)) return fail(json::duplicate_field(text_, m));
      seen |= 1u << i;
      if (!field(i, m.value)) return false;
    }
    // Runs after all present members were read, so a wrong value is reported ahead of a missing
    // field. For a file record, `required` is 0b0011; with only `sha256` read, `seen` is 0b0010,
    // and bit 0 reports `size`.
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
      if ((required & (1u << i)) && !(seen & (1u << i))) return fail(json::missing_field(text_, object, shape.fields[i]));
    return true;
  }

  // A tagged union: an object whose tag member (anywhere among the members)
  // names the variant, or an array whose first element does. Calls
  // variant(index of the tag's name, the value, the tag member or null).
  template <class Variant>
  bool tagged(const Value& v, std::string_view union_name, std::string_view tag_key,
              std::span<const std::string_view> tags, Variant&& variant) {
    const Value* tag = nullptr;
    const Member* tag_member = nullptr;
    if (v.is_object()) {
      // The loop goes on after finding the tag, since a second one further along has to be refused
      // too.
      for (const Member& m : v.members()) {
        if (m.key != tag_key) continue;
        if (tag_member) return fail(json::duplicate_field(text_, m));
        tag_member = &m;
      }
      if (!tag_member) return fail(json::missing_field(text_, v, tag_key));
      tag = &tag_member->value;
    } else if (v.is_array()) {
      // Besides reporting the missing tag, this guards `front()` below and the `size() - 1` in
      // `variant_fields`, which would wrap round on an empty array.
      if (v.items().empty()) return fail(json::missing_field(text_, v, tag_key));
      tag = &v.items().front();
    } else {
      return invalid_type(v, union_name);
    }
    std::size_t index = 0;
    // The tag is settled before any other field is looked at, because it decides which shape the
    // rest is read against.
    if (!variant_name(*tag, tags, index)) return false;
    return variant(index, v, tag_member);
  }

  // The fields of a variant, from the object's other members or the array's
  // elements after the tag.
  template <class Field>
  bool variant_fields(const Value& v, const Member* tag_member, const Shape& shape, Field&& field) {
    const std::size_t n = shape.fields.size();
    if (v.is_array()) {
      const std::vector<Value>& items = v.items();
      // `tagged` has refused empty arrays, so the subtraction cannot go below zero. `["measured",
      // 7]` has 2 items, counts as 1 and matches the one field of `kMeasuredShape`.
      if (items.size() - 1 != n)  // counted without the tag
        return fail(json::error_before(text_, v.end_offset(),
                                       "invalid length " + std::to_string(items.size() - 1) + ", expected " +
                                           std::string(shape.array_name)));
      for (std::size_t i = 0; i < n; ++i)
        if (!field(i, items[i + 1])) return false;
      return true;
    }
    // Every field of a variant is required: two fields give the mask 0b11, none gives 0. The tag
    // member is handed on so that the walk passes over it.
    return members(v, v.members(), shape, field, (1u << n) - 1, tag_member);
  }

  // Matches the exact text, case included. `index` means something only when this returns true;
  // after an unknown name it equals `names.size()`.
  bool variant_name(const Value& v, std::span<const std::string_view> names, std::size_t& index) {
    if (!v.is_string()) return invalid_type(v, kVariant);
    for (index = 0; index < names.size(); ++index)
      if (names[index] == v.text()) return true;
    return fail(json::error_before(text_, v.end_offset(),
                                   "unknown variant `" + v.text() + "`, expected " + expected_variants(names)));
  }

  bool unsigned_integer(const Value& v, std::uint64_t max, std::string_view type, std::uint64_t& out) {
    std::int64_t negative = 0;
    // Three outcomes. For a u32, 7 is accepted; 4294967296 converts but exceeds `max`, and drops
    // to the "invalid value" message, as does a negative integer that only `to_int64` takes; 1.5
    // converts neither way and is a type error. `out` can hold the oversized number after a
    // failure.
    if (v.to_uint64(out)) {
      if (out <= max) return true;
    } else if (!v.to_int64(negative)) {
      return invalid_type(v, type);  // not a number, not integral, or beyond every integer type
    }
    return fail(json::error_before(text_, v.end_offset(),
                                   "invalid value: " + json::describe_unexpected(v) + ", expected " + std::string(type)));
  }
  bool u32(const Value& v, std::uint32_t& out) {
    // Read at full width first, so a number above 32 bits is refused rather than cut short by the
    // cast.
    std::uint64_t wide = 0;
    if (!unsigned_integer(v, 0xFFFFFFFFu, kU32, wide)) return false;
    out = std::uint32_t(wide);
    return true;
  }
  bool u64(const Value& v, std::uint64_t& out) { return unsigned_integer(v, UINT64_MAX, kU64, out); }

  bool string(const Value& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, kString);
    out = v.text();
    return true;
  }
  // Null gives an empty optional, the same result as a missing key read into a fresh record.
  bool optional_string(const Value& v, std::optional<std::string>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    // The optional is engaged before the text is checked. That shows only after a failure, when
    // the whole result is dropped.
    return string(v, out.emplace());
  }
  bool string_list(const Value& v, std::vector<std::string>& out) {
    if (!v.is_array()) return invalid_type(v, kSequence);
    out.clear();
    out.reserve(v.items().size());
    for (const Value& item : v.items())
      if (!string(item, out.emplace_back())) return false;
    return true;
  }
  // Null and `[]` stay distinct: the first leaves no list, the second an engaged, empty one. The
  // writer keeps the same distinction.
  bool optional_string_list(const Value& v, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return string_list(v, out.emplace());
  }

  // `etag` and `last_modified`, bits 2 and 3, may be missing. `size` read here is the limit
  // `spans_within` is later given.
  bool file(const Value& v, FileMeta& out) {
    return record(v, kFileShape, [&](std::size_t field, const Value& x) {
      switch (field) {
        case 0: return u64(x, out.size);
        case 1: return string(x, out.sha256);
        case 2: return optional_string(x, out.etag);
        default: return optional_string(x, out.last_modified);
      }
    }, /*required=*/0b0011);
  }

  // The two clear bits in the mask are 2 and 6, `compat` and `custom_dict`; the other eight fields
  // must be present.
  bool stamp(const Value& v, ValidationStamp& out) {
    return record(v, kStampShape, [&](std::size_t field, const Value& x) {
      switch (field) {
        case 0: return string(x, out.validator);
        case 1: return string(x, out.engine);
        case 2: return optional_string(x, out.compat);
        case 3: return string(x, out.checked_at);
        case 4: return edition(x, out.edition);
        case 5: return string(x, out.encoding);
        case 6: return custom_dict(x, out.custom_dict);
        case 7: return tier(x, out.errors);
        case 8: return tier(x, out.warnings);
        default: return tier(x, out.fyi);
      }
    }, /*required=*/0b1110111011);
  }

  bool custom_dict(const Value& v, std::optional<CustomDictRef>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    CustomDictRef& ref = out.emplace();
    return record(v, kDictShape, [&](std::size_t field, const Value& x) {
      // Both fields are strings, so the index only chooses the target: 0 is `name`, 1 is `hash`.
      return string(x, field == 0 ? ref.name : ref.hash);
    }, /*required=*/0b11);
  }

  // Both variants store their edition in `out.name`, under the key `resolved` for auto and
  // `edition` for forced.
  bool edition(const Value& v, EditionInput& out) {
    return tagged(v, "internally tagged enum EditionInput", "mode", kModes,
                  [&](std::size_t mode, const Value& x, const Member* tag) {
                    if (mode == 0) {
                      out.mode = EditionInput::Mode::Auto;
                      return variant_fields(x, tag, kAutoShape, [&](std::size_t field, const Value& y) {
                        return field == 0 ? string(y, out.name) : resolution(y, out.resolution);
                      });
                    }
                    out.mode = EditionInput::Mode::Forced;
                    // The forced variant has no `resolution` key, so the value is set here;
                    // otherwise `out` would keep whatever it held.
                    out.resolution = dict::Resolution::Forced;
                    return variant_fields(x, tag, kForcedShape,
                                          [&](std::size_t, const Value& y) { return string(y, out.name); });
                  });
  }

  bool resolution(const Value& v, dict::Resolution& out) {
    std::size_t index = 0;
    if (!variant_name(v, dict::kResolutionNames, index)) return false;
    // The cast holds only while `dict::kResolutionNames` lists the names in the order of the
    // enum's values, starting from zero.
    out = dict::Resolution(index);
    return true;
  }

  // A measured count of 0 is not the same as not measured: the first engages `out` with 0, the
  // second leaves it empty.
  bool tier(const Value& v, TierCoverage& out) {
    return tagged(v, "internally tagged enum TierCoverage", "state", kStates,
                  [&](std::size_t state, const Value& x, const Member* tag) {
                    if (state == 1) {
                      out.reset();
                      // The callback is never run, as the shape has no fields; the call is still
                      // needed to refuse an array with items after the tag.
                      return variant_fields(x, tag, kNotMeasuredShape, [](std::size_t, const Value&) { return true; });
                    }
                    return variant_fields(x, tag, kMeasuredShape,
                                          [&](std::size_t, const Value& y) { return u32(y, out.emplace()); });
                  });
  }

  bool groups(const Value& v, std::vector<GroupSpans>& out) {
    if (!v.is_object()) return invalid_type(v, kMap);
    out.clear();
    // The keys are views of the member names, which the parsed document keeps alive for the whole
    // call. The values are indexes rather than pointers because `out` may move its elements as it
    // grows.
    std::unordered_map<std::string_view, std::size_t> at;  // a repeated code: the later member wins, in place
    at.reserve(v.members().size());
    for (const Member& m : v.members()) {
      // Each member's spans are read in full before its code is looked up. Spans that a later
      // member replaces must therefore be valid too, and they stay in `read_spans_` for the size
      // check.
      std::vector<ByteSpan> spans;
      if (!span_list(m.value, spans)) return false;
      // For a new code, `out.size()` is the index the push below will fill. For a known code
      // `emplace` changes nothing and `it` gives the first position, so members a, b, a yield a, b
      // with a holding its second list.
      auto [it, fresh] = at.emplace(m.key, out.size());
      if (fresh)
        out.push_back(GroupSpans{m.key, std::move(spans)});
      else
        out[it->second].spans = std::move(spans);
    }
    return true;
  }

  bool span_list(const Value& v, std::vector<ByteSpan>& out) {
    if (!v.is_array()) return invalid_type(v, kSequence);
    out.reserve(v.items().size());
    for (const Value& span : v.items()) {
      if (!span.is_array()) return invalid_type(span, kSpan);
      if (span.items().size() != 2) return fail(json::invalid_length(text_, span, kSpan));
      // This reference holds only until the next `emplace_back`, hence the copy put into
      // `read_spans_`.
      ByteSpan& s = out.emplace_back();
      if (!u64(span.items()[0], s.start) || !u64(span.items()[1], s.end)) return false;
      // Equal ends pass: [5, 5] is an empty span, while [6, 5] is refused.
      if (s.start > s.end) return invalid_span(s, span.end_offset(), kSpanInOrder);
      read_spans_.push_back({s, span.end_offset()});
    }
    return true;
  }

 public:
  // Every span read ends within `size`, the certificate's file size (read
  // anywhere in the document, so this waits for the whole of it): a span is
  // then never a read outside the certified bytes.
  bool spans_within(std::uint64_t size) {
    // Checking `end` is enough, since `span_list` has already made sure that `start` is not beyond
    // it. With a size of 100, [90, 100] passes and [90, 101] is refused. The first offender in
    // reading order is the one reported.
    for (const auto& [span, end_offset] : read_spans_)
      if (span.end > size)
        return invalid_span(span, end_offset,
                            "a span that ends within the file's " + std::to_string(size) + " bytes");
    return true;
  }

 private:
  bool invalid_span(const ByteSpan& s, std::size_t end_offset, std::string_view expected) {
    return fail(json::error_before(text_, end_offset,
                                   "invalid value: span [" + std::to_string(s.start) + ", " + std::to_string(s.end) +
                                       "], expected " + std::string(expected)));
  }

  // A view of the text the values were parsed from: offsets in messages refer to it, so it must be
  // that same text and outlive the reader.
  std::string_view text_;
  struct ReadSpan {
    ByteSpan span;
    std::size_t end_offset;  // where the span's array ends in the text, for the message
  };
  std::vector<ReadSpan> read_spans_;
};

}  // namespace

Expected<Sidecar, text::CoreError> sidecar_from_json(std::string_view bytes) {
  auto parse_failure = [](const ReadError& e) {
    return unexpected(text::CoreError::schema("sidecar parse: " + e.message()));
  };
  auto doc = json::parse(bytes);
  if (!doc) return parse_failure(doc.error());
  Sidecar out;
  Reader reader(bytes);
  // The order matters: `out.file.size` is known only once `sidecar` has succeeded, and the short
  // circuit keeps the span check from running on a half-read record. Either call leaves its reason
  // in `reader.error`.
  if (!reader.sidecar(*doc, out) || !reader.spans_within(out.file.size)) return parse_failure(*reader.error);
  // Because this comes last, a document of another version whose shape also differs gets the
  // shape's error, and this message appears only for one that reads cleanly.
  if (out.version != kFormatVersion)
    return unexpected(text::CoreError::schema("sidecar version " + std::to_string(out.version) +
                                              " unsupported (expected " + std::to_string(kFormatVersion) +
                                              ") \u2014 rebuild it"));
  return out;
}

}  // namespace qdl::cert
