#include "library/sqlite/migrations/migration_runner.hpp"

#include "library/debug_format/debug_format.hpp"

namespace dropnote {

void debug_write(std::string& out, const MigrationError& e) { DebugStruct(out, "MigrationError").field("message", e.message).finish(); }

std::expected<void, MigrationError> run_migrations(sqlite::Connection&, const SemVer& stored_version) {
  static const SemVer current = *SemVer::parse(kCurrentSchemaVersion);
  if (stored_version >= current) return {};
  // The migration steps from 1.0.0 onward are not part of this build yet; refusing keeps an old
  // database untouched instead of opening it with a schema the commands do not expect.
  return std::unexpected(MigrationError{"The database schema version " + stored_version.text() +
                                        " is older than " + current.text() +
                                        " and migrating it is not supported yet"});
}

}  // namespace dropnote
