// Result: the front end's success-or-failure value. Every conversion from a wire message returns
// one instead of throwing; the error type is the failure's text unless a caller chooses another.
#pragma once

#include <QString>

#include <utility>
#include <variant>

namespace fe {

template <class T>
struct Success {
  T value;
};

template <class E>
struct Failure {
  E error;
};

template <class T, class E = QString>
class Result {
 public:
  static Result success(T value) { return Result(Success<T>{std::move(value)}); }
  static Result failure(E error) { return Result(Failure<E>{std::move(error)}); }

  bool isSuccess() const { return std::holds_alternative<Success<T>>(state_); }
  bool isFailure() const { return !isSuccess(); }
  // Null when the result is the other case.
  const Success<T>* asSuccess() const { return std::get_if<Success<T>>(&state_); }
  const Failure<E>* asFailure() const { return std::get_if<Failure<E>>(&state_); }
  // Only on the matching case (std::bad_variant_access otherwise).
  const T& value() const { return std::get<Success<T>>(state_).value; }
  const E& error() const { return std::get<Failure<E>>(state_).error; }

 private:
  explicit Result(Success<T> s) : state_(std::move(s)) {}
  explicit Result(Failure<E> f) : state_(std::move(f)) {}
  std::variant<Success<T>, Failure<E>> state_;
};

}  // namespace fe
