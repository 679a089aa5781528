#include "library/sqlite/open_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/runtime/spawn.hpp"
#include "library/sqlite/actor/sqlite_actor.hpp"
#include "library/sqlite/migrations/migration_runner.hpp"
#include "library/sqlite/schema.hpp"

namespace dropnote {
namespace {

const log::Logger kMigrationsLog("dropnote_be::library::sqlite::migrations");
const log::Logger kOpenLog("dropnote_be::library::sqlite::open_database");

// Whether `path` names a plain file that exists and is empty. Such a file would silently become
// a new database with a new identity, which is never what its owner had in it.
bool exists_empty(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// A damaged database may open and serve for a while before a query hits the damage: the owner
// hears of it at start-up. Nothing is repaired, replaced or removed.
void report_damage(sqlite::Connection& conn, const std::string& path, const log::Logger& log) {
  auto checked = conn.query_rows("PRAGMA quick_check(10)", [](const sqlite::Statement& s) { return s.get_text(0); });
  if (!checked) {
    log.error("Database file {} failed its quick check: {}", path, debug_string(checked.error()));
    return;
  }
  if (checked->size() == 1 && checked->front() == "ok") return;
  std::string found;
  for (const auto& row : *checked) {
    for (char c : row) found += c == '\n' ? ' ' : c;  // one log line
    found += "; ";
  }
  found.resize(found.size() - 2);
  log.error("Database file {} failed its quick check: {}", path, found);
}

// SQLite would create a missing file with the process umask (usually world-readable); the file
// holds private keys, so it is made private before SQLite sees it. Journal files take the
// database file's mode.
void create_private_file_if_missing(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  if (path.find('\0') != std::string::npos) return;  // refused by the open that follows
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Any other failure (it exists, the folder is missing, ...) is left to SQLite to report.
}

std::string failure(const sqlite::SqliteError& e) { return "Failed to initialize database: " + debug_string(e); }

}  // namespace

std::expected<sqlite::Connection, std::string> open_connection(const std::string& db_path, const log::Span& span) {
  const auto log = kOpenLog.with_span(span);
  const bool was_empty = exists_empty(db_path);
  if (was_empty) log.error("Database file {} exists but is empty: it is set up as a new database with a new identity", db_path);
  create_private_file_if_missing(db_path);
  auto opened = sqlite::Connection::open(db_path);
  if (!opened) return std::unexpected(failure(opened.error()));
  auto conn = std::move(*opened);
  if (auto r = conn.set_busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(failure(r.error()));
  if (!was_empty) report_damage(conn, db_path, log);
  // Write-ahead logging: a commit appends to the log and syncs it once, where a rollback journal
  // is created, synced and removed around the database's own syncs. With synchronous FULL every
  // commit is still on the device before it returns. The mode stays with the file (a file made
  // before is converted on its next opening); other SQLite programs open it as before.
  if (auto r = conn.execute_batch("PRAGMA journal_mode = WAL"); !r) return std::unexpected(failure(r.error()));
  if (auto r = conn.execute_batch("PRAGMA synchronous = FULL"); !r) return std::unexpected(failure(r.error()));
  if (auto r = conn.execute_batch("PRAGMA foreign_keys = ON"); !r) return std::unexpected(failure(r.error()));
  if (auto r = conn.execute_batch("CREATE TABLE IF NOT EXISTS schema_version (version TEXT NOT NULL)"); !r) {
    return std::unexpected(failure(r.error()));
  }
  auto count = conn.query_row("SELECT COUNT(*) FROM schema_version", [](const sqlite::Statement& s) { return s.get_i64(0); });
  if (!count) return std::unexpected(failure(count.error()));
  if (*count == 0) {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(failure(tx.error()));
    if (auto r = conn.execute_batch(kSchemaSql); !r) return std::unexpected(failure(r.error()));
    if (auto r = conn.execute("INSERT INTO schema_version (version) VALUES (?)", kCurrentSchemaVersion); !r) {
      return std::unexpected(failure(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(failure(r.error()));
  }
  auto text = conn.query_row("SELECT version FROM schema_version", [](const sqlite::Statement& s) { return s.get_text(0); });
  if (!text) return std::unexpected(failure(text.error()));
  auto version = SemVer::parse(*text);
  if (!version) return std::unexpected("Failed to parse the stored schema version \"" + *text + "\": " + version.error());
  kMigrationsLog.with_span(span).info("Current DB version: {}", version->text());
  if (auto r = run_migrations(conn, *version, span); !r) return std::unexpected(failure(r.error()));
  return conn;
}

std::expected<OpenedDatabase, std::string> try_open_database(const std::string& db_path, asio::any_io_executor executor,
                                                            const log::Span& span) {
  auto [sender, receiver] = runtime::make_channel<DbCommand>(executor, kDbCommandChannelCapacity);
  auto conn = open_connection(db_path, span);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto cache = std::make_shared<DropnoteCache>();
  auto actor = start_sqlite_actor(std::move(receiver), std::move(*conn), executor, cache);
  return OpenedDatabase{SqliteStorage(std::move(sender), std::move(executor), std::move(cache)), std::move(actor)};
}

SqliteStorage open_database(const std::string& db_path, asio::any_io_executor executor, const log::Span& span) {
  auto opened = try_open_database(db_path, std::move(executor), span);
  if (!opened) runtime::exit_failure(opened.error());
  opened->actor.detach();
  return std::move(opened->storage);
}

}  // namespace dropnote
