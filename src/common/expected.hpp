// Value-or-error result for engine functions (C++20 has no std::expected).
//
// Engines return Expected<T, E> for every failure caused by input; only broken
// invariants throw (qdl::Fault), and only the binding layer's guard catches them.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace qdl {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
[[nodiscard]] Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

struct Ok {};

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Expected(const T& value) : v_(std::in_place_index<0>, value) {}
  Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

namespace detail {

// A failed result, as the result of the function that passes it up: moved
// whole when that function returns the same type, as a hand-written
// `return r;` does (a result built anew from the error made GCC stop inlining
// the kept result's destructor in the emit's per-cell loop), its error otherwise.
template <class T, class E>
struct PassedUp {
  Expected<T, E>& failed;
  operator Expected<T, E>() && { return std::move(failed); }
  template <class U, class G>
  operator Expected<U, G>() && { return unexpected(std::move(failed).error()); }
};
template <class T, class E>
PassedUp<T, E> passed_up(Expected<T, E>& failed) { return {failed}; }

}  // namespace detail
}  // namespace qdl

// Passing an error up unchanged, in one of two forms:
//   QDL_TRY(var, expr);  expr's value is needed: it is moved into a new local
//                        `var` (so a view into it must be taken from `var`);
//   QDL_TRY_OK(expr);    only success matters: any value is discarded.
// Both return expr's error from the enclosing function when expr failed;
// an error that needs context or another type is passed up by hand.
#define QDL_TRY(var, expr)                                          \
  auto var##_result_ = (expr);                                      \
  if (!var##_result_) return ::qdl::detail::passed_up(var##_result_); \
  auto var = std::move(var##_result_).value()

// The block gives the result a name of its own, so two in a row do not clash.
#define QDL_TRY_OK(expr)                                                          \
  do {                                                                            \
    auto qdl_try_ok_result_ = (expr);                                             \
    if (!qdl_try_ok_result_) return ::qdl::detail::passed_up(qdl_try_ok_result_); \
  } while (0)
