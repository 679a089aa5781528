// Remote dropnotes, pending files (queued for a remote dropnote) and received files.
#include <algorithm>
#include <set>

#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/sqlite/actor/command_support.hpp"
#include "library/sqlite/actor/commands.hpp"

namespace dropnote::actor {
namespace {

// Keeps remote dropnotes, the files queued for them and the record of received files. A pending
// file's authentication requirement is not stored: reading derives it from the remote dropnote's
// flag and from whether its contact exists locally, so it follows later changes to either table.
// The single-target reads look this up through requirement_of_remote, while get_all_pending_files
// joins the tables and looks contacts up in bulk. Both paths end in authentication_requirement,
// which keeps their answers alike.
constexpr const char* kSelectRemote =
    "SELECT id, peer_id, dropnote_id, name, requires_authentication, contact_id FROM remote_dropnotes";

// Columns are read by position in kSelectRemote. The contact id comes last there but sits before
// the name in RemoteDropnote, so the two orders must not be confused.
sqlite::Result<RemoteDropnote> map_remote(const sqlite::Statement& s) {
  DROPNOTE_TRY_ASSIGN(auto id, s.get_text(0));
  DROPNOTE_TRY_ASSIGN(auto peer_id, s.get_text(1));
  DROPNOTE_TRY_ASSIGN(auto dropnote_id, s.get_text(2));
  DROPNOTE_TRY_ASSIGN(auto name, s.get_text(3));
  DROPNOTE_TRY_ASSIGN(auto requires_auth, s.get_bool(4));
  DROPNOTE_TRY_ASSIGN(auto contact_id, s.get_text(5));
  return RemoteDropnote{InternalId(std::move(id)), PeerIdWrapper(std::move(peer_id)), InternalId(std::move(dropnote_id)),
                        std::move(contact_id), std::move(name), requires_auth};
}

struct PendingRow {
  std::string id, file_path, target, status;
};

// Reads columns 0 to 3 and ignores what follows, which lets the joined query in
// get_all_pending_files reuse it by putting its extra columns at 4 and 5.
sqlite::Result<PendingRow> map_pending(const sqlite::Statement& s) {
  PendingRow row;
  std::string* fields[] = {&row.id, &row.file_path, &row.target, &row.status};
  for (int col = 0; col < 4; ++col) {
    DROPNOTE_TRY_ASSIGN(auto text, s.get_text(col));
    *fields[col] = std::move(text);
  }
  return row;
}

// Takes both arguments by value: a caller with one file can move them in, while a caller sharing
// one requirement among many files passes a copy.
PendingFile to_pending(PendingRow row, AuthenticationRequirement requirement) {
  return PendingFile{InternalId(std::move(row.id)), std::move(row.file_path), InternalId(std::move(row.target)),
                     std::move(requirement), FileStatus::from_text(row.status)};
}

// The two columns of a remote dropnote that decide the authentication requirement.
struct RemoteAuth {
  bool requires_authentication = false;
  std::string contact_id;
};

// A remote id without a row is an error here, and that error reaches the pending-file commands
// which depend on it.
sqlite::Result<RemoteAuth> remote_auth(Connection& conn, const std::string& remote_id) {
  return conn.query_row("SELECT requires_authentication, contact_id FROM remote_dropnotes WHERE id = ?",
                        [](const sqlite::Statement& s) -> sqlite::Result<RemoteAuth> {
                          DROPNOTE_TRY_ASSIGN(auto requires_auth, s.get_bool(0));
                          DROPNOTE_TRY_ASSIGN(auto contact_id, s.get_text(1));
                          return RemoteAuth{requires_auth, std::move(contact_id)};
                        },
                        remote_id);
}

// Tests for the row alone and does not look at its keys, so a contact stored without keys counts
// as known.
sqlite::Result<bool> contact_known(Connection& conn, const std::string& contact_id) {
  auto found = conn.query_optional_row("SELECT id FROM contacts WHERE id = ?",
                                       [](const sqlite::Statement& s) { return s.get_text(0); }, contact_id);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

// Needs two lookups in this order, because the contact id to search for comes from the remote
// dropnote's row.
sqlite::Result<AuthenticationRequirement> requirement_of_remote(Connection& conn, const std::string& remote_id) {
  DROPNOTE_TRY_ASSIGN(auto remote, remote_auth(conn, remote_id));
  DROPNOTE_TRY_ASSIGN(auto known, contact_known(conn, remote.contact_id));
  return authentication_requirement(remote.requires_authentication, known, remote.contact_id);
}

// A macro and not a constant, so that the WHERE clauses join it as adjacent string literals at
// compile time. The space that ends the text keeps the table name apart from the WHERE that
// follows.
#define DROPNOTE_SELECT_RECEIVED \
  "SELECT id, contact_id, dropnote_id, file_name, file_path, size, received_at_ms, verified_sender FROM received_files "

// The select list places the five text columns first, so `texts[i]` is column i: `texts[3]` is the
// file name and `texts[4]` the path. Size, time and the verified flag follow at 5, 6 and 7.
sqlite::Result<ReceivedFile> read_received_file(const sqlite::Statement& s) {
  std::string texts[5];
  for (int col = 0; col < 5; ++col) {
    DROPNOTE_TRY_ASSIGN(auto text, s.get_text(col));
    texts[col] = std::move(text);
  }
  DROPNOTE_TRY_ASSIGN(auto size, s.get_u64(5));
  DROPNOTE_TRY_ASSIGN(auto at, s.get_i64(6));
  DROPNOTE_TRY_ASSIGN(auto verified, s.get_bool(7));
  return ReceivedFile{InternalId(std::move(texts[0])), std::move(texts[1]), InternalId(std::move(texts[2])),
                      std::move(texts[3]), std::move(texts[4]), size, at, verified};
}

}  // namespace

// Combines two independent facts into four outcomes. A known contact gives AuthWeKnowEachOther or
// AuthIKnowOther, depending on the flag, and both carry the id; an unknown one gives
// AuthOtherKnowsMe or AuthUnauthenticated, without an id. For example, a remote dropnote that
// requires authentication from a contact missing locally yields AuthOtherKnowsMe.
AuthenticationRequirement authentication_requirement(bool requires_authentication, bool contact_known,
                                                     const std::string& contact_id) {
  if (contact_known) {
    if (requires_authentication) return AuthWeKnowEachOther{contact_id};
    return AuthIKnowOther{contact_id};
  }
  if (requires_authentication) return AuthOtherKnowsMe{};
  return AuthUnauthenticated{};
}

DbUtilResult<RemoteDropnote> get_remote_dropnote(Connection& conn, const InternalId& id) {
  // kSelectRemote ends without a space, so the appended clause has to begin with one.
  DROPNOTE_TRY_ASSIGN(auto remote, conn.query_row(std::string(kSelectRemote) + " WHERE id = ?", map_remote, id.value));
  return remote;
}

DbUtilResult<std::vector<RemoteDropnote>> get_remote_dropnotes_by_contact(Connection& conn, const std::string& contact_id) {
  DROPNOTE_TRY_ASSIGN(auto remotes, conn.query_rows(std::string(kSelectRemote) + " WHERE contact_id = ?", map_remote, contact_id));
  return remotes;
}

DbUtilResult<std::vector<RemoteDropnote>> get_all_remote_dropnotes(Connection& conn) {
  DROPNOTE_TRY_ASSIGN(auto remotes, conn.query_rows(kSelectRemote, map_remote));
  return remotes;
}

// Returns the local row id generated here. It differs from `dropnote_id`, which is stored as
// given, and it is the id the other commands expect.
DbUtilResult<std::string> create_remote_dropnote(Connection& conn, const CreateRemoteDropnote& remote) {
  auto id = new_id();
  DROPNOTE_TRY(conn.execute("INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, name, created_at, requires_authentication, "
                      "contact_id) VALUES (?, ?, ?, ?, datetime('now'), ?, ?)",
                      id, remote.peer_id.value, remote.dropnote_id, remote.name, remote.requires_authentication,
                      remote.contact_id));
  return id;
}

// Overwrites the five editable columns and leaves `created_at` alone. An id without a row changes
// nothing and is not reported.
DbUtilResult<void> update_remote_dropnote(Connection& conn, const RemoteDropnote& remote) {
  DROPNOTE_TRY(conn.execute("UPDATE remote_dropnotes SET peer_id = ?, dropnote_id = ?, name = ?, requires_authentication = ?, "
                      "contact_id = ? WHERE id = ?",
                      remote.peer_id.value, remote.dropnote_id.value, remote.name, remote.requires_authentication,
                      remote.contact_id, remote.id.value));
  return {};
}

DbUtilResult<void> delete_remote_dropnote(Connection& conn, const InternalId& id) {
  DROPNOTE_TRY(conn.execute("DELETE FROM remote_dropnotes WHERE id = ?", id.value));
  return {};
}

// Fails when the file is missing and also when its target has no remote dropnote row, since no
// requirement can be derived then.
DbUtilResult<PendingFile> get_pending_file(Connection& conn, const InternalId& id) {
  DROPNOTE_TRY_ASSIGN(auto row, conn.query_row("SELECT id, file_path, target_dropnote_id, status FROM pending_files WHERE id = ?",
                                         map_pending, id.value));
  DROPNOTE_TRY_ASSIGN(auto requirement, requirement_of_remote(conn, row.target));
  return to_pending(std::move(row), std::move(requirement));
}

DbUtilResult<std::vector<PendingFile>> get_pending_files_by_target(Connection& conn, const InternalId& target) {
  DROPNOTE_TRY_ASSIGN(auto rows, conn.query_rows("SELECT id, file_path, target_dropnote_id, status FROM pending_files "
                                           "WHERE target_dropnote_id = ?",
                                           map_pending, target.value));
  // Also without pending files, an unknown remote dropnote fails the command.
  DROPNOTE_TRY_ASSIGN(auto requirement, requirement_of_remote(conn, target.value));
  std::vector<PendingFile> out;
  out.reserve(rows.size());
  // The requirement depends on the target alone, so one lookup serves the whole list and is copied
  // into each file.
  for (auto& row : rows) out.push_back(to_pending(std::move(row), requirement));
  return out;
}

DbUtilResult<std::vector<PendingFile>> get_all_pending_files(Connection& conn) {
  // One row of the join: the pending file plus the two values from which its requirement is worked
  // out.
  struct JoinedRow {
    PendingRow pending;
    bool requires_authentication = false;
    std::string contact_id;
  };
  // The inner join drops pending files whose remote dropnote row is missing. They are absent from
  // this list, whereas get_pending_file returns an error for the same file.
  DROPNOTE_TRY_ASSIGN(auto rows,
                conn.query_rows("SELECT p.id, p.file_path, p.target_dropnote_id, p.status, "
                                "r.requires_authentication, r.contact_id "
                                "FROM pending_files p JOIN remote_dropnotes r ON p.target_dropnote_id = r.id",
                                [](const sqlite::Statement& s) -> sqlite::Result<JoinedRow> {
                                  DROPNOTE_TRY_ASSIGN(auto pending, map_pending(s));
                                  DROPNOTE_TRY_ASSIGN(auto requires_auth, s.get_bool(4));
                                  DROPNOTE_TRY_ASSIGN(auto contact_id, s.get_text(5));
                                  return JoinedRow{std::move(pending), requires_auth, std::move(contact_id)};
                                }));
  // Many files often share a contact, so each id is asked for once: fifty files spread over two
  // contacts bind two values, not fifty.
  std::set<std::string> distinct;
  for (const auto& row : rows) distinct.insert(row.contact_id);
  // One look-up for all rows (split only beyond SQLite's host-parameter limit).
  std::set<std::string> known;
  // query_in_chunks takes a vector, so the set is copied over after it has removed the duplicates.
  const std::vector<std::string> ids(distinct.begin(), distinct.end());
  DROPNOTE_TRY(query_in_chunks(conn, "SELECT id FROM contacts WHERE id IN ", ids,
                         [&](const sqlite::Statement& s) -> sqlite::Result<void> {
                           DROPNOTE_TRY_ASSIGN(auto id, s.get_text(0));
                           known.insert(std::move(id));
                           return {};
                         }));
  std::vector<PendingFile> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // Ids that the lookup did not return are missing from `known`, which makes their contact count
    // as unknown.
    auto requirement = authentication_requirement(row.requires_authentication, known.contains(row.contact_id), row.contact_id);
    out.push_back(to_pending(std::move(row.pending), std::move(requirement)));
  }
  return out;
}

// The returned ids follow the order of `file_paths`, so `ids[i]` belongs to path i. An empty list
// commits without inserting and returns no ids, and the same path given twice is queued twice
// under separate ids.
DbUtilResult<std::vector<std::string>> create_pending_files(Connection& conn, const CreatePendingFiles& files) {
  DROPNOTE_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(conn));
  std::vector<std::string> ids;
  ids.reserve(files.file_paths.size());
  for (std::size_t i = 0; i < files.file_paths.size(); ++i) ids.push_back(new_id());
  for (std::size_t i = 0; i < files.file_paths.size(); ++i) {
    DROPNOTE_TRY(conn.execute("INSERT INTO pending_files (id, file_path, target_dropnote_id, status, created_at) "
                        "VALUES (?, ?, ?, ?, datetime('now'))",
                        ids[i], files.file_paths[i], files.target_dropnote_id.value, "Pending"));
  }
  // Ids are handed out after the commit has succeeded; a failed insert returns before it, so the
  // caller does not receive ids for a batch that was cut short.
  DROPNOTE_TRY(tx.commit());
  return ids;
}

