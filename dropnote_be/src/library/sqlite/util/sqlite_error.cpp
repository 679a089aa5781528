/*
 * Builds SqliteError values for SQLite result codes and renders errors in two forms. display()
 * gives a sentence for people, while debug_write appends a structured form that names the kind and
 * its values. Both choose by kind and use only the fields that belong to it, so whoever builds an
 * error must fill those fields.
 */
#include "library/sqlite/util/sqlite_error.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "library/debug_format/debug_format.hpp"

namespace dropnote::sqlite {

SqliteError SqliteError::result_code(int code, std::string message) {
  auto e = of(Kind::ResultCode, std::move(message));
  e.code = code;
  return e;
}

std::string SqliteError::display() const {
  switch (kind) {
    // A foreign key failure, code 787, reads "constraint failed (code 787): FOREIGN KEY constraint
    // failed": the general text, the exact code, then the connection's message.
    case Kind::ResultCode: return fmt::format("{} (code {}): {}", sqlite3_errstr(code), code, message);
    case Kind::QueryReturnedNoRows: return "Query returned no rows";
    case Kind::InvalidColumnType:
      return fmt::format("Invalid column type {} at index: {}, name: {}", column_type, column, column_name);
    case Kind::FromSqlConversionFailure:
      return fmt::format("Conversion error from type {} at index: {}, {}", column_type, column, message);
    case Kind::ToSqlConversionFailure: return fmt::format("Conversion error for storing: {}", message);
    case Kind::IntegralValueOutOfRange:
      return fmt::format("Integer {} out of range at index {}", value, column);
    case Kind::InvalidPath: return fmt::format("Invalid database path: {}", message);
  }
  // Each named kind has returned by now. Having no default case lets a compiler warn when a new
  // kind is added without its text.
  return message;
}

void debug_write(std::string& out, const SqliteError& e) {
  switch (e.kind) {
    case SqliteError::Kind::ResultCode:
      DebugStruct(out, "SqliteFailure")
          .field("code", e.code)
          .raw_field("description", quote_text(sqlite3_errstr(e.code)))
          .field("message", e.message)
          .finish();
      return;
    case SqliteError::Kind::QueryReturnedNoRows: out += "QueryReturnedNoRows"; return;
    case SqliteError::Kind::InvalidColumnType:
      // Statement fills column_type with a fixed word from type_name, such as Text, so it goes in
      // raw, unlike the column name.
      DebugTuple(out, "InvalidColumnType").item(e.column).item(e.column_name).raw_item(e.column_type).finish();
      return;
    case SqliteError::Kind::FromSqlConversionFailure:
      DebugTuple(out, "FromSqlConversionFailure").item(e.column).raw_item(e.column_type).item(e.message).finish();
      return;
    case SqliteError::Kind::ToSqlConversionFailure:
      DebugTuple(out, "ToSqlConversionFailure").item(e.message).finish();
      return;
    case SqliteError::Kind::IntegralValueOutOfRange:
      DebugTuple(out, "IntegralValueOutOfRange").item(e.column).item(e.value).finish();
      return;
    case SqliteError::Kind::InvalidPath: DebugTuple(out, "InvalidPath").item(e.message).finish(); return;
  }
}

}  // namespace dropnote::sqlite
