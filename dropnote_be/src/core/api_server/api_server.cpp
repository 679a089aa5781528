#include "core/api_server/api_server.hpp"

namespace dropnote {

// Placeholder until the gRPC server lands: reports that nothing serves the API.
asio::awaitable<void> serve_api(std::string listen_address, ApiServices, log::Logger log) {
  log.error("API server not available in this build; {} is not served", listen_address);
  co_return;
}

}  // namespace dropnote
