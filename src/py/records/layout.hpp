// How a group record lives in memory: the object, the native form of each kind
// of value, and each class's field slots, computed at compile time from the
// generated class tables (records/records.hpp).
//
// Every value is held natively; zero bytes are the absent state of every kind,
// so a zero-filled record is a record with every field absent.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "py/bind/python.hpp"
#include "py/bind/types.hpp"
#include "records/records.hpp"

namespace qdl::py::records {

using qdl::records::FieldKind;
using qdl::records::GroupClassSpec;
using qdl::records::kGroupClasses;

inline constexpr std::size_t kClassCount = std::size(kGroupClasses);

// ---- values ---------------------------------------------------------------

// A Text value in one word: 0 is absent; a text of up to 7 bytes is held in the
// word itself (low bit set, length in bits 1-3, bytes from bit 8 on); a longer
// one in an owned block {size, bytes}. Blocks are at least 8-aligned, so the
// low bit tells the two apart. Trivially copyable: the record owns the block
// and releases it explicitly.
class TextValue {
 public:
  static constexpr std::size_t kInlineMax = 7;

  // A copy of `utf8`; throws std::bad_alloc when a block cannot be had.
  static TextValue copy_of(std::string_view utf8);
  bool present() const noexcept { return word_ != 0; }
  // The bytes; `buffer` receives an inline text.
  std::string_view view(char (&buffer)[kInlineMax]) const noexcept;
  // Frees the block of a long text; the value becomes absent.
  void release() noexcept;

 private:
  struct Block {
    std::size_t size;
    char bytes[1];
  };
  std::uintptr_t word_ = 0;
};

#ifdef QDL_TEST_HOOKS
// The blocks of long texts allocated and not yet released, in the whole
// process: tests see a record's storage freed through it.
long long live_text_blocks() noexcept;
#endif

// A naive date-time: the proleptic Gregorian date, the seconds since midnight
// and the fraction in nanoseconds (up to 1,999,999,999 for a leap second).
// Month 0 is absent.
struct DateTimeValue {
  std::int32_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint32_t seconds = 0;
  std::uint32_t nanos = 0;
  bool present() const noexcept { return month != 0; }
};

// A Bool value: three states in one byte (0 absent).
enum class BoolValue : std::uint8_t { Absent = 0, False = 1, True = 2 };

// ---- the object -------------------------------------------------------------

// Every record object: the header, the borrow flag, the class (so that the
// collector and walk read the record's layout from the object), the instance
// dictionary, then the record's bytes at kRecordStart: the presence word of
// the Decimal and Integer fields, then the fields.
struct RecordObject {
  PyObject_HEAD
  BorrowFlag borrow;
  std::uint16_t class_index;
  PyObject* dict;  // made by the interpreter on first use
};

inline constexpr std::size_t kRecordStart = sizeof(RecordObject);
static_assert(kRecordStart % 8 == 0);

inline RecordObject* as_record(PyObject* self) noexcept { return reinterpret_cast<RecordObject*>(self); }
inline unsigned char* record_bytes(PyObject* self) noexcept {
  return reinterpret_cast<unsigned char*>(self) + kRecordStart;
}

// ---- field slots --------------------------------------------------------------

// One property of one class: where its value sits in the record. A property's
// getter and setter reach it through their closure.
struct FieldSlot {
  const char* name;        // the property name, NUL-terminated
  std::uint16_t offset;    // from the record's start
  FieldKind kind;
  std::uint8_t bit;        // the presence bit of a Decimal or Integer field
};

// Reading and writing a slot's bytes in a record (the object's or a staged one).
template <class T>
T load(const unsigned char* record, const FieldSlot& slot) noexcept {
  T value;
  std::memcpy(&value, record + slot.offset, sizeof(T));
  return value;
}
template <class T>
void store(unsigned char* record, const FieldSlot& slot, const T& value) noexcept {
  std::memcpy(record + slot.offset, &value, sizeof(T));
}
// The presence word: bit n set when the field whose slot has bit n holds a value.
inline std::uint64_t presence(const unsigned char* record) noexcept {
  std::uint64_t word;
  std::memcpy(&word, record, sizeof word);
  return word;
}
inline void set_presence(unsigned char* record, std::uint64_t word) noexcept {
  std::memcpy(record, &word, sizeof word);
}

namespace detail {

constexpr std::size_t width_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::DateTime: return sizeof(DateTimeValue);
    case FieldKind::Bool: return 1;
    default: return 8;  // a text word, a double, an int64, a list pointer
  }
}

template <std::size_t N>
struct Layout {
  std::array<FieldSlot, N> slots{};
  std::uint16_t size = 0;  // bytes of the record, presence word included; a multiple of 8
};

// Properties in property order; widest values first so that none needs padding.
template <std::size_t I>
consteval auto make_layout() {
  constexpr const GroupClassSpec& spec = kGroupClasses[I];
  constexpr std::size_t fields = spec.fields.size();
  Layout<fields + spec.children.size()> out;
  std::size_t at = sizeof(std::uint64_t);
  std::uint8_t bit = 0;
  for (std::size_t width : {sizeof(DateTimeValue), std::size_t(8), std::size_t(1)}) {
    for (std::size_t i = 0; i < out.slots.size(); ++i) {
      const bool heading = i < fields;
      const FieldKind kind = heading ? spec.fields[i].kind : FieldKind::ChildList;
      if (width_of(kind) != width) continue;
      FieldSlot& slot = out.slots[i];
      slot.name = heading ? spec.fields[i].name.data() : spec.children[i - fields].name.data();
      slot.offset = std::uint16_t(at);
      slot.kind = kind;
      if (kind == FieldKind::Decimal || kind == FieldKind::Integer) slot.bit = bit++;
      at += width;
    }
  }
  if (bit > 64) throw "a class has more Decimal and Integer fields than the presence word holds";
  out.size = std::uint16_t((at + 7) / 8 * 8);
  return out;
}

}  // namespace detail

template <std::size_t I>
inline constexpr auto kLayout = detail::make_layout<I>();

// The largest record of any class: the constructor stages values in a buffer this big.
inline constexpr std::size_t kMaxRecordSize = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::max({std::size_t(kLayout<I>.size)...});
}(std::make_index_sequence<kClassCount>());

}  // namespace qdl::py::records
