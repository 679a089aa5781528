// The gRPC server of the client API.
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

// Binds `listen_address` ("127.0.0.1:50051", "[::1]:50051") and serves until the process ends.
// Ends only when serving fails (for example the address is taken); that is logged at error level.
asio::awaitable<void> serve_api(std::string listen_address, ApiServices services, log::Logger log);

}  // namespace dropnote
