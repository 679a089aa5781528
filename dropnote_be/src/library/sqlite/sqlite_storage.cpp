#include "library/sqlite/sqlite_storage.hpp"

namespace dropnote {

asio::awaitable<DbResult<Dropnote>> SqliteStorage::get_dropnote(const InternalId& id, log::Span caller_span) {
  co_return co_await request<Dropnote>([&](DbReply<Dropnote> reply) { return db_command::GetDropnote{id, std::move(caller_span), std::move(reply)}; });
}

asio::awaitable<DbResult<std::vector<Dropnote>>> SqliteStorage::get_all_dropnotes() {
  co_return co_await request<std::vector<Dropnote>>([&](DbReply<std::vector<Dropnote>> reply) { return db_command::GetAllDropnotes{std::move(reply)}; });
}

asio::awaitable<DbResult<std::string>> SqliteStorage::create_dropnote(const CreateDropnote& dropnote) {
  co_return co_await request<std::string>([&](DbReply<std::string> reply) { return db_command::CreateDropnote{dropnote, std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::update_dropnote(const Dropnote& dropnote) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::UpdateDropnote{dropnote, std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_dropnote(const InternalId& id) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::DeleteDropnote{id, std::move(reply)}; });
}

asio::awaitable<DbResult<std::string>> SqliteStorage::get_contact_name(const std::string& contact_id) {
  co_return co_await request<std::string>([&](DbReply<std::string> reply) { return db_command::GetContactName{contact_id, std::move(reply)}; });
}

asio::awaitable<DbResult<std::map<std::string, std::string>>> SqliteStorage::get_contact_names(const std::vector<std::string>& contact_ids) {
  co_return co_await request<std::map<std::string, std::string>>([&](DbReply<std::map<std::string, std::string>> reply) { return db_command::GetContactNames{contact_ids, std::move(reply)}; });
}

asio::awaitable<DbResult<Contact>> SqliteStorage::get_contact(const InternalId& id) {
  co_return co_await request<Contact>([&](DbReply<Contact> reply) { return db_command::GetContact{id, std::move(reply)}; });
}

asio::awaitable<DbResult<std::vector<DisplayContact>>> SqliteStorage::get_all_contacts() {
  co_return co_await request<std::vector<DisplayContact>>([&](DbReply<std::vector<DisplayContact>> reply) { return db_command::GetAllContacts{std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::update_contact(const DisplayContact& contact) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::UpdateContact{contact, std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_contact(const InternalId& id) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::DeleteContact{id, std::move(reply)}; });
}

asio::awaitable<DbResult<std::optional<ContactPublicKeys>>> SqliteStorage::get_contact_public_keys(std::string contact_id) {
  co_return co_await request<std::optional<ContactPublicKeys>>([&](DbReply<std::optional<ContactPublicKeys>> reply) { return db_command::GetContactPublicKeys{std::move(contact_id), std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::store_node_keys(NodeKeys keys) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::StoreNodeKeys{std::move(keys), std::move(reply)}; });
}

asio::awaitable<DbResult<NodeKeys>> SqliteStorage::get_node_keys() {
  co_return co_await request<NodeKeys>([&](DbReply<NodeKeys> reply) { return db_command::GetNodeKeys{std::move(reply)}; });
}

asio::awaitable<DbResult<RemoteDropnote>> SqliteStorage::get_remote_dropnote(const InternalId& id) {
  co_return co_await request<RemoteDropnote>([&](DbReply<RemoteDropnote> reply) { return db_command::GetRemoteDropnote{id, std::move(reply)}; });
}

asio::awaitable<DbResult<std::vector<RemoteDropnote>>> SqliteStorage::get_remote_dropnotes_by_contact(const std::string& contact_id) {
  co_return co_await request<std::vector<RemoteDropnote>>([&](DbReply<std::vector<RemoteDropnote>> reply) { return db_command::GetRemoteDropnotesByContact{contact_id, std::move(reply)}; });
}

asio::awaitable<DbResult<std::vector<RemoteDropnote>>> SqliteStorage::get_all_remote_dropnotes() {
  co_return co_await request<std::vector<RemoteDropnote>>([&](DbReply<std::vector<RemoteDropnote>> reply) { return db_command::GetAllRemoteDropnotes{std::move(reply)}; });
}

asio::awaitable<DbResult<std::string>> SqliteStorage::create_remote_dropnote(const CreateRemoteDropnote& remote) {
  co_return co_await request<std::string>([&](DbReply<std::string> reply) { return db_command::CreateRemoteDropnote{remote, std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_remote_dropnote(const InternalId& id) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::DeleteRemoteDropnote{id, std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::update_remote_dropnote(const RemoteDropnote& remote) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::UpdateRemoteDropnote{remote, std::move(reply)}; });
}

asio::awaitable<DbResult<PendingFile>> SqliteStorage::get_pending_file(const InternalId& id) {
  co_return co_await request<PendingFile>([&](DbReply<PendingFile> reply) { return db_command::GetPendingFile{id, std::move(reply)}; });
}

asio::awaitable<DbResult<std::vector<PendingFile>>> SqliteStorage::get_pending_files_by_target(const InternalId& target) {
  co_return co_await request<std::vector<PendingFile>>([&](DbReply<std::vector<PendingFile>> reply) { return db_command::GetPendingFilesByTarget{target, std::move(reply)}; });
}

asio::awaitable<DbResult<std::vector<PendingFile>>> SqliteStorage::get_all_pending_files() {
  co_return co_await request<std::vector<PendingFile>>([&](DbReply<std::vector<PendingFile>> reply) { return db_command::GetAllPendingFiles{std::move(reply)}; });
}

asio::awaitable<DbResult<std::vector<std::string>>> SqliteStorage::create_pending_files(const CreatePendingFiles& files) {
  co_return co_await request<std::vector<std::string>>([&](DbReply<std::vector<std::string>> reply) { return db_command::CreatePendingFiles{files, std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::update_pending_file_status(const InternalId& id, const FileStatus& status) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::UpdatePendingFileStatus{id, status, std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_pending_file(const InternalId& id) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::DeletePendingFile{id, std::move(reply)}; });
}

asio::awaitable<DbResult<std::string>> SqliteStorage::create_received_file(const CreateReceivedFile& file) {
  co_return co_await request<std::string>([&](DbReply<std::string> reply) { return db_command::CreateReceivedFile{file, std::move(reply)}; });
}

asio::awaitable<DbResult<std::vector<ReceivedFile>>> SqliteStorage::get_received_files_for_dropnote(const InternalId& dropnote_id) {
  co_return co_await request<std::vector<ReceivedFile>>([&](DbReply<std::vector<ReceivedFile>> reply) { return db_command::GetReceivedFilesForDropnote{dropnote_id, std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::delete_received_file(const InternalId& id) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::DeleteReceivedFile{id, std::move(reply)}; });
}

asio::awaitable<DbResult<SelfContact>> SqliteStorage::get_full_self_contact() {
  co_return co_await request<SelfContact>([&](DbReply<SelfContact> reply) { return db_command::GetFullSelfContact{std::move(reply)}; });
}

asio::awaitable<DbResult<DisplayContact>> SqliteStorage::get_self_contact_display() {
  co_return co_await request<DisplayContact>([&](DbReply<DisplayContact> reply) { return db_command::GetSelfContactDisplay{std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::update_self_contact_name(std::string name) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::UpdateSelfContactName{std::move(name), std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::update_identity(SelfContact identity) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::UpdateIdentity{std::move(identity), std::move(reply)}; });
}

asio::awaitable<DbResult<Contact>> SqliteStorage::get_self_contact_public() {
  co_return co_await request<Contact>([&](DbReply<Contact> reply) { return db_command::GetSelfContactPublic{std::move(reply)}; });
}

asio::awaitable<DbResult<void>> SqliteStorage::register_contact(Contact contact) {
  co_return co_await request<void>([&](DbReply<void> reply) { return db_command::RegisterContact{std::move(contact), std::move(reply)}; });
}
}  // namespace dropnote
