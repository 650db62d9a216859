// The field kinds: how each holds its value, turns a Python value into one and
// back. One getter and one setter per kind serve every property of every class.
#include "py/records/fields.hpp"

#include <atomic>
#include <new>

#include "py/bind/guard.hpp"
#include "py/bind/once.hpp"
#include "py/bind/params.hpp"
#include "py/bind/ref.hpp"

namespace qdl::py::records {

// ---- values -------------------------------------------------------------------

static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 2, "a block's address must leave the low bit free");

namespace {

#ifdef QDL_TEST_HOOKS
// Atomic, because blocks can be made and freed on different threads of the process.
std::atomic<long long> g_live_text_blocks{0};
#endif

// Counts the blocks made and freed, in a test build only.
void count_text_blocks([[maybe_unused]] long long change) noexcept {
#ifdef QDL_TEST_HOOKS
  // Relaxed order is enough: the counter is a plain tally and publishes no other memory.
  g_live_text_blocks.fetch_add(change, std::memory_order_relaxed);
#endif
}

}  // namespace

#ifdef QDL_TEST_HOOKS
long long live_text_blocks() noexcept { return g_live_text_blocks.load(std::memory_order_relaxed); }
#endif

// The result owns its block when the text is long. Copies of a TextValue share that block, so
// exactly one of them may release it.
TextValue TextValue::copy_of(std::string_view utf8) {
  TextValue out;
  // An empty text also takes this path and becomes word 1: the low bit keeps it distinct from 0,
  // so "" is present and not absent.
  if (utf8.size() <= kInlineMax) {
    // Fast path: short texts (codes, identifiers) need no block.
    std::uintptr_t word = 1 | (std::uintptr_t(utf8.size()) << 1);
    // Byte i goes to bits 8(i+1) and up. "AB" gives 1 | 2<<1 = 5, then 0x41<<8 and 0x42<<16, so
    // the word is 0x424105. Seven bytes fill a 64-bit word exactly. The cast to unsigned char
    // stops bytes from 0x80 up from sign-extending over their neighbours.
    for (std::size_t i = 0; i < utf8.size(); ++i)
      word |= std::uintptr_t(static_cast<unsigned char>(utf8[i])) << (8 * (i + 1));
    out.word_ = word;
    return out;
  }
  // The size header plus exactly the text's bytes, with no terminator, so readers must use the
  // stored size.
  auto* block = static_cast<Block*>(::operator new(offsetof(Block, bytes) + utf8.size()));
  block->size = utf8.size();
  std::memcpy(block->bytes, utf8.data(), utf8.size());
  out.word_ = reinterpret_cast<std::uintptr_t>(block);
  // Counted after the allocation has succeeded, so a thrown bad_alloc leaves the tally right.
  count_text_blocks(1);
  return out;
}

// Call this on a present value: word 0 has a clear low bit and would be followed as a null block.
// An inline text is viewed in the caller's buffer and a long one in the block itself, so the view
// must outlive neither the buffer nor the release of the value.
std::string_view TextValue::view(char (&buffer)[kInlineMax]) const noexcept {
  if (word_ & 1) {
    // Undoes copy_of: for 0x424105, (word >> 1) & 7 is 2, and the bytes at bits 8 and 16 are 0x41
    // and 0x42.
    const std::size_t size = (word_ >> 1) & 7;
    for (std::size_t i = 0; i < size; ++i) buffer[i] = char((word_ >> (8 * (i + 1))) & 0xFF);
    return {buffer, size};
  }
  const Block* block = reinterpret_cast<const Block*>(word_);
  return {block->bytes, block->size};
}

void TextValue::release() noexcept {
  // Absent and inline values own no memory. Zeroing the word afterwards makes a second release of
  // the same object harmless, but a copy made earlier still holds the freed address.
  if (word_ && !(word_ & 1)) {
    ::operator delete(reinterpret_cast<Block*>(word_));
    count_text_blocks(-1);
  }
  word_ = 0;
}

namespace {

// ---- process-wide objects -------------------------------------------------------

PyObject* interned(std::atomic<PyObject*>& cell, const char* text) {
  return create_once(cell, [&] {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) fault_from_python("interning an attribute name");
    return name;
  });
}

