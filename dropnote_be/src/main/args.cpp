/*
 * Turns the command line into an Args value and provides the text handling around it. parse_args
 * leaves the parsing to CLI11 and answers either the arguments or just an exit code. It keeps
 * paths as typed; expand_path is a separate step that resolves the home directory and environment
 * variables. parse_socket_address and SocketAddress::text mirror each other, both putting an IPv6
 * host in brackets.
 */
#include "main/args.hpp"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "library/debug_format/debug_format.hpp"

namespace dropnote {
namespace {

constexpr const char* kVersion = "0.2.0";

std::optional<std::uint16_t> parse_port(const std::string& text) {
  // Decimal digits only: "010" is ten, never octal.
  if (text.empty() || text.size() > 5) return std::nullopt;
  // Five digits at most keep this at 99999 or below, so it cannot overflow; 70000 gets through the
  // loop and fails the range check. Port 0 is accepted.
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> home_dir() {
  // An empty HOME counts as unset, and the user's passwd entry is tried next.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

ParseOutcome parse_args(int argc, const char* const* argv) {
  CLI::App app;
  app.name("dropnote_be");
  app.set_version_flag("-V,--version", std::string("dropnote_be ") + kVersion);
  std::string db_path;
  std::string address = "127.0.0.1";
  std::string port = "50051";
  std::string mode = "local-network";
  std::string output_dir = ".";
  // The option is kept so that a path that was not given can be told from one that was.
  auto* db_opt = app.add_option("-d,--db-path", db_path, "Path to the SQLite database file")->type_name("DB_PATH");
  app.add_option("-a,--address", address, "IP address for the API server to listen on")
      ->type_name("ADDRESS")
      ->capture_default_str();
  app.add_option("-p,--port", port, "Port for the API server to listen on")
      ->type_name("PORT")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // CLI11 takes an empty string as success and anything else as the error message.
            return parse_port(value) ? std::string() : "'" + value + "' is not a port number (0-65535)";
          },
          "", "PORT"));
  app.add_option("-n,--network-mode", mode, "Network mode (public or private)")
      ->type_name("NETWORK_MODE")
      ->capture_default_str()
      ->check(CLI::IsMember({"internet", "local-network"}));
  app.add_option("-o,--output-dir", output_dir, "Directory for storing received files")
      ->type_name("OUTPUT_DIR")
      ->capture_default_str();
  try {
    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must come before the general one or they would end with code 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion&) {
    std::cout << app.version() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\nFor more information, try '--help'.\n";
    return {std::nullopt, 2};
  }
  Args args;
  if (db_opt->count() > 0) args.db_path = db_path;
  args.address = address;
  // Cannot be empty: the validator has checked a given port during parsing, and the default
  // "50051" parses.
  args.port = *parse_port(port);
  args.network_mode = mode == "internet" ? NetworkMode::internet : NetworkMode::local_network;
  args.output_dir = output_dir;
  return {std::move(args), 0};
}

// With DATA unset, "${DATA:-/tmp}/x.db" becomes "/tmp/x.db", while "$DATA/x.db" is an error naming
// the variable. Inserted values are not expanded again.
std::expected<std::string, std::string> expand_path(const std::string& path) {
  std::string out;
  std::size_t i = 0;
  // Only a lone "~" or a leading "~/" is expanded; "~other/x" stays as it is. When no home
  // directory is found, i stays 0 and the "~" is copied as plain text.
  if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
    if (auto home = home_dir()) {
      out = *home;
      i = 1;
    }
  }
  while (i < path.size()) {
    const char c = path[i];
    if (c != '$' || i + 1 >= path.size()) {
      out += c;
      ++i;
      continue;
    }
    std::string name;
    std::optional<std::string> fallback;
    std::size_t next;
    if (path[i + 1] == '{') {
      // The first closing brace ends the expression, so a fallback cannot contain another ${...}.
      const auto close = path.find('}', i + 2);
      if (close == std::string::npos) {
        out += c;  // an unclosed brace is plain text
        ++i;
        continue;
      }
      std::string inner = path.substr(i + 2, close - i - 2);
      if (const auto sep = inner.find(":-"); sep != std::string::npos) {
        fallback = inner.substr(sep + 2);
        inner.resize(sep);
      }
      name = std::move(inner);
      next = close + 1;
    } else {
      std::size_t end = i + 1;
      while (end < path.size() && is_name_char(path[end])) ++end;
      if (end == i + 1) {
        out += c;  // "$" not followed by a name is plain text
        ++i;
        continue;
      }
      name = path.substr(i + 1, end - i - 1);
      next = end;
    }
    // A variable that is set but empty counts as set, so its fallback is not used. "${}" has no
    // name to look up and goes straight to the fallback or the error.
    if (const char* value = name.empty() ? nullptr : std::getenv(name.c_str())) {
      out += value;
    } else if (fallback) {
      out += *fallback;
    } else {
      return std::unexpected(fmt::format("environment variable '{}' is not set", name));
    }
    i = next;
  }
  return out;
}

std::string SocketAddress::ip_text() const {
  // Zero-filled, so the result is an empty string if inet_ntop fails; the size is enough for both
  // address families.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::text() const {
  return v6 ? fmt::format("[{}]:{}", ip_text(), port) : fmt::format("{}:{}", ip_text(), port);
}

std::optional<SocketAddress> parse_socket_address(const std::string& text) {
  SocketAddress addr;
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:80" the bracket closes at index 4, which gives host "::1" and port "80". A colon
    // must follow the bracket directly.
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    addr.v6 = true;
  } else {
    // An IPv6 address without brackets is split at its last colon too, and its host then fails the
    // IPv4 checks below.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto p = [&]() -> std::optional<std::uint16_t> {
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    return v <= 65535 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(v)) : std::nullopt;
  }();
  // A "%" would introduce an IPv6 zone, as in fe80::1%eth0, which is not accepted here.
  if (!p || host.empty() || host.find('%') != std::string::npos) return std::nullopt;
  if (!addr.v6) {
    // Four decimal octets without leading zeros.
    int parts = 0;
    std::size_t start = 0;
    while (true) {
      const auto dot = host.find('.', start);
      const auto part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // "0" passes but "01" does not, so no octet can be read as octal.
      if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
      for (char ch : part)
        if (ch < '0' || ch > '9') return std::nullopt;
      // The part is one to three digits here, so stoi cannot throw.
      if (std::stoi(part) > 255) return std::nullopt;
      ++parts;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
  }
  // For IPv6 this is the real syntax check; an IPv4 host has already been checked, and here its
  // bytes are filled in.
  if (inet_pton(addr.v6 ? AF_INET6 : AF_INET, host.c_str(), addr.bytes.data()) != 1) return std::nullopt;
  addr.port = *p;
  return addr;
}

std::string args_file_text(const std::optional<std::string>& db_path, const std::string& address,
                           std::uint16_t port, const std::string& output_dir) {
  // db_path goes through debug_string because it may be absent; address and output_dir are quoted,
  // and the port is a bare number.
  return fmt::format("Command line arguments:\n  db_path: {}\n  address: {}\n  port: {}\n  output_dir: {}\n",
                     debug_string(db_path), quote_text(address), port, quote_text(output_dir));
}

}  // namespace dropnote
