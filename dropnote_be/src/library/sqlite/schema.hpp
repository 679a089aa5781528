// The schema of a new database, at the current version (1.12.0).
#pragma once

namespace dropnote {

// Each table made with CREATE TABLE IF NOT EXISTS, in dependency order; executed as one batch.
extern const char* const kSchemaSql;

}  // namespace dropnote
