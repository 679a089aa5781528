// The 36 method paths of the three services and, for each, how one call is decoded, run and
// encoded. Paths compare byte for byte; anything else is the unknown-method answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <google/protobuf/descriptor.h>

#include "core/api_server/api_call.hpp"
#include "core/api_server/dropnote_service.hpp"
#include "core/api_server/node_status_service.hpp"
#include "core/client_service/client_service.hpp"

namespace dropnote::api_server {

// Largest request message decoded; a longer one is refused with OUT_OF_RANGE.
inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;

struct Method {
  std::string path;  // "/package.Service/Method"
  const google::protobuf::Descriptor* request_type;
  // Checks and decodes the request message, runs the method body and encodes its response.
  std::function<asio::awaitable<ApiResult<std::string>>(std::string request)> call;
};

struct Services {
  std::shared_ptr<const DropnoteServiceImpl> dropnote;
  std::shared_ptr<const NodeStatusServiceImpl> node_status;
  std::shared_ptr<const DropnoteClientServiceImpl> client;
};

class MethodTable {
 public:
  explicit MethodTable(Services services);
  // The method named by a request path (its query part already removed), or null.
  const Method* find(std::string_view path) const;
  const std::vector<Method>& methods() const { return methods_; }

 private:
  Services services_;
  std::vector<Method> methods_;
};

}  // namespace dropnote::api_server
