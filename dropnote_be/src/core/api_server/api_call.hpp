// The shape every brain-bound API method shares: one client action out, one answer back.
//
// `ask_brain<client_action::X>(sender, payload)` makes the one-shot reply channel, sends
// `BrainAction::Client` holding `X{BrainRequest{payload, reply sender}}`, waits for the answer and
// returns it as a value or as the status the client gets:
//   - the send fails (the brain is gone)          -> `failures.failed_send`
//   - the reply channel closes without an answer  -> `failures.no_answer`
//   - the brain answers a BrainError              -> INTERNAL with its display text, or
//                                                    `failures.error_answer` when given
// A BrainResult<T> answer comes back as T (void included); any other answer type as it is.
// Use `ask_brain_raw` where a method treats the brain's error answer itself.
//
// Both waits have no time limit. A call the client abandons is cancelled at its current wait: a
// pending send is dropped (the brain never sees the action) and a dropped reply receiver makes the
// brain's answer go nowhere.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <grpcpp/support/status.h>

#include "core/brain/actions.hpp"

namespace dropnote::api_server {

// What a failed call answers: a code and a text; never details or metadata.
struct ApiStatus {
  grpc::StatusCode code;
  std::string message;
};

inline ApiStatus internal(std::string message) { return {grpc::StatusCode::INTERNAL, std::move(message)}; }
inline ApiStatus invalid_argument(std::string message) {
  return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message)};
}

template <class T> using ApiResult = std::expected<T, ApiStatus>;

struct CallFailures {
  ApiStatus failed_send = internal("Failed to send action");
  ApiStatus no_answer = internal("Failed to receive response");
  std::optional<ApiStatus> error_answer = std::nullopt;  // replaces the brain error's own text
};

namespace detail {
template <class Reply> struct Unwrapped {
  using type = Reply;
};
template <class T> struct Unwrapped<BrainResult<T>> {
  using type = T;
};
}  // namespace detail

// The value a successful ask_brain<Action> yields.
template <class Action> using BrainAnswer = typename detail::Unwrapped<typename Action::Reply>::type;

template <class Action>
asio::awaitable<ApiResult<typename Action::Reply>> ask_brain_raw(const ActionSender& sender,
                                                                 typename Action::Request request,
                                                                 const CallFailures& failures = {}) {
  using Reply = typename Action::Reply;
  auto [reply_tx, reply_rx] = runtime::make_oneshot<Reply>(co_await asio::this_coro::executor);
  // send() needs a handle of its own; service objects hold theirs as const.
  auto out = sender;
  BrainAction action{ClientAction{Action{BrainRequest<typename Action::Request, Reply>(std::move(request),
                                                                                        std::move(reply_tx))}}};
  if (!co_await out.send(std::move(action))) co_return std::unexpected(failures.failed_send);
  auto reply = co_await reply_rx.receive();
  if (!reply) co_return std::unexpected(failures.no_answer);
  co_return std::move(*reply);
}

template <class Action>
asio::awaitable<ApiResult<BrainAnswer<Action>>> ask_brain(const ActionSender& sender,
                                                          typename Action::Request request,
                                                          const CallFailures& failures = {}) {
  auto reply = co_await ask_brain_raw<Action>(sender, std::move(request), failures);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if constexpr (std::is_same_v<BrainAnswer<Action>, typename Action::Reply>) {
    co_return std::move(*reply);
  } else {
    auto& answer = *reply;
    if (!answer) co_return std::unexpected(failures.error_answer ? *failures.error_answer
                                                                 : internal(answer.error().display()));
    if constexpr (std::is_void_v<BrainAnswer<Action>>) {
      co_return ApiResult<void>{};
    } else {
      co_return std::move(*answer);
    }
  }
}

// Asks the brain for an action that answers nothing and, once it is done, answers the caller's
// method with its `success` set.
template <class Response, class Action>
asio::awaitable<ApiResult<Response>> confirmed(const ActionSender& sender, typename Action::Request request,
                                               const CallFailures& failures = {}) {
  auto done = co_await ask_brain<Action>(sender, std::move(request), failures);
  if (!done) co_return std::unexpected(std::move(done.error()));
  Response response;
  response.set_success(true);
  co_return response;
}

}  // namespace dropnote::api_server
