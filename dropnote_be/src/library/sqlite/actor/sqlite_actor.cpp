/*
 * Runs queued database commands against one SQLite connection on one thread. sqlite_actor_loop
 * takes a batch from the channel, hands each run of groupable writes to run_group and passes the
 * other commands to run_db_command one by one. Two or more grouped writes normally share a
 * transaction, and their answers are held until it has ended; a command run alone is answered as
 * soon as its outcome is known. The connection and the optional cache are the shared state: reads
 * of a single dropnote fill the cache, and it is emptied before a command that may change what it
 * holds.
 */
#include "library/sqlite/actor/sqlite_actor.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <functional>
#include <future>

#include <sqlite3.h>

#include "library/debug_format/debug_format.hpp"
#include "library/runtime/spawn.hpp"
#include "library/sqlite/actor/commands.hpp"

namespace dropnote {
namespace {

using Op = DbOperationType;

// Answers through handle_db_error; a caller that went away is not an error and is not logged.
template <class T, class Describe>
void answer(DbReply<T>& reply, DbUtilResult<T> outcome, std::string_view table, Op type, Describe&& describe) {
  reply.send(handle_db_error<T>(std::move(outcome), table, type, std::forward<Describe>(describe)));
}

// Visitor with one overload per alternative of DbCommand; an alternative without an overload does
// not compile in run_db_command. Each overload runs its statement first and then answers. The
// describers capture the command by reference, so the command has to outlive the call to answer.
struct Runner {
  sqlite::Connection& conn;
  // Not owned and may be null, in which case reads are not remembered.
  DropnoteCache* cache;

