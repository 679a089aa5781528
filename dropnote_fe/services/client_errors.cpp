/*
 * Builds the text of a gRPC failure from its numeric status and message, and keeps the separate
 * parts for handlers that need them.
 */
#include "services/client_errors.hpp"

namespace fe {
namespace {
// Code 14 with the message "down" gives "gRPC error 14 (UNAVAILABLE): down".
std::string describe(int code, const std::string& message) {
  return "gRPC error " + std::to_string(code) + " (" + GrpcError::codeName(code) + "): " + message;
}
}  // namespace

// The base class is initialised first, so describe reads the message before it is moved into its
// member.
GrpcError::GrpcError(int code, std::string message, std::string details,
                     std::vector<std::pair<std::string, std::string>> trailers)
    : std::runtime_error(describe(code, message)),
      code_(code),
      message_(std::move(message)),
      details_(std::move(details)),
      trailers_(std::move(trailers)) {}

const char* GrpcError::codeName(int code) {
  // The position in the table is the status code, so the order must not change.
  static const char* const names[] = {"OK",
                                      "CANCELLED",
                                      "UNKNOWN",
                                      "INVALID_ARGUMENT",
                                      "DEADLINE_EXCEEDED",
                                      "NOT_FOUND",
                                      "ALREADY_EXISTS",
                                      "PERMISSION_DENIED",
                                      "RESOURCE_EXHAUSTED",
                                      "FAILED_PRECONDITION",
                                      "ABORTED",
                                      "OUT_OF_RANGE",
                                      "UNIMPLEMENTED",
                                      "INTERNAL",
                                      "UNAVAILABLE",
                                      "DATA_LOSS",
                                      "UNAUTHENTICATED"};
  // Codes below 0 or above 16 would index outside the table and get a fixed name instead.
  return code >= 0 && code < static_cast<int>(std::size(names)) ? names[code] : "UNKNOWN_CODE";
}

}  // namespace fe