// Stores the text form of the status, which to_pending parses again through FileStatus::from_text,
// so both directions must agree on the text.
DbUtilResult<void> update_pending_file_status(Connection& conn, const InternalId& id, const FileStatus& status) {
  log::print_stdout_line("SQLITE updating pending file status to " + debug_string(status));
  DROPNOTE_TRY(conn.execute("UPDATE pending_files SET status = ? WHERE id = ?", status.to_text(), id.value));
  return {};
}

// Deleting an id that has no row counts as success; delete_received_file treats the same case as
// an error.
DbUtilResult<void> delete_pending_file(Connection& conn, const InternalId& id) {
  DROPNOTE_TRY(conn.execute("DELETE FROM pending_files WHERE id = ?", id.value));
  return {};
}

// Time and size are stored as the caller supplies them; unlike the other inserts here, no database
// clock is involved.
DbUtilResult<std::string> create_received_file(Connection& conn, const CreateReceivedFile& file) {
  auto id = new_id();
  DROPNOTE_TRY(conn.execute("INSERT INTO received_files "
                      "(id, contact_id, dropnote_id, file_name, file_path, size, received_at_ms, verified_sender) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      id, file.contact_id, file.dropnote_id.value, file.file_name, file.file_path, file.size,
                      file.received_at_ms, file.verified_sender));
  return id;
}

