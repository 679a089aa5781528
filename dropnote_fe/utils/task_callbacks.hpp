// whenDone: starts a Task from code that is not a coroutine (a page's slot) and hands its outcome
// to callbacks on the GUI thread. The callbacks are skipped when `guard` (the page, a dialog) has
// gone away meanwhile, so a page closed during a call is never touched.
#pragma once

#include "utils/task.hpp"

#include <QObject>
#include <QPointer>

#include <functional>
#include <type_traits>

namespace fe {

namespace detail {
template <class T>
struct ValueCallbackOf {
  using type = std::function<void(T)>;
};
template <>
struct ValueCallbackOf<void> {
  using type = std::function<void()>;
};
}  // namespace detail

// What receives a task's result: void(T), or void() for Task<void>.
template <class T>
using ValueCallback = typename detail::ValueCallbackOf<T>::type;

namespace detail {
template <class T>
Task<void> deliver(Task<T> task, QPointer<QObject> guard, ValueCallback<T> onValue,
                   std::function<void(const QString&)> onFailure) {
  QString failure;
  bool failed = false;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await task;
    } catch (...) {
      failed = true;
      failure = exceptionText(std::current_exception());
    }
    if (!guard) co_return;
    if (!failed) {
      if (onValue) onValue();
    } else if (onFailure) {
      onFailure(failure);
    }
  } else {
    std::optional<T> value;
    try {
      T result = co_await task;
      value.emplace(std::move(result));
    } catch (...) {
      failed = true;
      failure = exceptionText(std::current_exception());
    }
    if (!guard) co_return;
    if (!failed) {
      if (onValue) onValue(std::move(*value));
    } else if (onFailure) {
      onFailure(failure);
    }
  }
}
}  // namespace detail

// Starts `task` at once; `onValue` gets its result, `onFailure` the failure's text.
template <class T>
void whenDone(Task<T> task, QObject* guard, ValueCallback<T> onValue,
              std::function<void(const QString&)> onFailure = {}) {
  spawn(detail::deliver<T>(std::move(task), QPointer<QObject>(guard), std::move(onValue), std::move(onFailure)),
        nullptr);
}

}  // namespace fe
