/*
 * Builds each new state as a copy of the current one with the given fields replaced, so a state
 * already handed out stays as it was. startLoading goes through copyWith too, which also drops the
 * old error.
 */
#include "bloc/app_state.hpp"

namespace fe {

// Raised before use, so the first token is 1 and the next 2; the plain counter expects one thread.
LoadingToken LoadingToken::fresh() {
  static quint64 next = 0;
  return LoadingToken(++next);
}

AppState AppState::copyWith(AppStateChanges changes) const {
  AppState next = *this;
  if (changes.contacts) next.contacts_ = std::move(*changes.contacts);
  if (changes.dropnotes) next.dropnotes_ = std::move(*changes.dropnotes);
  if (changes.remoteDropnotes) next.remoteDropnotes_ = std::move(*changes.remoteDropnotes);
  if (changes.receivedFiles) next.receivedFiles_ = std::move(*changes.receivedFiles);
  if (changes.loadingOperations) next.loadingOperations_ = std::move(*changes.loadingOperations);
  next.error_ = std::move(changes.error);
  // The whole optional is moved: a change can set the id, but cannot turn it back to none.
  if (changes.nodePeerId) next.nodePeerId_ = std::move(changes.nodePeerId);
  if (changes.activePage) next.activePage_ = *changes.activePage;
  if (changes.selfContactName) next.selfContactName_ = std::move(changes.selfContactName);
  return next;
}

AppState AppState::startLoading(LoadingToken token) const {
  LoadingTokens tokens = loadingOperations_;
  tokens.insert(token);
  return copyWith({.loadingOperations = std::move(tokens)});
}

LoadingTokens AppState::loadingWithout(LoadingToken token) const {
  LoadingTokens tokens = loadingOperations_;
  tokens.remove(token);
  return tokens;
}

OrderedMap<QString> AppState::contactNames() const {
  OrderedMap<QString> names;
  for (const auto& [id, contact] : contacts_) names.set(id, contact->name());
  return names;
}

}  // namespace fe
