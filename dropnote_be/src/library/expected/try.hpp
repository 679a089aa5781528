// Early return for std::expected, the one form of error forwarding used across the node.
//
//   DROPNOTE_TRY(step());                      when step() failed, return its error
//   DROPNOTE_TRY_ASSIGN(auto row, read());     the same, and on success `row` is read()'s value
//
// The error is returned as std::unexpected, so it converts to the enclosing function's own error
// type where that type is constructible from it. The DROPNOTE_CO_ forms do the same with
// co_return, for coroutines.
#pragma once

#include <expected>
#include <utility>

#define DROPNOTE_TRY_CONCAT_INNER(a, b) a##b
#define DROPNOTE_TRY_CONCAT(a, b) DROPNOTE_TRY_CONCAT_INNER(a, b)
#define DROPNOTE_TRY_TEMP DROPNOTE_TRY_CONCAT(dropnote_try_outcome_, __LINE__)

#define DROPNOTE_TRY_IMPL(tmp, ret, expr)                  \
  do {                                                     \
    auto tmp = (expr);                                     \
    if (!tmp) ret std::unexpected(std::move(tmp.error())); \
  } while (0)
#define DROPNOTE_TRY_ASSIGN_IMPL(tmp, ret, decl, expr)   \
  auto tmp = (expr);                                     \
  if (!tmp) ret std::unexpected(std::move(tmp.error())); \
  decl = std::move(*tmp)

#define DROPNOTE_TRY(expr) DROPNOTE_TRY_IMPL(DROPNOTE_TRY_TEMP, return, expr)
#define DROPNOTE_TRY_ASSIGN(decl, expr) DROPNOTE_TRY_ASSIGN_IMPL(DROPNOTE_TRY_TEMP, return, decl, expr)
#define DROPNOTE_CO_TRY(expr) DROPNOTE_TRY_IMPL(DROPNOTE_TRY_TEMP, co_return, expr)
#define DROPNOTE_CO_TRY_ASSIGN(decl, expr) DROPNOTE_TRY_ASSIGN_IMPL(DROPNOTE_TRY_TEMP, co_return, decl, expr)
