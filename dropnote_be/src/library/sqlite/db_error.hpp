// Errors of the storage interface, and the one step that turns a command's failure into one.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <variant>

#include "library/sqlite/util/sqlite_error.hpp"

namespace dropnote {

enum class DbOperationType { Create, Read, Update, Delete };
std::string_view to_string(DbOperationType t);

struct DbOperationInfo {
  std::string table_name;
  DbOperationType operation_type;
  std::string description;
};

class DbError {
 public:
  enum class Kind { DataNotYetInitialized, Operation, Communication, Validation };

  static DbError data_not_yet_initialized() { return DbError(Kind::DataNotYetInitialized); }
  static DbError operation(DbOperationInfo info, sqlite::SqliteError source) {
    DbError e(Kind::Operation);
    e.info_ = std::move(info);
    e.source_ = std::move(source);
    return e;
  }
  static DbError communication(std::string source) {
    DbError e(Kind::Communication);
    e.message_ = std::move(source);
    return e;
  }
  static DbError validation(std::string message) {
    DbError e(Kind::Validation);
    e.message_ = std::move(message);
    return e;
  }

  Kind kind() const { return kind_; }
  const DbOperationInfo& info() const { return info_; }
  const sqlite::SqliteError& source() const { return source_; }
  // Validation's message, or the cause of a communication failure.
  const std::string& message() const { return message_; }
  std::string display() const;

 private:
  explicit DbError(Kind k) : kind_(k) {}
  Kind kind_;
  DbOperationInfo info_{};
  sqlite::SqliteError source_{};
  std::string message_;
};

// A command's own failure inside the actor.
struct DbUtilError {
  DbUtilError(sqlite::SqliteError e) : source(std::move(e)) {}
  DbUtilError(DbError e) : source(std::move(e)) {}
  std::variant<sqlite::SqliteError, DbError> source;  // Sqlite, or Custom
};

template <class T> using DbResult = std::expected<T, DbError>;
template <class T> using DbUtilResult = std::expected<T, DbUtilError>;

void debug_write(std::string& out, DbOperationType v);
void debug_write(std::string& out, const DbOperationInfo& v);
void debug_write(std::string& out, const DbError& v);
void debug_write(std::string& out, const DbUtilError& v);

// Logs a failure once at error level and converts it; success passes through untouched. The
// description is built only on failure.
DbError handle_db_util_error(DbUtilError error, std::string table_name, DbOperationType type, std::string description);

template <class T, class Describe>
DbResult<T> handle_db_error(DbUtilResult<T> outcome, std::string_view table_name, DbOperationType type,
                            Describe&& describe) {
  if (outcome) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*outcome);
    }
  }
  return std::unexpected(
      handle_db_util_error(std::move(outcome.error()), std::string(table_name), type, std::string(describe())));
}

}  // namespace dropnote
