// The error of the brain's replies to client actions and of storing a received file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "library/p2p_node/node_error.hpp"
#include "library/sqlite/db_error.hpp"

namespace dropnote {

struct GenericError {
  std::string msg;
  std::optional<std::string> source;  // display text of the cause
};

class BrainError {
 public:
  BrainError(DbError e) : value_(std::move(e)) {}
  BrainError(NodeError e) : value_(std::move(e)) {}
  BrainError(GenericError e) : value_(std::move(e)) {}

  const std::variant<DbError, NodeError, GenericError>& value() const { return value_; }
  std::string display() const;

 private:
  std::variant<DbError, NodeError, GenericError> value_;
};

template <class T> using BrainResult = std::expected<T, BrainError>;

void debug_write(std::string& out, const BrainError& v);

}  // namespace dropnote
