// The database library's error value: an SQLite result code with its message, or one of the
// conditions the commands rely on (no row, wrong column type, failed conversions).
#pragma once

#include <cstdint>
#include <string>

namespace dropnote::sqlite {

struct SqliteError {
  enum class Kind {
    ResultCode,
    QueryReturnedNoRows,
    InvalidColumnType,
    FromSqlConversionFailure,
    ToSqlConversionFailure,
    IntegralValueOutOfRange,
    InvalidPath,
  };
  Kind kind = Kind::ResultCode;
  int code = 0;             // extended result code, for ResultCode
  std::string message;      // SQLite's message, or the converter's error
  int column = -1;          // for the column conditions
  std::string column_name;  // for the column conditions
  std::string column_type;  // SQLite type of the stored value, for the column conditions
  std::int64_t value = 0;   // for IntegralValueOutOfRange

  static SqliteError of(Kind kind, std::string message = {}) {
    SqliteError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
  }
  static SqliteError result_code(int code, std::string message);
  static SqliteError no_rows() { return of(Kind::QueryReturnedNoRows); }
  static SqliteError to_sql(std::string message) { return of(Kind::ToSqlConversionFailure, std::move(message)); }

  std::string display() const;
};

void debug_write(std::string& out, const SqliteError& e);

}  // namespace dropnote::sqlite
