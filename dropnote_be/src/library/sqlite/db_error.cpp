/*
 * Turns database failures into text and into the error a caller receives. handle_db_util_error
 * logs a low-level failure in full, then wraps an SQLite error with its operation or passes a
 * DbError on unchanged. The display text stays short, while the debug_write overloads print the
 * whole structure, description included, for the log.
 */
#include "library/sqlite/db_error.hpp"

#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"

namespace dropnote {

std::string_view to_string(DbOperationType t) {
  switch (t) {
    case DbOperationType::Create: return "Create";
    case DbOperationType::Read: return "Read";
    case DbOperationType::Update: return "Update";
    case DbOperationType::Delete: return "Delete";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Unknown";
}

std::string DbError::display() const {
  switch (kind_) {
    case Kind::DataNotYetInitialized: return "The type of data queried was not yet initialized";
    case Kind::Operation:
      // A failed read of contacts gives "Database operation error: Read on table contacts"; the
      // description and the SQLite source are left out.
      return "Database operation error: " + std::string(to_string(info_.operation_type)) + " on table " + info_.table_name;
    case Kind::Communication: return "Database communication error";
    case Kind::Validation: return "Validation error: " + message_;
  }
  return {};
}

void debug_write(std::string& out, DbOperationType v) { out += to_string(v); }

void debug_write(std::string& out, const DbOperationInfo& v) {
  DebugStruct(out, "DbOperationInfo")
      .field("table_name", v.table_name)
      .field("operation_type", v.operation_type)
      .field("description", v.description)
      .finish();
}

void debug_write(std::string& out, const DbError& v) {
  switch (v.kind()) {
    case DbError::Kind::DataNotYetInitialized: out += "DataNotYetInitialized"; return;
    case DbError::Kind::Operation:
      DebugStruct(out, "Operation").field("info", v.info()).field("source", v.source()).finish();
      return;
    case DbError::Kind::Communication: DebugStruct(out, "Communication").field("source", v.message()).finish(); return;
    case DbError::Kind::Validation: DebugStruct(out, "Validation").field("message", v.message()).finish(); return;
  }
}

void debug_write(std::string& out, const DbUtilError& v) {
  if (auto* s = std::get_if<sqlite::SqliteError>(&v.source)) {
    DebugStruct(out, "Sqlite").field("source", *s).finish();
  } else {
    DebugStruct(out, "Custom").field("source", std::get<DbError>(v.source)).finish();
  }
}

DbError handle_db_util_error(DbUtilError error, std::string table_name, DbOperationType type, std::string description) {
  static const log::Logger logger("dropnote_be::library::sqlite::util");
  // The description (with the command's argument) is kept out of the error's display and shown here only.
  DbOperationInfo info{std::move(table_name), type, std::move(description)};
  // Has to come before the returns below, which move `error` and `info` away.
  logger.error("{} in {}", debug_string(error), debug_string(info));
  if (auto* s = std::get_if<sqlite::SqliteError>(&error.source)) {
    return DbError::operation(std::move(info), std::move(*s));
  }
  // A DbError keeps its own kind, so the table, operation and description appear only in the log
  // line.
  return std::get<DbError>(std::move(error.source));
}

}  // namespace dropnote
