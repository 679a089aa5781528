// std::expected where the standard library has it (libstdc++ 12 in C++23 mode); otherwise a
// minimal stand-in with the same names, for compilers whose library lacks it (clang 14 builds
// of the fuzz targets).
#pragma once

#if __has_include(<expected>)
#include <expected>
#endif

#if defined(__cpp_lib_expected)
namespace libp2p {
using std::expected;
using std::unexpected;
}  // namespace libp2p
#else
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace libp2p {

// Wraps an error so that its type alone selects the failure constructor of `expected`, even where
// T could be built from an E.
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }

 private:
  E e_;
};

template <class T, class E>
class expected {
 public:
  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Implicit, so a function can return a plain T. The constraints keep this greedy template from
  // taking a non-const `expected` meant for the copy constructor, or an `unexpected<E>` meant for
  // the one below.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error())) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Unlike std::expected, where this is undefined on an error, std::get throws
  // std::bad_variant_access; callers still test first.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  const E& error() const { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& d) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(d)); }

 private:
  // Index 0 is the value and 1 the error; access goes by index, so T and E may be the same type.
  std::variant<T, E> v_;
};

// With no value to hold, an empty optional means success, so `return {}` reports success.
template <class E>
class expected<void, E> {
 public:
  expected() = default;
  template <class G>
  expected(unexpected<G> u) : e_(std::move(u.error())) {}
  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  // Call only after a failed check: dereferencing the empty optional of a success is undefined,
  // not a throw.
  const E& error() const { return *e_; }

 private:
  std::optional<E> e_;
};

}  // namespace libp2p
#endif
