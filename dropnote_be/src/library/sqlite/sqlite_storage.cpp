#include "library/sqlite/sqlite_storage.hpp"

namespace dropnote {

asio::awaitable<DbResult<Dropnote>> SqliteStorage::get_dropnote(const InternalId& id, log::Span caller_span) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<Dropnote>>(executor_);
  return deliver<Dropnote>(db_command::GetDropnote{id, std::move(caller_span), std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::vector<Dropnote>>> SqliteStorage::get_all_dropnotes() {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::vector<Dropnote>>>(executor_);
  return deliver<std::vector<Dropnote>>(db_command::GetAllDropnotes{std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::string>> SqliteStorage::create_dropnote(const CreateDropnote& dropnote) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::string>>(executor_);
  return deliver<std::string>(db_command::CreateDropnote{dropnote, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::update_dropnote(const Dropnote& dropnote) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::UpdateDropnote{dropnote, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_dropnote(const InternalId& id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::DeleteDropnote{id, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::string>> SqliteStorage::get_contact_name(const std::string& contact_id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::string>>(executor_);
  return deliver<std::string>(db_command::GetContactName{contact_id, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::map<std::string, std::string>>> SqliteStorage::get_contact_names(const std::vector<std::string>& contact_ids) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::map<std::string, std::string>>>(executor_);
  return deliver<std::map<std::string, std::string>>(db_command::GetContactNames{contact_ids, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<Contact>> SqliteStorage::get_contact(const InternalId& id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<Contact>>(executor_);
  return deliver<Contact>(db_command::GetContact{id, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::vector<DisplayContact>>> SqliteStorage::get_all_contacts() {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::vector<DisplayContact>>>(executor_);
  return deliver<std::vector<DisplayContact>>(db_command::GetAllContacts{std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::update_contact(const DisplayContact& contact) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::UpdateContact{contact, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_contact(const InternalId& id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::DeleteContact{id, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::optional<ContactPublicKeys>>> SqliteStorage::get_contact_public_keys(std::string contact_id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::optional<ContactPublicKeys>>>(executor_);
  return deliver<std::optional<ContactPublicKeys>>(db_command::GetContactPublicKeys{std::move(contact_id), std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::store_node_keys(NodeKeys keys) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::StoreNodeKeys{std::move(keys), std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<NodeKeys>> SqliteStorage::get_node_keys() {
  auto [reply, answer] = runtime::make_oneshot<DbResult<NodeKeys>>(executor_);
  return deliver<NodeKeys>(db_command::GetNodeKeys{std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<RemoteDropnote>> SqliteStorage::get_remote_dropnote(const InternalId& id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<RemoteDropnote>>(executor_);
  return deliver<RemoteDropnote>(db_command::GetRemoteDropnote{id, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::vector<RemoteDropnote>>> SqliteStorage::get_remote_dropnotes_by_contact(const std::string& contact_id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::vector<RemoteDropnote>>>(executor_);
  return deliver<std::vector<RemoteDropnote>>(db_command::GetRemoteDropnotesByContact{contact_id, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::vector<RemoteDropnote>>> SqliteStorage::get_all_remote_dropnotes() {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::vector<RemoteDropnote>>>(executor_);
  return deliver<std::vector<RemoteDropnote>>(db_command::GetAllRemoteDropnotes{std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::string>> SqliteStorage::create_remote_dropnote(const CreateRemoteDropnote& remote) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::string>>(executor_);
  return deliver<std::string>(db_command::CreateRemoteDropnote{remote, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_remote_dropnote(const InternalId& id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::DeleteRemoteDropnote{id, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::update_remote_dropnote(const RemoteDropnote& remote) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::UpdateRemoteDropnote{remote, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<PendingFile>> SqliteStorage::get_pending_file(const InternalId& id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<PendingFile>>(executor_);
  return deliver<PendingFile>(db_command::GetPendingFile{id, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::vector<PendingFile>>> SqliteStorage::get_pending_files_by_target(const InternalId& target) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::vector<PendingFile>>>(executor_);
  return deliver<std::vector<PendingFile>>(db_command::GetPendingFilesByTarget{target, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::vector<PendingFile>>> SqliteStorage::get_all_pending_files() {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::vector<PendingFile>>>(executor_);
  return deliver<std::vector<PendingFile>>(db_command::GetAllPendingFiles{std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::vector<std::string>>> SqliteStorage::create_pending_files(const CreatePendingFiles& files) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::vector<std::string>>>(executor_);
  return deliver<std::vector<std::string>>(db_command::CreatePendingFiles{files, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::update_pending_file_status(const InternalId& id, const FileStatus& status) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::UpdatePendingFileStatus{id, status, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_pending_file(const InternalId& id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::DeletePendingFile{id, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::string>> SqliteStorage::create_received_file(const CreateReceivedFile& file) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::string>>(executor_);
  return deliver<std::string>(db_command::CreateReceivedFile{file, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<std::vector<ReceivedFile>>> SqliteStorage::get_received_files_for_dropnote(const InternalId& dropnote_id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::vector<ReceivedFile>>>(executor_);
  return deliver<std::vector<ReceivedFile>>(db_command::GetReceivedFilesForDropnote{dropnote_id, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_received_file(const InternalId& id) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::DeleteReceivedFile{id, std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<SelfContact>> SqliteStorage::get_full_self_contact() {
  auto [reply, answer] = runtime::make_oneshot<DbResult<SelfContact>>(executor_);
  return deliver<SelfContact>(db_command::GetFullSelfContact{std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<DisplayContact>> SqliteStorage::get_self_contact_display() {
  auto [reply, answer] = runtime::make_oneshot<DbResult<DisplayContact>>(executor_);
  return deliver<DisplayContact>(db_command::GetSelfContactDisplay{std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::update_self_contact_name(std::string name) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::UpdateSelfContactName{std::move(name), std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::update_identity(SelfContact identity) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::UpdateIdentity{std::move(identity), std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<Contact>> SqliteStorage::get_self_contact_public() {
  auto [reply, answer] = runtime::make_oneshot<DbResult<Contact>>(executor_);
  return deliver<Contact>(db_command::GetSelfContactPublic{std::move(reply)}, std::move(answer));
}

asio::awaitable<DbResult<void>> SqliteStorage::register_contact(Contact contact) {
  auto [reply, answer] = runtime::make_oneshot<DbResult<void>>(executor_);
  return deliver<void>(db_command::RegisterContact{std::move(contact), std::move(reply)}, std::move(answer));
}
}  // namespace dropnote
