// Brings an existing database from its stored schema version to the current one.
#pragma once

#include <expected>
#include <string>

#include "library/sqlite/migrations/semver.hpp"
#include "library/sqlite/util/connection.hpp"

namespace dropnote {

inline constexpr std::string_view kCurrentSchemaVersion = "1.12.0";

struct MigrationError {
  std::string message;
};

void debug_write(std::string& out, const MigrationError& e);

// A database at the current version or newer is left unchanged. Older databases are migrated
// step by step, each step in its own transaction.
std::expected<void, MigrationError> run_migrations(sqlite::Connection& conn, const SemVer& stored_version);

}  // namespace dropnote
