// The migration list: every schema step from 1.0.0 to the current version, in the order the
// runner applies them. Each step runs inside the transaction it is given, with foreign keys on,
// and either changes the schema completely or fails with the SQLite error of its first failing
// statement (the runner then rolls the transaction back).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "library/sqlite/migrations/semver.hpp"
#include "library/sqlite/util/connection.hpp"

namespace dropnote {

struct Migration {
  SemVer from;
  SemVer to;
  std::string_view description;
  sqlite::Result<void> (*up)(sqlite::Transaction& tx);
};

// The 13 steps from 1.0.0 to 1.12.0.
const std::vector<Migration>& all_migrations();

}  // namespace dropnote
