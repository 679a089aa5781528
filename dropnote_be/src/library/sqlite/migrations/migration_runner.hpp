// Brings an existing database from its stored schema version to the current one.
//
// A migration runs when its `from` version is not below the stored version (SemVer precedence);
// the stored version read at start decides for the whole list, not the versions written by
// earlier steps. Each migration runs in a transaction of its own together with the update of
// `schema_version` to its `to` version, so a failure rolls back only that migration and stops
// the runner: the database stays at the last version committed, and the next open resumes there.
#pragma once

#include <expected>
#include <string_view>

#include "library/sqlite/migrations/all_migrations.hpp"
#include "library/sqlite/migrations/semver.hpp"
#include "library/logging/log.hpp"
#include "library/sqlite/util/connection.hpp"

namespace dropnote {

inline constexpr std::string_view kCurrentSchemaVersion = "1.12.0";

// One migration in its own transaction, with its log lines (inside `span`) and version update.
sqlite::Result<void> apply_migration(sqlite::Connection& conn, const Migration& migration, const log::Span& span = nullptr);

// Every migration of the list that the stored version calls for, in list order; the error is
// that of the first migration that failed.
sqlite::Result<void> run_migrations(sqlite::Connection& conn, const SemVer& stored_version, const log::Span& span = nullptr);

}  // namespace dropnote