// Each expansion is a separate function with its own static cell, so one name's object is never
// returned for another.
#define QDL_NAME(fn, text)                  \
  PyObject* fn() {                          \
    static std::atomic<PyObject*> cell;     \
    return interned(cell, text);            \
  }
QDL_NAME(name_tzinfo, "tzinfo")
QDL_NAME(name_year, "year")
QDL_NAME(name_month, "month")
QDL_NAME(name_day, "day")
QDL_NAME(name_hour, "hour")
QDL_NAME(name_minute, "minute")
QDL_NAME(name_second, "second")
QDL_NAME(name_microsecond, "microsecond")
QDL_NAME(name_bool, "__bool__")
#undef QDL_NAME

// The class datetime.datetime, looked up on the first date-time conversion in
// either direction and kept: rebinding it later in Python changes nothing here.
PyObject* datetime_class() {
  static std::atomic<PyObject*> cell;
  return create_once(cell, [] {
    Ref module_name = Ref::steal(PyUnicode_FromString("datetime"));
    // Each step passes null on when the one before failed, keeping that first exception pending,
    // so the single check on cls covers all three.
    Ref module = Ref::steal(module_name ? PyImport_Import(module_name.get()) : nullptr);
    Ref cls = Ref::steal(module ? PyObject_GetAttrString(module.get(), "datetime") : nullptr);
    if (!cls) fault_from_python("looking up datetime.datetime");
    // The object is later cast to PyTypeObject for the instance checks, which would read foreign
    // memory if it were not a type.
    if (!(PyType_GetFlags(Py_TYPE(cls.get())) & Py_TPFLAGS_TYPE_SUBCLASS))
      fault("datetime.datetime is not a type");
    // The reference passes to the cell; callers of datetime_class borrow it and must not drop it.
    return cls.release();
  });
}

// A result object the interpreter could not make: not an input problem, so a
// fault (the panic exception), after the pending error goes to the
// unraisable hook.
PyObject* made(PyObject* object) {
  if (!object) {
    // Writing the error as unraisable also clears it, so no exception is pending when the fault is
    // raised.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    fault("PyObject pointer is null");
  }
  return object;
}

// ---- the kinds ------------------------------------------------------------------
//
// Kind<K> gives, for kind K: Value (the field's native value, absent included),
// load/store from a record, from_py (a value that is not None), to_py (a
// present value), and release.

template <FieldKind K>
struct Kind;

