/*
 * Walks the migration list and commits each due step together with its version number.
 * run_migrations() chooses the steps and stops at the first error. apply_migration() does the work
 * in a lambda that owns the transaction, so a failed step is already rolled back when the error is
 * logged.
 */
#include "library/sqlite/migrations/migration_runner.hpp"

#include <fmt/format.h>

#include "library/logging/log.hpp"

namespace dropnote {
namespace {

const log::Logger kLog("dropnote_be::library::sqlite::migrations");

}  // namespace

sqlite::Result<void> apply_migration(sqlite::Connection& conn, const Migration& migration, const log::Span& span) {
  const auto log = kLog.with_span(span);
  const auto label = fmt::format("{} ({} -> {})", migration.description, migration.from.text(), migration.to.text());
  log.info("Applying migration: {}", label);
  auto outcome = [&]() -> sqlite::Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = migration.up(*tx); !r) return r;
    if (auto r = conn.execute("UPDATE schema_version SET version = ?", migration.to.text()); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return tx->commit();  // the transaction rolls back on every earlier return
  }();
  if (!outcome) {
    log.error("Migration failed and was rolled back: {}: {}", label, outcome.error().display());
    return outcome;
  }
  log.info("Applied migration: {}", label);
  return {};
}

sqlite::Result<void> run_migrations(sqlite::Connection& conn, const SemVer& stored_version, const log::Span& span) {
  for (const auto& migration : all_migrations()) {
    // With 1.7.1 stored, 1.7.0 -> 1.7.1 is skipped and 1.7.1 -> 1.8.0 runs first; with 1.12.0
    // stored, nothing runs.
    if (migration.from < stored_version) continue;
    if (auto r = apply_migration(conn, migration, span); !r) return r;
  }
  return {};
}

}  // namespace dropnote
