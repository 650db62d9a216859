// Parameter tables and argument binding: the one path by which module functions,
// methods and class constructors take their arguments.
//
// A callable declares its parameters once, as a table of `Param` rows, each bound
// to a member of the callable's argument struct through a member pointer:
//
//   struct TableForArgs {
//     std::string code;
//     bool content_hash = false;
//     bool with_keys = true;
//   };
//   constexpr Param kTableForParams[] = {
//       param<&TableForArgs::code>("code", kRequired),
//       param<&TableForArgs::content_hash>("content_hash"),
//       param<&TableForArgs::with_keys>("with_keys")};
//
// The member's type chooses the conversion (`ArgConverter` below) and the member's
// default value is the default the signature shows, so table, struct and docstring
// cannot drift apart; a body reads typed members, so a misspelt name does not
// compile. Binding owns every fixed TypeError text and the note
// "while processing '{name}'" that a failed conversion carries.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/bind/python.hpp"

namespace qdl::py {

enum class ParamKind : std::uint8_t { PositionalOrKeyword, KeywordOnly };

inline constexpr bool kRequired = true;

// Converts a present value (never nullptr) into the member at `args`; false with
// the exception set. Renders the member's default for the signature.
using ConvertFn = bool (*)(PyObject* value, void* args);
using DefaultTextFn = std::string (*)(const void* args);

struct Param {
  std::string_view name;
  bool required = false;
  ParamKind kind = ParamKind::PositionalOrKeyword;
  ConvertFn convert = nullptr;          // nullptr: matched only, the body reads the raw value
  DefaultTextFn default_text = nullptr;  // nullptr: `fixed_default`
  std::string_view fixed_default = {};
};

// ---- converters, chosen by the member's type ------------------------------

// Argument types beyond the plain C++ ones.
struct Bytes {  // bytes, bytearray, a buffer of unsigned bytes, or a sequence of ints 0..255; copied
  std::string value;
};
struct ExactBytes {  // a bytes object only, viewed without a copy (valid for the call)
  std::string_view value;
};
struct BytesView {  // what Bytes takes; a bytes object (immutable) is viewed without a copy (valid for the call)
  std::string_view borrowed;
  std::optional<std::string> copied;  // anything else, copied as Bytes copies it
  std::string_view bytes() const { return copied ? std::string_view(*copied) : borrowed; }
};
struct StrView {  // a str, viewed as UTF-8 without a copy (valid for the call)
  std::string_view value;
};
struct Path {  // a str naming a file: its file-system bytes, never holding a NUL
  std::string value;
};
struct Object {  // any object, borrowed for the call (None included)
  PyObject* value = nullptr;
};

template <class T>
struct ArgConverter;  // static bool convert(PyObject*, T&); static std::string default_text(const T&)

template <>
struct ArgConverter<std::string> {
  static bool convert(PyObject* value, std::string& out);
  static std::string default_text(const std::string& v) { return "\"" + v + "\""; }
};
template <>
struct ArgConverter<StrView> {
  static bool convert(PyObject* value, StrView& out);
};
template <>
struct ArgConverter<bool> {
  static bool convert(PyObject* value, bool& out);
  static std::string default_text(bool v) { return v ? "True" : "False"; }
};
template <>
struct ArgConverter<Bytes> {
  static bool convert(PyObject* value, Bytes& out);
};
template <>
struct ArgConverter<ExactBytes> {
  static bool convert(PyObject* value, ExactBytes& out);
};
template <>
struct ArgConverter<BytesView> {
  static bool convert(PyObject* value, BytesView& out);
};
template <>
struct ArgConverter<Path> {
  static bool convert(PyObject* value, Path& out);
};
template <>
struct ArgConverter<Object> {
  static bool convert(PyObject* value, Object& out) {
    out.value = value;
    return true;
  }
};

namespace detail {
// Calls `entry(key, value)` for each item of a dict (or dict subclass), with
// a reference held to both; TypeError naming "dict" for anything else.
bool for_each_dict_item(PyObject* value, bool (*entry)(PyObject* key, PyObject* value, void* out), void* out);
}  // namespace detail

// A dict (or subclass) with str keys, each value converted as V; nested maps
// give nested dicts ("dict of str to dict of str to str").
template <class V, class Compare, class Alloc>
struct ArgConverter<std::map<std::string, V, Compare, Alloc>> {
  using Map = std::map<std::string, V, Compare, Alloc>;
  static bool convert(PyObject* value, Map& out) {
    out.clear();
    return detail::for_each_dict_item(value, &entry, &out);
  }