template <>
struct Kind<FieldKind::Text> {
  using Value = TextValue;
  // The records:: qualifier is needed in these structs: an unqualified load or store would find
  // the member of the same name, which hides the namespace's template.
  static Value load(const unsigned char* record, const FieldSlot& slot) { return records::load<TextValue>(record, slot); }
  // Overwrites the word without freeing a block it may point to; the caller must have released the
  // old value first, as set_value does.
  static void store(unsigned char* record, const FieldSlot& slot, Value v) { records::store(record, slot, v); }
  static bool present(const Value& v) { return v.present(); }
  static bool from_py(PyObject* value, Value& out) {
    std::string_view text;
    if (!code_from_py(value, text)) return false;
    // The view borrows the str's own UTF-8 buffer, so the bytes are copied here and the field does
    // not depend on the str staying alive.
    out = TextValue::copy_of(text);
    return true;
  }
  static PyObject* to_py(const Value& v) {
    char buffer[TextValue::kInlineMax];
    const std::string_view text = v.view(buffer);
    return made(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
  }
  static void release(Value& v) { v.release(); }
};

// Decimal and Integer: the number in the slot, its presence in the record's presence word.
template <class T>
struct Number {
  bool present = false;
  T value{};
};

// What Decimal and Integer share; the derived kinds add just the two conversions. A number has no
// spare bit pattern to mean absent, so 0 and absent differ by the presence bit alone.
template <class T>
struct NumberKind {
  using Value = Number<T>;
  static Value load(const unsigned char* record, const FieldSlot& slot) {
    return {((presence(record) >> slot.bit) & 1) != 0, records::load<T>(record, slot)};
  }
  static void store(unsigned char* record, const FieldSlot& slot, Value v) {
    const std::uint64_t bit = std::uint64_t(1) << slot.bit;
    // Changes this field's bit and keeps the others. With slot.bit 3 the mask is 8: a presence
    // word of 1 becomes 9 when the value is present, and 9 becomes 1 again when it is absent.
    set_presence(record, v.present ? presence(record) | bit : presence(record) & ~bit);
    // An absent number is stored as zero, so the old one does not linger in the record.
    records::store(record, slot, v.present ? v.value : T{});
  }
  static bool present(const Value& v) { return v.present; }
  static void release(Value&) {}
};

template <>
struct Kind<FieldKind::Decimal> : NumberKind<double> {
  // Accepts what PyFloat_AsDouble accepts: a float, or an object that converts through __float__
  // or __index__, so an int works too.
  static bool from_py(PyObject* value, Value& out) {
    // -1.0 is a refusal only with an exception pending.
    const double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = {true, v};
    return true;
  }
  static PyObject* to_py(const Value& v) { return made(PyFloat_FromDouble(v.value)); }
};

template <>
struct Kind<FieldKind::Integer> : NumberKind<long long> {
  static bool from_py(PyObject* value, Value& out) {
    // Takes ints and objects with __index__; a float is a TypeError and a number beyond 64 bits an
    // OverflowError.
    const long long v = PyLong_AsLongLong(value);
    // A genuine -1 passes, since no exception is pending with it.
    if (v == -1 && PyErr_Occurred()) return false;
    out = {true, v};
    return true;
  }
  static PyObject* to_py(const Value& v) { return made(PyLong_FromLongLong(v.value)); }
};

template <>
struct Kind<FieldKind::Bool> {
  using Value = BoolValue;
  static Value load(const unsigned char* record, const FieldSlot& slot) { return records::load<BoolValue>(record, slot); }
  static void store(unsigned char* record, const FieldSlot& slot, Value v) { records::store(record, slot, v); }
  static bool present(Value v) { return v != BoolValue::Absent; }
  static bool from_py(PyObject* value, Value& out);
  // Absent would come out as False here, so callers test present first.
  static PyObject* to_py(Value v) { return Py_NewRef(v == BoolValue::True ? Py_True : Py_False); }
  static void release(Value&) {}
};

bool Kind<FieldKind::Bool>::from_py(PyObject* value, Value& out) {
  if (Py_IS_TYPE(value, &PyBool_Type)) {
    out = value == Py_True ? BoolValue::True : BoolValue::False;
    return true;
  }
  // Truthiness is not enough: an int or a str is refused, and just the exact bool and NumPy's bool
  // get through.
  if (!is_numpy_bool(value)) {
    raise_wrong_type(value, "bool");
    return false;
  }
  // The type's own __bool__, bound to the value and called.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  // Looked up on the type and not on the value, so an attribute set on the instance cannot stand
  // in for the method.
  Ref method = Ref::steal(PyObject_GetAttr(type, name_bool()));
  if (!method) {
    // The lookup's own error is dropped in favour of the one raised next.
    PyErr_Clear();
    raise_no_bool_conversion(type);
    return false;
  }
  // An attribute fetched through the type is usually not bound yet; its descriptor slot binds it
  // to the value. Without this the call below, which passes no arguments, would lack self. An
  // object with no such slot is called as it is.
  if (auto bind = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(method.get()), Py_tp_descr_get))) {
    method = Ref::steal(bind(method.get(), value, type));
    if (!method) return false;
  }
  Ref truth = Ref::steal(PyObject_CallNoArgs(method.get()));
  if (!truth) return false;
  if (!Py_IS_TYPE(truth.get(), &PyBool_Type)) {
    raise_wrong_type(truth.get(), "bool");
    return false;
  }
  out = truth.get() == Py_True ? BoolValue::True : BoolValue::False;
  return true;
}