  void operator()(db_command::GetDropnote& c) {
    const log::Logger log("dropnote_be::library::sqlite::actor", c.span);
    // Named, so that the span lasts until the handler returns and covers both the query and the
    // answer.
    const auto span = log.child_span(log::Level::Info, "handle_get_dropnote", {{"id", debug_string(c.id.value)}});
    (void)span;
    auto found = actor::get_dropnote(conn, c.id);
    // Has to come before the answer, which moves `found` away. A failed read leaves the cache as
    // it is.
    if (found && cache) cache->remember(*found);
    answer(c.reply, std::move(found), "dropnotes", Op::Read, [&] { return "Retrieve dropnote with ID " + c.id.value; });
  }
  void operator()(db_command::GetAllDropnotes& c) {
    answer(c.reply, actor::get_all_dropnotes(conn), "dropnotes", Op::Read, [] { return "Retrieve all dropnotes"; });
  }
  void operator()(db_command::CreateDropnote& c) {
    // The record is passed on without a move because the describer may still print it after the
    // write has run.
    answer(c.reply, actor::create_dropnote(conn, c.record), "dropnotes", Op::Create,
           [&] { return "Create dropnote " + debug_string(c.record); });
  }
  void operator()(db_command::UpdateDropnote& c) {
    answer(c.reply, actor::update_dropnote(conn, c.record), "dropnotes", Op::Update,
           [&] { return "Update dropnote " + debug_string(c.record); });
  }
  void operator()(db_command::DeleteDropnote& c) {
    answer(c.reply, actor::delete_dropnote(conn, c.id), "dropnotes", Op::Delete,
           [&] { return "Delete dropnote with ID " + c.id.value; });
  }
  void operator()(db_command::GetContactName& c) {
    answer(c.reply, actor::get_contact_name(conn, c.contact_id), "contacts", Op::Read,
           [&] { return "Retrieve contact name with ID " + c.contact_id; });
  }
  void operator()(db_command::GetContactPublicKeys& c) {
    answer(c.reply, actor::get_contact_public_keys(conn, c.contact_id), "contacts", Op::Read,
           [&] { return "Retrieve contact public keys with ID " + c.contact_id; });
  }
  void operator()(db_command::GetContactNames& c) {
    answer(c.reply, actor::get_contact_names(conn, c.contact_ids), "contacts", Op::Read,
           [&] { return "Retrieve contacts with IDs " + debug_string(c.contact_ids); });
  }
  void operator()(db_command::GetContact& c) {
    answer(c.reply, actor::get_contact(conn, c.id), "contacts", Op::Read,
           [&] { return "Retrieve contact with ID " + c.id.value; });
  }
  void operator()(db_command::GetAllContacts& c) {
    answer(c.reply, actor::get_all_contacts(conn), "contacts", Op::Read, [] { return "Retrieve all contacts"; });
  }
  void operator()(db_command::UpdateContact& c) {
    answer(c.reply, actor::update_contact(conn, c.contact), "contacts", Op::Update,
           [&] { return "Update a contact " + debug_string(c.contact); });
  }
  void operator()(db_command::DeleteContact& c) {
    answer(c.reply, actor::delete_contact(conn, c.id), "contacts", Op::Delete,
           [&] { return "Delete contact with ID " + c.id.value; });
  }
  // Descriptions are logged when an operation fails, so this one is a fixed text without the keys.
  void operator()(db_command::StoreNodeKeys& c) {
    answer(c.reply, actor::store_node_keys(conn, c.keys), "node_keys", Op::Update, [] { return "Store node keys"; });
  }
  void operator()(db_command::GetNodeKeys& c) {
    // The table argument is a label for the error text and not an SQL name, which is why it can
    // name two tables.
    answer(c.reply, actor::get_node_keys(conn), "node_keys and self_contact", Op::Read,
           [] { return "Retrieve node keys and self contact"; });
  }
  void operator()(db_command::GetRemoteDropnote& c) {
    answer(c.reply, actor::get_remote_dropnote(conn, c.id), "remote_dropnotes", Op::Read,
           [&] { return "Retrieve remote dropnote with ID " + c.id.value; });
  }
  void operator()(db_command::GetRemoteDropnotesByContact& c) {
    answer(c.reply, actor::get_remote_dropnotes_by_contact(conn, c.contact_id), "remote_dropnotes", Op::Read,
           [&] { return "Retrieve remote dropnotes for contact with ID " + c.contact_id; });
  }
  void operator()(db_command::GetAllRemoteDropnotes& c) {
    answer(c.reply, actor::get_all_remote_dropnotes(conn), "remote_dropnotes", Op::Read,
           [] { return "Retrieve all remote dropnotes"; });
  }
  void operator()(db_command::CreateRemoteDropnote& c) {
    answer(c.reply, actor::create_remote_dropnote(conn, c.remote), "remote_dropnotes", Op::Create,
           [&] { return "Create remote dropnote " + debug_string(c.remote); });
  }
  void operator()(db_command::UpdateRemoteDropnote& c) {
    answer(c.reply, actor::update_remote_dropnote(conn, c.remote), "remote_dropnotes", Op::Update,
           [&] { return "Update remote dropnote " + debug_string(c.remote); });
  }
  void operator()(db_command::DeleteRemoteDropnote& c) {
    answer(c.reply, actor::delete_remote_dropnote(conn, c.id), "remote_dropnotes", Op::Delete,
           [&] { return "Delete remote dropnote with ID " + c.id.value; });
  }
  void operator()(db_command::GetPendingFile& c) {
    answer(c.reply, actor::get_pending_file(conn, c.id), "pending_files", Op::Read,
           [&] { return "Retrieve pending file with ID " + c.id.value; });
  }
  void operator()(db_command::GetPendingFilesByTarget& c) {
    answer(c.reply, actor::get_pending_files_by_target(conn, c.target), "pending_files", Op::Read,
           [&] { return "Retrieve pending files for target dropnote with ID " + c.target.value; });
  }
  void operator()(db_command::GetAllPendingFiles& c) {
    answer(c.reply, actor::get_all_pending_files(conn), "pending_files", Op::Read,
           [] { return "Retrieve all pending files"; });
  }
  void operator()(db_command::CreatePendingFiles& c) {
    // Describes the command by its number of paths: three paths give "Create 3 pending files".
    answer(c.reply, actor::create_pending_files(conn, c.files), "pending_files", Op::Create,
           [&] { return "Create " + std::to_string(c.files.file_paths.size()) + " pending files"; });
  }
  void operator()(db_command::UpdatePendingFileStatus& c) {
    answer(c.reply, actor::update_pending_file_status(conn, c.id, c.status), "pending_files", Op::Update,
           [&] { return "Update pending file status to " + c.status.to_text(); });
  }
  void operator()(db_command::DeletePendingFile& c) {
    answer(c.reply, actor::delete_pending_file(conn, c.id), "pending_files", Op::Delete,
           [&] { return "Delete pending file with ID " + c.id.value; });
  }
  void operator()(db_command::CreateReceivedFile& c) {
    answer(c.reply, actor::create_received_file(conn, c.file), "received_files", Op::Create,
           [&] { return "Create received file record for " + c.file.file_name; });
  }
  void operator()(db_command::GetReceivedFilesForDropnote& c) {
    answer(c.reply, actor::get_received_files_for_dropnote(conn, c.dropnote_id), "received_files", Op::Read,
           [&] { return "List received files for dropnote " + c.dropnote_id.value; });
  }
  void operator()(db_command::FindReceivedFiles& c) {
    answer(c.reply, actor::find_received_files(conn, c.lookup), "received_files", Op::Read,
           [&] { return "Find received files named " + c.lookup.file_name; });
  }
  void operator()(db_command::DeleteReceivedFile& c) {
    answer(c.reply, actor::delete_received_file(conn, c.id), "received_files", Op::Delete,
           [] { return "Delete received file"; });
  }
  void operator()(db_command::GetFullSelfContact& c) {
    answer(c.reply, actor::get_full_self_contact(conn), "self_contact", Op::Read,
           [] { return "Retrieve self contact information"; });
  }
  void operator()(db_command::GetSelfContactDisplay& c) {
    answer(c.reply, actor::get_self_contact_display(conn), "self_contact", Op::Read,
           [] { return "Retrieve self contact display information"; });
  }
  void operator()(db_command::UpdateSelfContactName& c) {
    answer(c.reply, actor::update_self_contact_name(conn, c.name), "self_contact", Op::Update,
           [] { return "Update self contact name"; });
  }
  void operator()(db_command::UpdateIdentity& c) {
    answer(c.reply, actor::update_identity(conn, c.identity), "self_contact", Op::Update,
           [] { return "Update self contact identity"; });
  }
  void operator()(db_command::GetSelfContactPublic& c) {
    answer(c.reply, actor::get_self_contact_public(conn), "self_contact", Op::Read,
           [] { return "Retrieve self contact public information"; });
  }
  void operator()(db_command::RegisterContact& c) {
    answer(c.reply, actor::register_contact(conn, c.contact), "contacts", Op::Create,
           [] { return "Register a contact"; });
  }
};

}  // namespace

// Takes the command by value, so its arguments and reply sender live until the answer has been
// sent. It is visited as an lvalue because Runner's overloads take non-const references.
void run_db_command(sqlite::Connection& conn, DbCommand command, DropnoteCache* cache) {
  std::visit(Runner{conn, cache}, command);
}

namespace {
// True when C is exactly one of Kinds; with no Kinds the fold is false.
template <class C, class... Kinds>
constexpr bool one_of = (std::is_same_v<C, Kinds> || ...);
}  // namespace

// Decides by the command's type alone; its arguments are not looked at. A kind missing from the
// list counts as changing dropnotes, so forgetting to list a new read costs cache hits, while
// wrongly listing a write would let the cache serve old state.
bool keeps_dropnotes(const DbCommand& command) {
  namespace c = db_command;
  return std::visit(
      []<class C>(const C&) {
        // For example, CreatePendingFiles is listed and leaves the cache alone, while
        // UpdateContact and UpdateSelfContactName are not and empty it. A listed command that
        // starts to change dropnotes must be taken out.
        return one_of<C, c::GetDropnote, c::GetAllDropnotes, c::GetContactName, c::GetContactPublicKeys, c::GetContactNames,
                      c::GetContact, c::GetAllContacts, c::GetNodeKeys, c::GetRemoteDropnote, c::GetRemoteDropnotesByContact,
                      c::GetAllRemoteDropnotes, c::GetPendingFile, c::GetPendingFilesByTarget, c::GetAllPendingFiles,
                      c::CreatePendingFiles, c::UpdatePendingFileStatus, c::DeletePendingFile, c::CreateReceivedFile,
                      c::GetReceivedFilesForDropnote, c::FindReceivedFiles, c::DeleteReceivedFile, c::GetFullSelfContact,
                      c::GetSelfContactDisplay, c::GetSelfContactPublic>;
      },
      command);
}

namespace {

// Two other places depend on this choice. run_held needs a branch for each kind accepted here,
// since its final std::get throws on any other. The loop sends groupable commands to run_group
// without asking keeps_dropnotes, so each kind must also be one that leaves the cache valid.
bool groupable(const DbCommand& c) {
  return std::holds_alternative<db_command::UpdatePendingFileStatus>(c) ||
         std::holds_alternative<db_command::CreateReceivedFile>(c);
}

// A grouped write's answer, held until the group's transaction has ended: called with the
// failure that undid the write after it ran (a failed commit), if any.
using HeldAnswer = std::function<void(const std::optional<DbUtilError>&)>;

// Takes over the reply and the outcome and returns the call that will deliver them. The
// description is a finished string here, so the held answer does not refer back to the command.
template <class T>
HeldAnswer hold(DbReply<T>& reply, DbUtilResult<T> outcome, std::string table, Op type, std::string description) {
  // std::function needs a copyable callable; shared pointers give it that even if the sender or
  // the outcome can only be moved. The call uses both up, so each held answer is to be called
  // once.
  auto r = std::make_shared<DbReply<T>>(std::move(reply));
  auto o = std::make_shared<DbUtilResult<T>>(std::move(outcome));
  return [r, o, table = std::move(table), type, description = std::move(description)](const std::optional<DbUtilError>& undone) {
    // Replaces a success only; a write that failed by itself keeps its own error. If the second of
    // three writes fails and then the commit fails, the first and third get the commit's error and
    // the second gets its own.
    if (undone && *o) *o = std::unexpected(*undone);
    r->send(handle_db_error<T>(std::move(*o), table, type, [&] { return description; }));
  };
}

// Runs one groupable write inside the open transaction; its answer waits.
HeldAnswer run_held(sqlite::Connection& conn, DbCommand& command) {
  // The statement runs now, while hold's arguments are evaluated; only the sending waits.
  if (auto* u = std::get_if<db_command::UpdatePendingFileStatus>(&command)) {
    return hold(u->reply, actor::update_pending_file_status(conn, u->id, u->status), "pending_files", Op::Update,
                "Update pending file status to " + u->status.to_text());
  }
  auto& c = std::get<db_command::CreateReceivedFile>(command);
  return hold(c.reply, actor::create_received_file(conn, c.file), "received_files", Op::Create,
              "Create received file record for " + c.file.file_name);
}

// A file's Sent status need not be on the device before it is answered: should the machine go
// down before a later commit or checkpoint syncs the log, the file is sent again, and its
// receiver keeps the copy it holds. A stopped process loses nothing (the log is written).
bool needs_no_sync(const DbCommand& c) {
  // Null for any other kind of command, so received files and every other status keep the synced
  // commit.
  const auto* u = std::get_if<db_command::UpdatePendingFileStatus>(&c);
  return u && u->status == FileStatus::sent();
}

// Commits made while it lives write the log without syncing it, when `relaxed`; every other
// commit syncs as the connection was opened to (the next sync of the log carries the relaxed
// ones along).
class UnsyncedCommits {
 public:
  UnsyncedCommits(sqlite::Connection& conn, bool relaxed)
      : conn_(conn), relaxed_(relaxed && conn.execute_batch("PRAGMA synchronous = NORMAL").has_value()) {}
  ~UnsyncedCommits() {
    // Sets FULL as a fixed value, not the level found earlier, so this relies on a connection
    // opened with FULL. Carrying on after a failure would answer later writes before they are on
    // the device, hence the abort.
    if (relaxed_ && !conn_.execute_batch("PRAGMA synchronous = FULL"))
      runtime::abort_with("database actor could not make its commits synced again");
  }
  // A copy would switch syncing back on when it was destroyed, while the first object still
  // counted on the relaxed level.
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