 private:
  static bool entry(PyObject* key, PyObject* value, void* out) {
    std::string k;
    V v{};
    if (!ArgConverter<std::string>::convert(key, k) || !ArgConverter<V>::convert(value, v)) return false;
    static_cast<Map*>(out)->insert_or_assign(std::move(k), std::move(v));
    return true;
  }
};

namespace detail {
bool convert_integer(PyObject* value, long long& out, long long lo, long long hi);
bool sequence_check(PyObject* value, const char* items, Py_ssize_t& size);

// A sequence's reported length is not trusted for memory: at most this many
// items are reserved up front, the rest grow as they are read.
inline constexpr std::size_t kReserveBound = std::size_t(1) << 16;

// Calls `item(element, reserve)` for each element of a sequence that is not a
// str (a str raises raise_str_not_sequence(items)); false with the exception
// set. `reserve` is the bounded count to reserve for.
template <class Item>
bool for_each_item(PyObject* value, const char* items, Item&& item) {
  Py_ssize_t n = 0;
  if (!sequence_check(value, items, n)) return false;
  const std::size_t reserve = std::min(std::size_t(n), kReserveBound);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* element = PySequence_GetItem(value, i);
    if (!element) return false;
    const bool ok = item(element, reserve);
    Py_DECREF(element);
    if (!ok) return false;
  }
  return true;
}
}  // namespace detail

// A sequence (not a str) of str, or of bytes-like values (each as Bytes).
template <class T>
  requires(std::same_as<T, std::string> || std::same_as<T, Bytes>)
struct ArgConverter<std::vector<T>> {
  static bool convert(PyObject* value, std::vector<T>& out) {
    constexpr const char* kItems = std::same_as<T, Bytes> ? "bytes" : "str";
    out.clear();
    return detail::for_each_item(value, kItems, [&](PyObject* item, std::size_t reserve) {
      if (out.empty()) out.reserve(reserve);
      T v{};
      if (!ArgConverter<T>::convert(item, v)) return false;
      out.push_back(std::move(v));
      return true;
    });
  }
};

// An int that must fit the member's native width (OverflowError otherwise).
template <std::integral I>
  requires(!std::same_as<I, bool>)
struct ArgConverter<I> {
  static bool convert(PyObject* value, I& out) {
    long long v = 0;
    if (!detail::convert_integer(value, v, std::numeric_limits<I>::min(),
                                 static_cast<long long>(std::min<unsigned long long>(
                                     std::numeric_limits<I>::max(), std::numeric_limits<long long>::max()))))
      return false;
    out = static_cast<I>(v);
    return true;
  }
  static std::string default_text(I v) { return std::to_string(v); }
};

// None (the member stays empty) or a value of T.
template <class T>
struct ArgConverter<std::optional<T>> {
  static bool convert(PyObject* value, std::optional<T>& out) {
    if (value == Py_None) {
      out.reset();
      return true;
    }
    T v{};
    if (!ArgConverter<T>::convert(value, v)) return false;
    out = std::move(v);
    return true;
  }
  static std::string default_text(const std::optional<T>& v) {
    if constexpr (requires(const T& t) { ArgConverter<T>::default_text(t); })
      if (v) return ArgConverter<T>::default_text(*v);
    return "None";
  }
};

// ---- converters named by a row ----------------------------------------------
//
// A row may name its converter instead of taking the member type's: then the
// member can be a field of an engine's request, in the engine's own type, and
// the binding fills the request directly. A converter has
//   static bool convert(PyObject* value, T& member)             (or, when it
//   static bool convert(PyObject* value, T& member, Args& args)  keeps something
//                                                                 for the call)
// and optionally `static std::string default_text(const T&)`; without one the
// signature shows the member type's default text, else None.