template <>
struct Kind<FieldKind::DateTime> {
  using Value = DateTimeValue;
  static Value load(const unsigned char* record, const FieldSlot& slot) {
    return records::load<DateTimeValue>(record, slot);
  }
  static void store(unsigned char* record, const FieldSlot& slot, Value v) { records::store(record, slot, v); }
  static bool present(const Value& v) { return v.present(); }
  static bool from_py(PyObject* value, Value& out);
  static PyObject* to_py(const Value& v);
  static void release(Value&) {}
};

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// One date-time attribute, narrowed to [lo, hi]; OverflowError beyond it.
bool attribute(PyObject* value, PyObject* name, long long lo, long long hi, long long& out) {
  // Read by attribute lookup, so a datetime subclass may run Python code here or return something
  // that is no int; hence the full checks on what comes back.
  Ref attr = Ref::steal(PyObject_GetAttr(value, name));
  if (!attr) return false;
  out = PyLong_AsLongLong(attr.get());
  if (out == -1 && PyErr_Occurred()) return false;
  // This is the range of the native integer, not of the calendar: an hour of -1 is an
  // OverflowError here, while an hour of 24 passes and becomes a ValueError in from_py.
  if (out > hi || out < lo) {
    PyErr_SetString(PyExc_OverflowError,
                    out > hi ? "number too large to fit in target type" : "number too small to fit in target type");
    return false;
  }
  return true;
}

// 2024 and 2000 are leap years, 1900 is not. It also works for zero and negative years, since a
// remainder of 0 has no sign.
bool leap_year(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool valid_date(long long year, long long month, long long day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before the next line, which uses it as an index. February 2024 then
  // allows 28 + 1 = 29 days, and February 1900 allows 28.
  if (year < -262'143 || year > 262'142 || month < 1 || month > 12 || day < 1) return false;
  return day <= kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
}

bool Kind<FieldKind::DateTime>::from_py(PyObject* value, Value& out) {
  // Subclasses of datetime pass; a plain date does not.
  if (!PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(datetime_class()))) {
    raise_wrong_type(value, "datetime");
    return false;
  }
  // A tzinfo that cannot be read counts as naive.
  Ref tzinfo = Ref::steal(PyObject_GetAttr(value, name_tzinfo()));
  // The error must be cleared: left pending, it would make a later attribute of -1 look like a
  // failed conversion.
  if (!tzinfo) PyErr_Clear();
  if (tzinfo && tzinfo.get() != Py_None) {
    raise_aware_datetime();
    return false;
  }
  constexpr long long kInt32Min = -2'147'483'648LL, kInt32Max = 2'147'483'647LL, kUint32Max = 4'294'967'295LL;
  long long year = 0, month = 0, day = 0;
  if (!attribute(value, name_year(), kInt32Min, kInt32Max, year) ||
      !attribute(value, name_month(), 0, kUint32Max, month) || !attribute(value, name_day(), 0, kUint32Max, day))
    return false;
  // Checked before the time attributes are read, so a bad date is reported ahead of a bad time.
  if (!valid_date(year, month, day)) {
    PyErr_SetString(PyExc_ValueError, "invalid or out-of-range date");
    return false;
  }
  long long hour = 0, minute = 0, second = 0, micro = 0;
  if (!attribute(value, name_hour(), 0, kUint32Max, hour) || !attribute(value, name_minute(), 0, kUint32Max, minute) ||
      !attribute(value, name_second(), 0, kUint32Max, second) ||
      !attribute(value, name_microsecond(), 0, kUint32Max, micro))
    return false;
  // Second 59 may carry a leap second: a fraction up to two seconds.
  const long long nanos = micro * 1000;
  // Microsecond 1,500,000 gives 1,500,000,000 ns: accepted with second 59, refused with second 58,
  // where the limit is one second.
  const long long limit = second == 59 ? 2LL * kNanosPerSecond : kNanosPerSecond;
  if (hour > 23 || minute > 59 || second > 59 || nanos >= limit) {
    PyErr_SetString(PyExc_ValueError, "invalid or out-of-range time");
    return false;
  }
  // The output is written once every check has passed. The month is at least 1 by now, so the
  // value counts as present.
  out.year = std::int32_t(year);
  out.month = std::uint8_t(month);
  out.day = std::uint8_t(day);
  // At most 23 * 3600 + 59 * 60 + 59 = 86,399; a leap second is carried in nanos and not here.
  out.seconds = std::uint32_t(hour * 3600 + minute * 60 + second);
  out.nanos = std::uint32_t(nanos);
  return true;
}

