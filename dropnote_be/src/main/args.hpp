// The command line of dropnote_be, the shell-like expansion of its paths and the args.txt record.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "library/p2p_node/network_mode.hpp"

namespace dropnote {

struct Args {
  std::optional<std::string> db_path;
  std::string address = "127.0.0.1";
  std::uint16_t port = 50051;
  NetworkMode network_mode = NetworkMode::local_network;
  std::string output_dir = ".";
};

struct ParseOutcome {
  std::optional<Args> args;  // empty when the program must exit with `exit_code`
  int exit_code = 0;
};

// Parses argv; help and version print to stdout (exit 0), errors to stderr (exit 2).
ParseOutcome parse_args(int argc, const char* const* argv);

// `~` and `~/...` become the home directory; `$NAME`, `${NAME}` and `${NAME:-default}` the
// variable's value. Nothing is ever run. An unset variable without a default is an error.
std::expected<std::string, std::string> expand_path(const std::string& path);

// "127.0.0.1:50051" or "[::1]:50051"; host names are not addresses.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
  std::string text() const;  // canonical form, as in "Server listening on ..."
  std::string ip_text() const;
};
std::optional<SocketAddress> parse_socket_address(const std::string& text);

// The exact content of args.txt.
std::string args_file_text(const std::optional<std::string>& db_path, const std::string& address,
                           std::uint16_t port, const std::string& output_dir);

}  // namespace dropnote