// How a value converted as `From` becomes a member of type `To`: specialised
// beside the type that needs it.
template <class From, class To>
struct Store;

template <>
struct Store<Path, std::string> {
  static void into(Path&& from, std::string& to) { to = std::move(from.value); }
};
template <>
struct Store<StrView, std::string_view> {
  static void into(StrView&& from, std::string_view& to) { to = from.value; }
};
// None (read as an empty optional) leaves the member at its default.
template <class T>
struct Store<std::optional<T>, T> {
  static void into(std::optional<T>&& from, T& to) {
    if (from) to = std::move(*from);
  }
};

// Converts as `From` does (its checks and TypeError texts), then stores the
// value in the member's own type; None leaves an optional member empty.
template <class From>
struct As {
  template <class To>
  static bool convert(PyObject* value, To& out) {
    From converted{};
    if (!ArgConverter<From>::convert(value, converted)) return false;
    Store<From, To>::into(std::move(converted), out);
    return true;
  }
  template <class To>
  static bool convert(PyObject* value, std::optional<To>& out) {
    if (value == Py_None) {
      out.reset();
      return true;
    }
    if (convert(value, out.emplace())) return true;
    out.reset();
    return false;
  }
};

// A bool argument stored as one of two values of the member's type (an
// engine's enum); the signature shows the default as True or False.
template <auto IfTrue, auto IfFalse>
struct FlagAs {
  using T = decltype(IfTrue);
  static bool convert(PyObject* value, T& out) {
    bool flag = false;
    if (!ArgConverter<bool>::convert(value, flag)) return false;
    out = flag ? IfTrue : IfFalse;
    return true;
  }
  static std::string default_text(T v) { return ArgConverter<bool>::default_text(v == IfTrue); }
};

namespace detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto Member, class Args, class Converter>
bool convert_member(PyObject* value, void* args) {
  Args& a = *static_cast<Args*>(args);
  auto& member = a.*Member;
  if constexpr (requires { Converter::convert(value, member, a); })
    return Converter::convert(value, member, a);
  else
    return Converter::convert(value, member);
}

// The default a signature shows for `value` converted by `Converter`.
template <class Converter, class T>
std::string shown_default(const T& value) {
  if constexpr (requires { Converter::default_text(value); })
    return Converter::default_text(value);
  else if constexpr (requires { ArgConverter<T>::default_text(value); })
    return ArgConverter<T>::default_text(value);
  else
    return "None";  // object-like members default to absent
}

template <auto Member, class Args, class Converter>
std::string member_default(const void* args) {
  return shown_default<Converter>(static_cast<const Args*>(args)->*Member);
}

}  // namespace detail

// Converts into the field `Field` of the row's member (a struct of an
// engine's options that the request holds), as `Inner` converts (the field
// type's converter unless named); the signature shows the field's default.
template <auto Field, class Inner = ArgConverter<typename detail::MemberOf<decltype(Field)>::Type>>
struct IntoField {
  template <class M, class Args>
  static bool convert(PyObject* value, M& member, Args& args) {
    auto& field = member.*Field;
    if constexpr (requires { Inner::convert(value, field, args); })
      return Inner::convert(value, field, args);
    else
      return Inner::convert(value, field);
  }
  template <class M>
  static std::string default_text(const M& member) {
    return detail::shown_default<Inner>(member.*Field);
  }
};

// The rows of an argument struct that fills an engine's request: `Args` is
// named once, so its rows may bind the members it inherits, and a row may name
// its converter:
//
//   struct RunCheckArgs : cert::RunCheckRequest { SharedBorrow cert_borrow; };
//   using P = ParamsOf<RunCheckArgs>;
//   constexpr Param kRunCheckParams[] = {P::param<&RunCheckArgs::path, As<Path>>("path"), ...};
template <class Args>
struct ParamsOf {
  template <auto Member, class Converter = ArgConverter<typename detail::MemberOf<decltype(Member)>::Type>>
  static constexpr Param param(std::string_view name, bool required = false,
                               ParamKind kind = ParamKind::PositionalOrKeyword) {
    return Param{name,
                 required,
                 kind,
                 &detail::convert_member<Member, Args, Converter>,
                 &detail::member_default<Member, Args, Converter>,
                 {}};
  }
};