 private:
  sqlite::Connection& conn_;
  bool relaxed_;
};

// Needs a non-empty group of groupable commands. Say the third of five writes ends the
// transaction: `next` stops at 2, the three held answers go out with that failure, and the writes
// at 3 and 4 then run one by one.
void run_group(sqlite::Connection& conn, std::vector<DbCommand>& group, DropnoteCache* cache) {
  // One write that needs the sync makes the whole group's commit synced. Declared before the
  // transaction because SQLite does not change this level inside one; being destroyed in reverse
  // order, the transaction is gone before the level is restored.
  const UnsyncedCommits unsynced(conn, std::all_of(group.begin(), group.end(), needs_no_sync));
  // A lone write commits by itself in autocommit mode, so a transaction would add nothing.
  if (group.size() == 1) return run_db_command(conn, std::move(group.front()), cache);
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) {
    // Without a transaction each write still runs, with a commit and an answer of its own.
    for (auto& c : group) run_db_command(conn, std::move(c), cache);
    return;
  }
  std::vector<HeldAnswer> held;
  std::size_t next = 0;
  for (; next < group.size(); ++next) {
    // Stored before the check below, so that the write which ended the transaction is answered
    // along with those before it.
    held.push_back(run_held(conn, group[next]));
    // A failure that ends the transaction itself (a full disk, say) undoes the writes before
    // it as well: those are answered with it, the rest run on their own.
    if (sqlite3_get_autocommit(conn.raw())) break;
  }
  std::optional<DbUtilError> undone;
  // True only after the break, even when the last write caused it, as `next` is then size - 1. No
  // transaction is left to commit in that case.
  if (next < group.size()) {
    // Both calls describe the connection's most recent failure, so no other statement may run on
    // it before this line.
    undone = DbUtilError(sqlite::SqliteError::result_code(sqlite3_extended_errcode(conn.raw()), sqlite3_errmsg(conn.raw())));
  } else if (auto committed = tx->commit(); !committed) {
    undone = DbUtilError(std::move(committed.error()));
  }
  // Sent before the remaining writes run, which keeps the answers in arrival order.
  for (auto& answer : held) answer(undone);
  // The increment skips the write that broke the loop. After a full pass `next` is already size,
  // so nothing runs here.
  for (++next; next < group.size(); ++next) run_db_command(conn, std::move(group[next]), cache);
}

// Behind a groupable write, the groupable writes queued after it (up to the bound; a command of
// another kind that follows them comes last). The channel's lock makes this safe on any thread,
// and a sender it frees is resumed on its own executor.
void take_queued(std::vector<DbCommand>& batch, DbCommandReceiver& commands) {
  // An empty batch means the channel has ended. A first command of another kind is left alone, so
  // it does not wait for others.
  if (batch.empty() || !groupable(batch.front())) return;
  // The bound counts the command already in the batch: with a limit of 64, at most 63 are added.
  while (batch.size() < kMaxGroupedWrites) {
    auto more = commands.try_receive();
    if (!more) return;
    // Whether a command is groupable is known only once it has been taken out of the channel, so
    // one of another kind stays in the batch and ends it.
    const bool last = !groupable(*more);
    batch.push_back(std::move(*more));
    if (last) return;
  }
}

// The next command with what take_queued adds; empty once the channel has ended.
std::vector<DbCommand> receive_batch(DbCommandReceiver& commands, const asio::any_io_executor& executor) {
  std::vector<DbCommand> batch;
  // A command already waiting is taken here, on the actor's thread, without a hand-off.
  if (auto waiting = commands.try_receive()) {
    batch.push_back(std::move(*waiting));
    take_queued(batch, commands);
    return batch;
  }
  // Otherwise the wait runs on the channel's executor, where its senders run too; this thread
  // blocks until it has completed.
  std::promise<std::vector<DbCommand>> next;
  auto arrived = next.get_future();
  // The coroutine uses this function's locals by reference, which holds because the thread stays
  // blocked below until the result is set. The executor must therefore be run by another thread,
  // or the wait would not end.
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        std::vector<DbCommand> received;
        // An ended channel gives no command; `received` then stays empty, and that tells the loop
        // to stop.
        if (auto first = co_await commands.receive()) received.push_back(std::move(*first));
        take_queued(received, commands);
        next.set_value(std::move(received));
      },
      [&](std::exception_ptr e) {
        // Without an exception this must leave `next` alone: the value was delivered and
        // receive_batch may already have returned.
        if (e) next.set_exception(e);
      });
  try {
    return arrived.get();
  } catch (...) {
    // Returning an empty batch instead would look like the normal end of the channel and stop the
    // actor quietly.
    runtime::abort_with("database actor failed: " + runtime::describe_exception(std::current_exception()));
  }
}

}  // namespace

