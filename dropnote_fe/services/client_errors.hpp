// The failures that the client's operations throw: a gRPC status other than OK (GrpcError), or an
// operation's own failure (ClientFailure), such as an answer that lacks its message. Their what()
// is the failure's text that handlers record and the client's lines print.
#pragma once

#include <QString>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fe {

class GrpcError : public std::runtime_error {
 public:
  static constexpr int kDeadlineExceeded = 4;
  static constexpr int kCancelled = 1;
  static constexpr int kUnavailable = 14;

  GrpcError(int code, std::string message, std::string details = {},
            std::vector<std::pair<std::string, std::string>> trailers = {});

  // The numeric gRPC status code (14 = UNAVAILABLE).
  int code() const { return code_; }
  const std::string& statusMessage() const { return message_; }
  // The status details as sent (a serialised google.rpc.Status), empty when none came.
  const std::string& details() const { return details_; }
  // The server's trailing metadata, in the order received.
  const std::vector<std::pair<std::string, std::string>>& trailers() const { return trailers_; }

  // UNAVAILABLE, DEADLINE_EXCEEDED, ...
  static const char* codeName(int code);

 private:
  int code_;
  std::string message_;
  std::string details_;
  std::vector<std::pair<std::string, std::string>> trailers_;
};

class ClientFailure : public std::runtime_error {
 public:
  explicit ClientFailure(const QString& text) : std::runtime_error(text.toStdString()) {}
};

}  // namespace fe