// A parameter bound to `Member` of the argument struct `Args` (the member's own
// class unless named: a member inherited from a base names the derived struct),
// converted by the member type's ArgConverter.
template <auto Member, class Args = typename detail::MemberOf<decltype(Member)>::Class>
constexpr Param param(std::string_view name, bool required = false,
                      ParamKind kind = ParamKind::PositionalOrKeyword) {
  return ParamsOf<Args>::template param<Member>(name, required, kind);
}

// A parameter that is matched but not converted: the body reads the raw value
// (walk's `code`, a table of generated parameters).
constexpr Param unbound_param(std::string_view name, std::string_view default_text = {}) {
  return Param{name, default_text.empty(), ParamKind::PositionalOrKeyword, nullptr, nullptr, default_text};
}

// ---- binding ---------------------------------------------------------------

// What binding needs of a callable: its display name ("run_check()", "Reading.table_for()",
// "LOCA.__new__()"), its parameters and, once interned, their names as Python objects.
struct CallShape {
  std::string_view display;
  std::span<const Param> params;
  std::span<PyObject* const> interned;  // same order as params; may be empty
};

// Arguments matched to parameters: the value of each parameter, borrowed for the
// call, or nullptr when absent.
class MatchedArgs {
 public:
  explicit MatchedArgs(std::size_t count);
  // Over the caller's storage of at least `count` slots (a long parameter list
  // on a hot path: no allocation per call); the slots are emptied.
  MatchedArgs(PyObject** storage, std::size_t count);
  MatchedArgs(const MatchedArgs&) = delete;
  MatchedArgs& operator=(const MatchedArgs&) = delete;
  PyObject* operator[](std::size_t i) const { return values_[i]; }
  PyObject*& operator[](std::size_t i) { return values_[i]; }
  std::size_t size() const { return count_; }

 private:
  static constexpr std::size_t kInline = 24;
  PyObject* inline_[kInline] = {};
  std::vector<PyObject*> heap_;
  PyObject** values_;
  std::size_t count_;
};

// Matches the fast-call vector against the parameters: positional arguments in
// order, keyword names by interned pointer first and then by text. False with
// TypeError set on a binding error.
bool match_arguments(const CallShape& shape, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     MatchedArgs& out);
// The same for a (tuple, dict) pair, as tp_new receives them.
bool match_arguments(const CallShape& shape, PyObject* args, PyObject* kwargs, MatchedArgs& out);

// Converts every present value into the argument struct at `args`, in parameter
// order; the first failure ends it with the argument note attached.
bool convert_arguments(const CallShape& shape, const MatchedArgs& values, void* args);

// "name(a, b=None)" (methods: "name($self, a)") from a parameter table; `defaults`
// is a default-made argument struct.
std::string text_signature(std::string_view name, std::span<const Param> params, const void* defaults,
                           bool with_self);

// Interns the parameter names (new references, kept for the life of the process).
std::vector<PyObject*> intern_names(std::span<const Param> params);

// "'{type}' object is not an instance of '{expected}'" (or "'None' is not ..."),
// raised as TypeError.
void raise_wrong_type(PyObject* value, const char* expected);

// The other fixed TypeError texts, each raised where a value is refused:
// "a str is not accepted as a sequence of {items}";
void raise_str_not_sequence(const char* items);
// "expected tuple of length {expected}, but got tuple of length {size}";
void raise_wrong_tuple_length(Py_ssize_t expected, Py_ssize_t size);
// "object of type '{type}' does not define a '__bool__' conversion";
void raise_no_bool_conversion(PyObject* type);
// "expected a datetime without tzinfo".
void raise_aware_datetime();

// True when `value` is a NumPy boolean scalar: its type's module is "numpy" and
// its type is named "bool_" or "bool". A failed read is a no (its error cleared).
bool is_numpy_bool(PyObject* value);

// Attaches "while processing '{name}'" to the pending exception.
void add_argument_note(std::string_view name);

}  // namespace qdl::py
