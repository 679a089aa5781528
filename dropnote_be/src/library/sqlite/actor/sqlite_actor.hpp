// The database actor: owns the node's one SQLite connection on a thread of its own and runs the
// commands one at a time, in arrival order, answering each on its reply channel.
//
// Single-row writes that are already waiting together (a node receiving many small files at
// once, a sender recording their statuses) run in one transaction, so that they cost one sync of
// the log between them instead of one each. Each is answered only after that commit; a write that
// fails is undone alone (its statement), and a failed commit fails every write of the group.
// Only a sent file's status is committed without waiting for the device (see needs_no_sync in
// the implementation); every other write is on the device before it is answered.
#pragma once

#include <memory>
#include <thread>

#include <asio/any_io_executor.hpp>

#include "library/sqlite/db_command.hpp"
#include "library/sqlite/dropnote_cache/dropnote_cache.hpp"
#include "library/sqlite/util/connection.hpp"

namespace dropnote {

// Runs until every sender of the channel is gone and no command is left, then closes the
// connection. Blocks the calling thread; never call it on a scheduler thread. `executor` is the
// channel's executor, where each receive runs (it must be running for commands to arrive).
// `cache`, when given, is kept as its header says.
void sqlite_actor_loop(DbCommandReceiver commands, sqlite::Connection conn, asio::any_io_executor executor,
                       std::shared_ptr<DropnoteCache> cache = nullptr);

// Runs sqlite_actor_loop on a new thread.
std::thread start_sqlite_actor(DbCommandReceiver commands, sqlite::Connection conn, asio::any_io_executor executor,
                               std::shared_ptr<DropnoteCache> cache = nullptr);

// Runs one command on the connection and answers it (exposed for the loop and its tests); a
// dropnote it reads goes into `cache`.
void run_db_command(sqlite::Connection& conn, DbCommand command, DropnoteCache* cache = nullptr);

// Whether a command leaves every dropnote, and who may reach it, as it was: reads, and the
// writes of pending and received files' records.
bool keeps_dropnotes(const DbCommand& command);

// At most this many writes share a commit.
inline constexpr std::size_t kMaxGroupedWrites = 64;

}  // namespace dropnote
