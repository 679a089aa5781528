// The work of every database command on the actor's connection. Each returns its value or the
// DbUtilError that handle_db_error turns into the caller's DbError.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/domain_models/domain_models.hpp"
#include "library/logging/log.hpp"
#include "library/sqlite/db_error.hpp"
#include "library/sqlite/util/connection.hpp"

namespace dropnote::actor {

using sqlite::Connection;

// A successful result has no empty state, so an id without a row has only the error side to show
// up in; the list queries can answer an empty vector instead.
DbUtilResult<Dropnote> get_dropnote(Connection& conn, const InternalId& id);
DbUtilResult<std::vector<Dropnote>> get_all_dropnotes(Connection& conn);
// The record is const, so anything generated for the new row can reach the caller only through the
// returned string.
DbUtilResult<std::string> create_dropnote(Connection& conn, const CreateDropnote& record);
// Success carries no row count, so the result alone does not tell a caller whether a row matched;
// the same goes for the other void commands.
DbUtilResult<void> update_dropnote(Connection& conn, const Dropnote& record);
DbUtilResult<void> delete_dropnote(Connection& conn, const InternalId& id);

DbUtilResult<std::string> get_contact_name(Connection& conn, const std::string& contact_id);
// Two layers to check: the error side for a failed command, then an empty optional inside a
// success when there are no keys to return.
DbUtilResult<std::optional<ContactPublicKeys>> get_contact_public_keys(Connection& conn, const std::string& contact_id);
// The map is sorted by key and holds a key only once, so its entries do not line up with the
// positions in ids, and repeated ids cannot give repeated entries. Look names up by key.
DbUtilResult<std::map<std::string, std::string>> get_contact_names(Connection& conn, const std::vector<std::string>& ids);
DbUtilResult<Contact> get_contact(Connection& conn, const InternalId& id);
DbUtilResult<std::vector<DisplayContact>> get_all_contacts(Connection& conn);
// Takes the display type where register_contact takes a Contact, so an update can draw only on
// what DisplayContact holds.
DbUtilResult<void> update_contact(Connection& conn, const DisplayContact& contact);
DbUtilResult<void> delete_contact(Connection& conn, const InternalId& id);
DbUtilResult<void> register_contact(Connection& conn, const Contact& contact);
DbUtilResult<void> store_node_keys(Connection& conn, const NodeKeys& keys);
DbUtilResult<NodeKeys> get_node_keys(Connection& conn);
DbUtilResult<SelfContact> get_full_self_contact(Connection& conn);
DbUtilResult<DisplayContact> get_self_contact_display(Connection& conn);
DbUtilResult<void> update_self_contact_name(Connection& conn, const std::string& name);
// Takes a whole SelfContact, whereas update_self_contact_name has just the name to work with.
DbUtilResult<void> update_identity(Connection& conn, const SelfContact& identity);
DbUtilResult<Contact> get_self_contact_public(Connection& conn);

DbUtilResult<RemoteDropnote> get_remote_dropnote(Connection& conn, const InternalId& id);
DbUtilResult<std::vector<RemoteDropnote>> get_remote_dropnotes_by_contact(Connection& conn, const std::string& contact_id);
DbUtilResult<std::vector<RemoteDropnote>> get_all_remote_dropnotes(Connection& conn);
DbUtilResult<std::string> create_remote_dropnote(Connection& conn, const CreateRemoteDropnote& remote);
DbUtilResult<void> update_remote_dropnote(Connection& conn, const RemoteDropnote& remote);
DbUtilResult<void> delete_remote_dropnote(Connection& conn, const InternalId& id);
DbUtilResult<PendingFile> get_pending_file(Connection& conn, const InternalId& id);
DbUtilResult<std::vector<PendingFile>> get_pending_files_by_target(Connection& conn, const InternalId& target);
DbUtilResult<std::vector<PendingFile>> get_all_pending_files(Connection& conn);
// One call covers a batch. An error takes the place of the vector, so a failed call gives no list
// of what was created before it.
DbUtilResult<std::vector<std::string>> create_pending_files(Connection& conn, const CreatePendingFiles& files);
// Needs only the id and the new status, so the caller cannot pass stale values for other fields,
// as it could with a full record.
DbUtilResult<void> update_pending_file_status(Connection& conn, const InternalId& id, const FileStatus& status);
DbUtilResult<void> delete_pending_file(Connection& conn, const InternalId& id);
DbUtilResult<std::string> create_received_file(Connection& conn, const CreateReceivedFile& file);
DbUtilResult<std::vector<ReceivedFile>> get_received_files_for_dropnote(Connection& conn, const InternalId& dropnote_id);
DbUtilResult<std::vector<ReceivedFile>> find_received_files(Connection& conn, const ReceivedFileLookup& lookup);
DbUtilResult<void> delete_received_file(Connection& conn, const InternalId& id);

// The requirement a pending file's session must meet, from its remote dropnote.
AuthenticationRequirement authentication_requirement(bool requires_authentication, bool contact_known,
                                                     const std::string& contact_id);

}  // namespace dropnote::actor
