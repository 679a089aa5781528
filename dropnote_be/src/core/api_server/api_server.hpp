// The gRPC server of the client API: three services on one listening socket.
//
// grpc++ runs the server on its own threads. Each call is a reactor there; once its request
// message has arrived, the method body runs as a coroutine on the node's Asio executor, and the
// coroutine's completion finishes the call. No Asio worker thread ever blocks on grpc.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "core/brain/actions.hpp"
#include "library/logging/log.hpp"

namespace dropnote {

// Each service holds its own sender of the action channel.
struct ApiServices {
  ActionSender dropnote_service;
  ActionSender node_status_service;
  ActionSender client_service;
};

// Binds `listen_address` ("127.0.0.1:50051", "[::1]:50051") and serves until the process ends;
// method bodies run on the awaiting coroutine's executor. When the socket cannot be bound the
// error is logged and the task ends normally: the node runs on without its API.
asio::awaitable<void> serve_api(std::string listen_address, ApiServices services, log::Logger log);

}  // namespace dropnote