DbUtilResult<std::vector<ReceivedFile>> get_received_files_for_dropnote(Connection& conn, const InternalId& dropnote_id) {
  DROPNOTE_TRY_ASSIGN(auto files,
                      conn.query_rows(DROPNOTE_SELECT_RECEIVED "WHERE dropnote_id = ?", read_received_file, dropnote_id.value));
  return files;
}

// Returns the union of two searches: rows matching dropnote, name and size together, and rows
// stored under one of the given paths. The path search ignores the dropnote, so it can bring in
// files received for another one.
DbUtilResult<std::vector<ReceivedFile>> find_received_files(Connection& conn, const ReceivedFileLookup& lookup) {
  DROPNOTE_TRY_ASSIGN(auto files, conn.query_rows(DROPNOTE_SELECT_RECEIVED "WHERE dropnote_id = ? AND file_name = ? AND size = ?",
                                                  read_received_file, lookup.dropnote_id.value, lookup.file_name, lookup.size));
  for (const auto& path : lookup.file_paths) {
    DROPNOTE_TRY_ASSIGN(auto at_path, conn.query_rows(DROPNOTE_SELECT_RECEIVED "WHERE file_path = ?", read_received_file, path));
    // A row may match both searches, or a path may be listed twice, so rows are added only if
    // their id is new. If the first search finds ids 1 and 2 and a path gives 2 and 3, the result
    // is 1, 2, 3.
    for (auto& file : at_path)
      if (std::none_of(files.begin(), files.end(), [&](const ReceivedFile& f) { return f.id == file.id; }))
        files.push_back(std::move(file));
  }
  return files;
}
#undef DROPNOTE_SELECT_RECEIVED

DbUtilResult<void> delete_received_file(Connection& conn, const InternalId& id) {
  DROPNOTE_TRY_ASSIGN(auto deleted, conn.execute("DELETE FROM received_files WHERE id = ?", id.value));
  // A delete that matches nothing is not an SQL error, so the count has to be checked for the
  // caller to learn that the id was unknown.
  if (deleted == 0) return std::unexpected(to_util(sqlite::SqliteError::no_rows()));
  return {};
}

}  // namespace dropnote::actor
