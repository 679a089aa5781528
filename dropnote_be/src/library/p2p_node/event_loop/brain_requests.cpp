/*
 * Wraps each question to the brain in one coroutine: it creates a oneshot, puts the sending half
 * into a BrainRequest, sends that as an action and waits on the receiving half. Two helpers hold
 * the shared stop rule, so a failed send or a reply dropped unanswered aborts the program instead
 * of reaching the caller. A failure that the brain reports as its answer is different: it comes
 * back as a plain value. Reports take only the sending step.
 */
#include "library/p2p_node/event_loop/brain_requests.hpp"

#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {
asio::awaitable<void> send_or_stop(ActionSender sender, BrainAction action, BrainStopTexts stop = kBrainStopTexts) {
  auto send = sender.send(std::move(action));
  if (!co_await std::move(send)) runtime::abort_with(stop.send_failed);
}

template <class Reply>
asio::awaitable<Reply> receive_or_stop(runtime::OneshotReceiver<Reply> reply, BrainStopTexts stop = kBrainStopTexts) {
  auto receive = reply.receive();
  auto answer = co_await std::move(receive);
  // Empty here means the reply's sender went away without a value, not that the brain answered
  // with nothing.
  if (!answer) runtime::abort_with(stop.no_answer);
  co_return std::move(*answer);
}
}  // namespace

// The reply type is itself an optional, so two kinds of empty exist: a dropped reply stops the
// program inside receive_or_stop, while an unknown contact returns as std::nullopt.
asio::awaitable<std::optional<ContactPublicKeys>> ask_contact_public_keys(SharedState shared, std::string contact_id,
                                                                          BrainStopTexts stop) {
  using Reply = std::optional<ContactPublicKeys>;
  auto [tx, rx] = runtime::make_oneshot<Reply>(nullptr);
  BrainAction action{P2pAction{p2p_action::GetContactPublicKeys{BrainRequest<std::string, Reply>(std::move(contact_id), std::move(tx))}}};
  auto send = send_or_stop(shared->brain_sender, std::move(action), stop);
  co_await std::move(send);
  auto receive = receive_or_stop(std::move(rx), stop);
  co_return co_await std::move(receive);
}

asio::awaitable<bool> ask_file_drop(SharedState shared, DropnoteAccessRequest request, log::Span span) {
  auto [tx, rx] = runtime::make_oneshot<bool>(nullptr);
  BrainAction action{P2pAction{p2p_action::RequestFileDrop{BrainRequest<DropnoteAccessRequest, bool>(std::move(request), std::move(tx)), std::move(span)}}};
  auto send = send_or_stop(shared->brain_sender, std::move(action));
  co_await std::move(send);
  auto receive = receive_or_stop(std::move(rx));
  co_return co_await std::move(receive);
}

asio::awaitable<std::optional<std::vector<ReceivedFile>>> find_received_files(SharedState shared, ReceivedFileLookup lookup) {
  using Reply = BrainResult<std::vector<ReceivedFile>>;
  auto [tx, rx] = runtime::make_oneshot<Reply>(nullptr);
  BrainAction action{P2pAction{p2p_action::FindReceivedFiles{BrainRequest<ReceivedFileLookup, Reply>(std::move(lookup), std::move(tx))}}};
  auto send = send_or_stop(shared->brain_sender, std::move(action));
  co_await std::move(send);
  auto receive = receive_or_stop(std::move(rx));
  auto answer = co_await std::move(receive);
  // Keeps a failed lookup apart from one without matches, which returns an empty vector; the
  // error's details end here.
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

asio::awaitable<bool> store_received_file(SharedState shared, CreateReceivedFile file) {
  using Reply = BrainResult<InternalId>;
  auto [tx, rx] = runtime::make_oneshot<Reply>(nullptr);
  BrainAction action{P2pAction{p2p_action::StoreReceivedFile{BrainRequest<CreateReceivedFile, Reply>(std::move(file), std::move(tx))}}};
  auto send = send_or_stop(shared->brain_sender, std::move(action));
  co_await std::move(send);
  auto receive = receive_or_stop(std::move(rx));
  auto answer = co_await std::move(receive);
  // The new record's id is discarded, as callers learn only whether storing succeeded.
  co_return answer.has_value();
}

// Completes once the action is sent, which says nothing about whether the brain has handled it.
asio::awaitable<void> report_to_brain(SharedState shared, P2pAction action) {
  auto send = send_or_stop(shared->brain_sender, BrainAction{std::move(action)});
  co_await std::move(send);
}

}  // namespace dropnote