void sqlite_actor_loop(DbCommandReceiver commands, sqlite::Connection conn, asio::any_io_executor executor,
                       std::shared_ptr<DropnoteCache> cache) {
  for (;;) {
    auto batch = receive_batch(commands, executor);
    // The only way out of the loop; receive_batch returns at least one command as long as the
    // channel lives.
    if (batch.empty()) break;
    std::vector<DbCommand> group;
    for (auto& command : batch) {
      if (groupable(command)) {
        group.push_back(std::move(command));
        continue;
      }
      // Commands collected so far run before this one, which keeps arrival order. A batch of
      // write, write, read runs the two writes as a group and then the read.
      if (!group.empty()) run_group(conn, group, cache.get());
      group.clear();
      // Emptied before the change runs: a read answered from the cache after this command's
      // answer can only see the new state.
      if (cache && !keeps_dropnotes(command)) cache->forget_all();
      run_db_command(conn, std::move(command), cache.get());
    }
    // Handles a batch that ends in groupable writes, which no other command has flushed.
    if (!group.empty()) run_group(conn, group, cache.get());
  }
  // Dropping the receiver and the connection (in this order) ends the actor's state.
  { auto gone = std::move(commands); }
  { auto closed = std::move(conn); }
}

std::thread start_sqlite_actor(DbCommandReceiver commands, sqlite::Connection conn, asio::any_io_executor executor,
                               std::shared_ptr<DropnoteCache> cache) {
  // The thread takes its own moved copies of the arguments. The cache has to be passed explicitly
  // because default arguments do not apply through a function pointer. The caller must join or
  // detach the thread; a join returns only after every sender of the channel is gone.
  return std::thread(sqlite_actor_loop, std::move(commands), std::move(conn), std::move(executor), std::move(cache));
}

}  // namespace dropnote
