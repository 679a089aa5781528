// Dropnotes: one `dropnotes` row each, plus one `dropnote_audience` row per audience contact.

#include "library/sqlite/actor/command_support.hpp"
#include "library/sqlite/actor/commands.hpp"
#include "library/uuid/uuid.hpp"

namespace dropnote::actor {

// Stores dropnotes together with their audience and rebuilds them on reading; new_id supplies the
// random ids for new rows, here and in the file commands. Reading takes two steps: a query maps
// plain text rows, then to_dropnote interprets the status and access texts and fetches the
// audience. Creating and updating touch both tables, so they run in a transaction whose commit
// must come last.
std::string new_id() { return new_uuid_v4(); }

namespace {

// Plain column texts, kept apart from Dropnote because building the access value may need a second
// query.
struct DropnoteRow {
  std::string id, title, description, status, access_type;
};

// Relies on the column order id, title, description, status, access_type, which both selects below
// must keep.
sqlite::Result<DropnoteRow> map_dropnote_row(const sqlite::Statement& s) {
  DropnoteRow row;
  DROPNOTE_TRY_ASSIGN(auto id, s.get_text(0));
  DROPNOTE_TRY_ASSIGN(auto title, s.get_text(1));
  // Older databases may hold NULL here; it reads as an empty description.
  DROPNOTE_TRY_ASSIGN(auto description, s.get_text_or_empty(2));
  DROPNOTE_TRY_ASSIGN(auto status, s.get_text(3));
  DROPNOTE_TRY_ASSIGN(auto access, s.get_text(4));
  return DropnoteRow{std::move(id), std::move(title), std::move(description), std::move(status), std::move(access)};
}

sqlite::Result<Dropnote> to_dropnote(Connection& conn, DropnoteRow row) {
  // Starting from an empty audience means an unrecognised access type reads as open to no listed
  // contact, not as public.
  Access access = Access::audience({});
  if (row.access_type == "public") {
    access = Access::make_public();
  } else if (row.access_type == "audience") {
    auto ids = conn.query_rows("SELECT contact_id FROM dropnote_audience WHERE dropnote_id = ?",
                               [](const sqlite::Statement& s) { return s.get_text(0); }, row.id);
    if (!ids) return std::unexpected(std::move(ids.error()));
    access = Access::audience(std::move(*ids));
  }
  // Any status other than "active" reads as inactive; status_text writes "paused" for that state.
  return Dropnote{InternalId(std::move(row.id)), std::move(row.title), std::move(row.description), std::move(access),
                  row.status == "active"};
}

std::string_view status_text(bool is_active) { return is_active ? "active" : "paused"; }
std::string_view access_text(const Access& access) { return access.is_public() ? "public" : "audience"; }

// Writes one row per listed contact. When audience_ids gives no list, nothing is inserted and the
// call succeeds.
sqlite::Result<void> insert_audience(Connection& conn, const std::string& dropnote_id, const Access& access) {
  if (const auto* ids = access.audience_ids()) {
    for (const auto& contact_id : *ids) {
      auto r = conn.execute("INSERT INTO dropnote_audience (dropnote_id, contact_id, created_at) VALUES (?, ?, datetime('now'))",
                            dropnote_id, contact_id);
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

}  // namespace

DbUtilResult<Dropnote> get_dropnote(Connection& conn, const InternalId& id) {
  DROPNOTE_TRY_ASSIGN(auto row, conn.query_row("SELECT id, title, description, status, access_type FROM dropnotes WHERE id = ?",
                                         map_dropnote_row, id.value));
  DROPNOTE_TRY_ASSIGN(auto dropnote, to_dropnote(conn, std::move(row)));
  return dropnote;
}

// Runs one query for the dropnotes and one more for each with "audience" access: ten dropnotes,
// four of them public and six audience, take seven queries. A single failing audience read fails
// the whole list.
DbUtilResult<std::vector<Dropnote>> get_all_dropnotes(Connection& conn) {
  DROPNOTE_TRY_ASSIGN(auto rows, conn.query_rows("SELECT id, title, description, status, access_type FROM dropnotes",
                                           map_dropnote_row));
  std::vector<Dropnote> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    DROPNOTE_TRY_ASSIGN(auto dropnote, to_dropnote(conn, std::move(row)));
    out.push_back(std::move(dropnote));
  }
  return out;
}

DbUtilResult<std::string> create_dropnote(Connection& conn, const CreateDropnote& record) {
  // Without the transaction, a failing audience insert would leave a dropnote stored with part of
  // its audience.
  DROPNOTE_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(conn));
  auto id = new_id();
  DROPNOTE_TRY(conn.execute("INSERT INTO dropnotes (id, title, description, created_at, updated_at, status, access_type) "
                      "VALUES (?1, ?2, ?3, datetime('now'), datetime('now'), ?4, ?5)",
                      id, record.title, record.description, status_text(record.is_active), access_text(record.access)));
  DROPNOTE_TRY(insert_audience(conn, id, record.access));
  DROPNOTE_TRY(tx.commit());
  return id;
}

DbUtilResult<void> update_dropnote(Connection& conn, const Dropnote& record) {
  DROPNOTE_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(conn));
  DROPNOTE_TRY(conn.execute("UPDATE dropnotes SET title = ?1, description = ?2, access_type = ?3, "
                      "updated_at = datetime('now'), status = ?4 WHERE id = ?5",
                      record.title, record.description, access_text(record.access), status_text(record.is_active),
                      record.id.value));
  // The audience is replaced, not compared: going from {a, b} to {b, c} deletes both rows and
  // inserts two. This also clears the list when access becomes public, and gives b a new
  // `created_at`.
  DROPNOTE_TRY(conn.execute("DELETE FROM dropnote_audience WHERE dropnote_id = ?", record.id.value));
  DROPNOTE_TRY(insert_audience(conn, record.id.value, record.access));
  DROPNOTE_TRY(tx.commit());
  return {};
}

DbUtilResult<void> delete_dropnote(Connection& conn, const InternalId& id) {
  DROPNOTE_TRY(conn.execute("DELETE FROM dropnotes WHERE id = ?", id.value));
  return {};
}

}  // namespace dropnote::actor
