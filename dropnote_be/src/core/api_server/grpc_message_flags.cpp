#include "core/api_server/grpc_message_flags.hpp"

#include <cstdint>

// grpc core's own declaration lives in a header it does not install (C++ linkage, as libgrpc
// exports it).
std::uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace dropnote::api_server {
namespace {
// grpc core's internal message flag for a frame marked as compressed.
constexpr std::uint32_t kCompressedMessageFlag = 0x80000000u;
}  // namespace

bool last_message_flagged_compressed(grpc_call* call) {
  return (grpc_call_test_only_get_message_flags(call) & kCompressedMessageFlag) != 0;
}

}  // namespace dropnote::api_server