PyObject* Kind<FieldKind::DateTime>::to_py(const Value& v) {
  PyObject* cls = datetime_class();
  const bool leap = v.nanos >= kNanosPerSecond;
  // A stored fraction of 1,500,000,000 ns becomes 500,000 microseconds of second 59: the extra
  // second is dropped, and a warning says so below.
  const std::uint32_t fraction = leap ? v.nanos - kNanosPerSecond : v.nanos;
  // 45,296 seconds split into 12, 34 and 56. Nanoseconds below a whole microsecond are cut off,
  // not rounded: 1,999 ns becomes 1.
  const long long parts[7] = {v.year, v.month, v.day, v.seconds / 3600, v.seconds / 60 % 60, v.seconds % 60,
                              fraction / 1000};
  // This array owns the ints while args merely borrows them, so it must live until the call has
  // returned.
  Ref numbers[7];
  PyObject* args[9] = {nullptr};  // args[0] is free for the callee
  for (int i = 0; i < 7; ++i) {
    numbers[i] = Ref::steal(made(PyLong_FromLongLong(parts[i])));
    args[i + 1] = numbers[i].get();
  }
  // The eighth argument is tzinfo; None makes the result naive, matching what from_py accepts.
  args[8] = Py_None;
  Ref result = Ref::steal(PyObject_Vectorcall(cls, args + 1, 8 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) return nullptr;  // e.g. a year outside datetime's range: its ValueError
  if (!PyObject_TypeCheck(result.get(), reinterpret_cast<PyTypeObject*>(cls))) {
    raise_wrong_type(result.get(), "datetime");
    return nullptr;
  }
  // If warning filters turn the warning into an exception, that exception is reported as
  // unraisable and the datetime is still returned.
  if (leap && PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds", 0) < 0)
    PyErr_WriteUnraisable(result.get());
  return result.release();
}

template <>
struct Kind<FieldKind::ChildList> {
  // Hands out the record's own list, so changes Python makes to it show in the record. The slot
  // must hold a list, since Py_NewRef does not take null.
  static PyObject* get(const unsigned char* record, const FieldSlot& slot) {
    return Py_NewRef(records::load<PyObject*>(record, slot));
  }
};

// Writes into a staged record without releasing what the slot held, so the slot must still be
// absent. A failed conversion leaves the record untouched.
template <FieldKind K>
bool stage(const FieldSlot& slot, PyObject* value, unsigned char* record) {
  typename Kind<K>::Value v{};
  if (!Kind<K>::from_py(value, v)) return false;
  Kind<K>::store(record, slot, v);
  return true;
}

}  // namespace

// ---- getters and setters ------------------------------------------------------------

template <FieldKind K>
PyObject* get_value(PyObject* self, void* closure) {
  return guarded([&]() -> PyObject* {
    const FieldSlot& slot = *static_cast<const FieldSlot*>(closure);
    SharedBorrow borrow;
    // Held through the conversion below: a long text is read straight from the record's block,
    // which a setter must not free meanwhile.
    if (!SharedBorrow::acquire(as_record(self)->borrow, borrow)) return nullptr;
    if constexpr (K == FieldKind::ChildList) {
      return Kind<K>::get(record_bytes(self), slot);
    } else {
      // A bitwise copy that owns nothing; the block of a long text still belongs to the record, so
      // it is not released here.
      const auto value = Kind<K>::load(record_bytes(self), slot);
      if (!Kind<K>::present(value)) return Py_NewRef(Py_None);
      return Kind<K>::to_py(value);
    }
  });
}

template <FieldKind K>
int set_value(PyObject* self, PyObject* value, void* closure) {
  return guarded_status([&]() -> int {
    const FieldSlot& slot = *static_cast<const FieldSlot*>(closure);
    // The interpreter passes null to a setter when the attribute is being deleted.
    if (!value) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return -1;
    }
    // Converted before the borrow: Python code the conversion runs meets a free record.
    typename Kind<K>::Value converted{};
    // For None the conversion is skipped and the zero-initialised value is stored, which is the
    // absent state of each kind.
    if (value != Py_None && !Kind<K>::from_py(value, converted)) {
      add_argument_note(slot.name);
      return -1;
    }
    ExclusiveBorrow borrow;
    if (!ExclusiveBorrow::acquire(as_record(self)->borrow, borrow)) {
      // Nothing else owns the converted text's block yet, so it would leak if the borrow were
      // refused.
      Kind<K>::release(converted);
      return -1;
    }
    unsigned char* record = record_bytes(self);
    typename Kind<K>::Value old = Kind<K>::load(record, slot);
    // Frees the block through a local copy, leaving the slot with a stale address until the store
    // on the next line; nothing that can fail or run Python code may come between them.
    Kind<K>::release(old);
    Kind<K>::store(record, slot, converted);
    return 0;
  });
}

