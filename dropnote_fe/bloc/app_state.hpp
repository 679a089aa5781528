// AppState: the front end's one application state value, and the pages it knows of.
//
// A state is never changed: every change builds a new AppState from the current one (copyWith,
// startLoading), copying only the map or set it touches. Two states are equal when all nine
// fields are: maps key by key and value by value, models by identity except ReceivedFile (by
// value), tokens by identity. AppBloc drops a new state that equals the current one.
#pragma once

#include "models/contact.hpp"
#include "models/dropnote.hpp"
#include "models/received_file.hpp"
#include "models/remote_dropnote.hpp"
#include "utils/ordered_map.hpp"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace fe {

// The five pages, in the order of the navigation bar.
enum class ActivePage { myRequests, remoteRequests, contacts, nodeStatus, selfContact };

// Marks one run of one handler as in progress. Each token is new (fresh()) and equal only to
// itself; it carries nothing else.
class LoadingToken {
 public:
  static LoadingToken fresh();
  friend bool operator==(LoadingToken, LoadingToken) = default;
  friend size_t qHash(LoadingToken token, size_t seed = 0) noexcept { return ::qHash(token.serial_, seed); }

 private:
  explicit LoadingToken(quint64 serial) : serial_(serial) {}
  quint64 serial_;
};

using LoadingTokens = QSet<LoadingToken>;

// The fields a copyWith changes; the others keep their values, except `error`, which becomes
// none when not given. Fields in the order of AppState, so designated initialisers work:
// state.copyWith({.contacts = ..., .error = ...}).
struct AppStateChanges {
  std::optional<OrderedMap<ContactPtr>> contacts = std::nullopt;
  std::optional<OrderedMap<DropnotePtr>> dropnotes = std::nullopt;
  std::optional<OrderedMap<RemoteDropnotePtr>> remoteDropnotes = std::nullopt;
  std::optional<OrderedMap<QList<ReceivedFile>>> receivedFiles = std::nullopt;
  std::optional<LoadingTokens> loadingOperations = std::nullopt;
  std::optional<QString> error = std::nullopt;
  std::optional<QString> nodePeerId = std::nullopt;
  std::optional<ActivePage> activePage = std::nullopt;
  std::optional<QString> selfContactName = std::nullopt;
};

class AppState {
 public:
  // Empty maps and tokens, no error, no peer id, no name, on myRequests.
  static AppState initial() { return AppState(); }

  // Contact id -> contact.
  const OrderedMap<ContactPtr>& contacts() const { return contacts_; }
  // The user's own dropnotes, by id.
  const OrderedMap<DropnotePtr>& dropnotes() const { return dropnotes_; }
  // Remote dropnote id -> remote dropnote with its pending files.
  const OrderedMap<RemoteDropnotePtr>& remoteDropnotes() const { return remoteDropnotes_; }
  // Own dropnote id -> its received files, in the node's order. A dropnote that never had files
  // has no entry; one whose files all went keeps an empty list until the next full load.
  const OrderedMap<QList<ReceivedFile>>& receivedFiles() const { return receivedFiles_; }
  const LoadingTokens& loadingOperations() const { return loadingOperations_; }
  // The text of the last failure; no page shows it. Cleared by every state that doesn't set it.
  const std::optional<QString>& error() const { return error_; }
  // None until the first full load succeeds.
  const std::optional<QString>& nodePeerId() const { return nodePeerId_; }
  ActivePage activePage() const { return activePage_; }
  // The user's own display name; none until loaded (an empty name is a loaded name).
  const std::optional<QString>& selfContactName() const { return selfContactName_; }

  [[nodiscard]] AppState copyWith(AppStateChanges changes) const;
  // A copy with `token` added to the loading operations (and, like every copy, no error).
  [[nodiscard]] AppState startLoading(LoadingToken token) const;
  // The loading operations without `token`, for a handler's last copyWith.
  [[nodiscard]] LoadingTokens loadingWithout(LoadingToken token) const;
  bool isLoading() const { return !loadingOperations_.isEmpty(); }
  // Contact id -> name, in the order of contacts.
  OrderedMap<QString> contactNames() const;

  friend bool operator==(const AppState&, const AppState&) = default;

 private:
  AppState() = default;

  OrderedMap<ContactPtr> contacts_;
  OrderedMap<DropnotePtr> dropnotes_;
  OrderedMap<RemoteDropnotePtr> remoteDropnotes_;
  OrderedMap<QList<ReceivedFile>> receivedFiles_;
  LoadingTokens loadingOperations_;
  std::optional<QString> error_;
  std::optional<QString> nodePeerId_;
  ActivePage activePage_ = ActivePage::myRequests;
  std::optional<QString> selfContactName_;
};

}  // namespace fe
