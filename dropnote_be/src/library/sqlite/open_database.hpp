// Opening the node's one database connection: settings, schema, version check, then the actor
// thread that owns the connection from then on.
#pragma once

#include <expected>
#include <string>
#include <thread>

#include <asio/any_io_executor.hpp>

#include "library/logging/log.hpp"
#include "library/sqlite/sqlite_storage.hpp"
#include "library/sqlite/util/connection.hpp"

namespace dropnote {

inline constexpr int kBusyTimeoutMs = 5000;

struct OpenedDatabase {
  SqliteStorage storage;
  std::thread actor;  // ends once every copy of the storage handle is gone
};

// Opens `db_path` with the connection settings and brings it to the current schema. A new plain
// file is created with mode 0600 first, since it will hold private keys; `file:` URIs are left
// to SQLite. The error is the text start-up stops with. Its lines are logged inside `span`.
std::expected<sqlite::Connection, std::string> open_connection(const std::string& db_path, const log::Span& span = nullptr);

// open_connection, then the actor on its own thread. The command channel and the reply channels
// live on `executor`, which must keep running while the storage is used.
std::expected<OpenedDatabase, std::string> try_open_database(const std::string& db_path, asio::any_io_executor executor,
                                                            const log::Span& span = nullptr);

// Start-up's form: a failure ends the program with its message on standard error and exit
// status 1; the actor thread is detached.
SqliteStorage open_database(const std::string& db_path, asio::any_io_executor executor, const log::Span& span = nullptr);

}  // namespace dropnote