// The header declares the templates without bodies, so the instances its table points to must be
// made here. ChildList has no set_value: its Kind defines neither Value nor from_py.
template PyObject* get_value<FieldKind::Text>(PyObject*, void*);
template PyObject* get_value<FieldKind::Decimal>(PyObject*, void*);
template PyObject* get_value<FieldKind::Integer>(PyObject*, void*);
template PyObject* get_value<FieldKind::DateTime>(PyObject*, void*);
template PyObject* get_value<FieldKind::Bool>(PyObject*, void*);
template PyObject* get_value<FieldKind::ChildList>(PyObject*, void*);
template int set_value<FieldKind::Text>(PyObject*, PyObject*, void*);
template int set_value<FieldKind::Decimal>(PyObject*, PyObject*, void*);
template int set_value<FieldKind::Integer>(PyObject*, PyObject*, void*);
template int set_value<FieldKind::DateTime>(PyObject*, PyObject*, void*);
template int set_value<FieldKind::Bool>(PyObject*, PyObject*, void*);

// ---- constructor and lifecycle support ------------------------------------------------

bool stage_value(const FieldSlot& slot, PyObject* value, unsigned char* record) {
  switch (slot.kind) {
    case FieldKind::Text: return stage<FieldKind::Text>(slot, value, record);
    case FieldKind::Decimal: return stage<FieldKind::Decimal>(slot, value, record);
    case FieldKind::Integer: return stage<FieldKind::Integer>(slot, value, record);
    case FieldKind::DateTime: return stage<FieldKind::DateTime>(slot, value, record);
    case FieldKind::Bool: return stage<FieldKind::Bool>(slot, value, record);
    case FieldKind::ChildList:
      // Subclasses of list are accepted, and the items are not examined here.
      if (!PyList_Check(value)) {
        raise_wrong_type(value, "list");
        return false;
      }
      // The record now holds its own reference, which release_values gives back.
      store(record, slot, Py_NewRef(value));
      return true;
    case FieldKind::Count: break;
  }
  return false;
}

void release_values(std::span<const FieldSlot> slots, unsigned char* record) noexcept {
  // The other kinds are plain bytes in the record and own nothing.
  for (const FieldSlot& slot : slots) {
    if (slot.kind == FieldKind::Text) {
      TextValue text = load<TextValue>(record, slot);
      text.release();
      // Writes back the zeroed word, so releasing the same record again finds the text absent.
      store(record, slot, text);
    } else if (slot.kind == FieldKind::ChildList) {
      PyObject* list = load<PyObject*>(record, slot);
      // Cleared before the reference is dropped: destroying the list can run Python code that
      // reaches this record, and it must not find a pointer to a dying list.
      store(record, slot, static_cast<PyObject*>(nullptr));
      Py_XDECREF(list);
    }
  }
}

bool code_from_py(PyObject* value, std::string_view& out) {
  if (!PyUnicode_Check(value)) {
    raise_wrong_type(value, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // The UTF-8 form is cached inside the str, so there is nothing to free and the view must not
  // outlive the str.
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (!text) return false;  // a lone surrogate: the interpreter's encoding error
  out = std::string_view(text, std::size_t(size));
  return true;
}

PyObject* walk_name() {
  static std::atomic<PyObject*> cell;
  return interned(cell, "walk");
}

}  // namespace qdl::py::records
