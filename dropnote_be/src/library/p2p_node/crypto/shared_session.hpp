// A session shared by the tasks that send to and receive from one peer. Encrypting and
// decrypting change the session, so each happens while its own asynchronous mutex is held; two
// messages encrypted concurrently therefore get distinct counters, and window updates never
// interleave.
#pragma once

#include <memory>
#include <utility>

#include "library/p2p_node/crypto/session.hpp"
#include "library/runtime/async_mutex.hpp"

namespace dropnote {

using SharedSecureSession = std::shared_ptr<runtime::Locked<SecureSession>>;

template <class Executor> SharedSecureSession make_shared_session(Executor executor, SecureSession session) {
  return std::make_shared<runtime::Locked<SecureSession>>(executor, std::move(session));
}

}  // namespace dropnote
