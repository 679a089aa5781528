/*
 * Turns each storage call into a command for the database actor and hands back an awaitable for
 * its answer. These methods are plain functions, not coroutines: ask copies or moves the arguments
 * into the command before returning, so referenced arguments need not outlive the call. Sending
 * starts only when the awaitable is awaited, and it uses this object's sender, so the storage
 * object must live until the answer arrives. Reading one dropnote is the exception, as the shared
 * cache may answer it without the actor.
 */
#include "library/sqlite/sqlite_storage.hpp"

namespace dropnote {

namespace {
// Takes the dropnote by value so that it lives in the coroutine's own frame; a reference would
// dangle, because the body runs only once awaited, after get_dropnote has returned.
asio::awaitable<DbResult<Dropnote>> known_now(Dropnote dropnote) { co_return std::move(dropnote); }
}  // namespace

// A cache hit bypasses the command channel, so it does not wait behind queued commands and
// `caller_span` goes unused. The result is the dropnote as cached at the moment of the call, even
// if it is awaited later.
asio::awaitable<DbResult<Dropnote>> SqliteStorage::get_dropnote(const InternalId& id, log::Span caller_span) {
  // Looked up at the call, as the command would be built then.
  if (cache_) {
    if (auto known = cache_->find(id)) return known_now(std::move(*known));
  }
  // Reached with no cache or on a miss; a miss does not mean that the dropnote is absent, so the
  // actor has to answer.
  return ask<db_command::GetDropnote>(id, std::move(caller_span));
}

// With no fields, the command is built from the reply channel alone.
asio::awaitable<DbResult<std::vector<Dropnote>>> SqliteStorage::get_all_dropnotes() {
  return ask<db_command::GetAllDropnotes>();
}

asio::awaitable<DbResult<std::string>> SqliteStorage::create_dropnote(const CreateDropnote& dropnote) {
  return ask<db_command::CreateDropnote>(dropnote);
}

// This handle sees the cache only through a pointer to const, so it cannot refresh the entry
// itself; that is left to the actor that keeps the cache.
asio::awaitable<DbResult<void>> SqliteStorage::update_dropnote(const Dropnote& dropnote) {
  return ask<db_command::UpdateDropnote>(dropnote);
}

// Through the schema's cascades, deleting a dropnotes row also removes its audience and
// received_files rows.
asio::awaitable<DbResult<void>> SqliteStorage::delete_dropnote(const InternalId& id) {
  return ask<db_command::DeleteDropnote>(id);
}

asio::awaitable<DbResult<std::string>> SqliteStorage::get_contact_name(const std::string& contact_id) {
  return ask<db_command::GetContactName>(contact_id);
}

asio::awaitable<DbResult<std::map<std::string, std::string>>> SqliteStorage::get_contact_names(const std::vector<std::string>& contact_ids) {
  return ask<db_command::GetContactNames>(contact_ids);
}

asio::awaitable<DbResult<Contact>> SqliteStorage::get_contact(const InternalId& id) {
  return ask<db_command::GetContact>(id);
}

asio::awaitable<DbResult<std::vector<DisplayContact>>> SqliteStorage::get_all_contacts() {
  return ask<db_command::GetAllContacts>();
}

asio::awaitable<DbResult<void>> SqliteStorage::update_contact(const DisplayContact& contact) {
  return ask<db_command::UpdateContact>(contact);
}

// The schema's cascade from contacts reaches only dropnote_audience.
asio::awaitable<DbResult<void>> SqliteStorage::delete_contact(const InternalId& id) {
  return ask<db_command::DeleteContact>(id);
}

asio::awaitable<DbResult<std::optional<ContactPublicKeys>>> SqliteStorage::get_contact_public_keys(std::string contact_id) {
  return ask<db_command::GetContactPublicKeys>(std::move(contact_id));
}

// The keys are moved on into the command, so no further copy of them is made here; update_identity
// treats its private keys the same way.
asio::awaitable<DbResult<void>> SqliteStorage::store_node_keys(NodeKeys keys) {
  return ask<db_command::StoreNodeKeys>(std::move(keys));
}

asio::awaitable<DbResult<NodeKeys>> SqliteStorage::get_node_keys() {
  return ask<db_command::GetNodeKeys>();
}

asio::awaitable<DbResult<RemoteDropnote>> SqliteStorage::get_remote_dropnote(const InternalId& id) {
  return ask<db_command::GetRemoteDropnote>(id);
}

asio::awaitable<DbResult<std::vector<RemoteDropnote>>> SqliteStorage::get_remote_dropnotes_by_contact(const std::string& contact_id) {
  return ask<db_command::GetRemoteDropnotesByContact>(contact_id);
}

asio::awaitable<DbResult<std::vector<RemoteDropnote>>> SqliteStorage::get_all_remote_dropnotes() {
  return ask<db_command::GetAllRemoteDropnotes>();
}

asio::awaitable<DbResult<std::string>> SqliteStorage::create_remote_dropnote(const CreateRemoteDropnote& remote) {
  return ask<db_command::CreateRemoteDropnote>(remote);
}

// Pending files that target a deleted remote_dropnotes row go with it, by the schema's cascade.
asio::awaitable<DbResult<void>> SqliteStorage::delete_remote_dropnote(const InternalId& id) {
  return ask<db_command::DeleteRemoteDropnote>(id);
}

asio::awaitable<DbResult<void>> SqliteStorage::update_remote_dropnote(const RemoteDropnote& remote) {
  return ask<db_command::UpdateRemoteDropnote>(remote);
}

asio::awaitable<DbResult<PendingFile>> SqliteStorage::get_pending_file(const InternalId& id) {
  return ask<db_command::GetPendingFile>(id);
}

asio::awaitable<DbResult<std::vector<PendingFile>>> SqliteStorage::get_pending_files_by_target(const InternalId& target) {
  return ask<db_command::GetPendingFilesByTarget>(target);
}

asio::awaitable<DbResult<std::vector<PendingFile>>> SqliteStorage::get_all_pending_files() {
  return ask<db_command::GetAllPendingFiles>();
}

// The whole batch travels as one command with one reply, so the caller gets either all the new ids
// or a single error.
asio::awaitable<DbResult<std::vector<std::string>>> SqliteStorage::create_pending_files(const CreatePendingFiles& files) {
  return ask<db_command::CreatePendingFiles>(files);
}

// ask fills the command's members in the order given, followed by the reply channel, so these
// arguments must keep the order in which the command declares them.
asio::awaitable<DbResult<void>> SqliteStorage::update_pending_file_status(const InternalId& id, const FileStatus& status) {
  return ask<db_command::UpdatePendingFileStatus>(id, status);
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_pending_file(const InternalId& id) {
  return ask<db_command::DeletePendingFile>(id);
}

asio::awaitable<DbResult<std::string>> SqliteStorage::create_received_file(const CreateReceivedFile& file) {
  return ask<db_command::CreateReceivedFile>(file);
}

asio::awaitable<DbResult<std::vector<ReceivedFile>>> SqliteStorage::get_received_files_for_dropnote(const InternalId& dropnote_id) {
  return ask<db_command::GetReceivedFilesForDropnote>(dropnote_id);
}

asio::awaitable<DbResult<std::vector<ReceivedFile>>> SqliteStorage::find_received_files(const ReceivedFileLookup& lookup) {
  return ask<db_command::FindReceivedFiles>(lookup);
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_received_file(const InternalId& id) {
  return ask<db_command::DeleteReceivedFile>(id);
}

asio::awaitable<DbResult<SelfContact>> SqliteStorage::get_full_self_contact() {
  return ask<db_command::GetFullSelfContact>();
}

asio::awaitable<DbResult<DisplayContact>> SqliteStorage::get_self_contact_display() {
  return ask<db_command::GetSelfContactDisplay>();
}

asio::awaitable<DbResult<void>> SqliteStorage::update_self_contact_name(std::string name) {
  return ask<db_command::UpdateSelfContactName>(std::move(name));
}

asio::awaitable<DbResult<void>> SqliteStorage::update_identity(SelfContact identity) {
  return ask<db_command::UpdateIdentity>(std::move(identity));
}

asio::awaitable<DbResult<Contact>> SqliteStorage::get_self_contact_public() {
  return ask<db_command::GetSelfContactPublic>();
}

// `contact` is left moved-from once the command is built, so anything needed from it has to be
// read before this line.
asio::awaitable<DbResult<void>> SqliteStorage::register_contact(Contact contact) {
  return ask<db_command::RegisterContact>(std::move(contact));
}
}  // namespace dropnote
