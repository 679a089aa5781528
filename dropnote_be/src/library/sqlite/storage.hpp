// The interface through which the brain uses the database: one asynchronous operation per kind
// of database command. Each completes with its value or a DbError.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/domain_models/domain_models.hpp"
#include "library/logging/log.hpp"
#include "library/sqlite/db_error.hpp"

namespace dropnote {

// Arguments passed by value are taken over. Callers: GCC 12 miscompiles class temporaries
// created inside a co_await expression (their strings are relocated bitwise), so build an
// argument first and move it in: `auto c = make(); co_await storage.register_contact(std::move(c));`.
class Storage {
 public:
  virtual ~Storage() = default;

  // The actor runs the command inside `caller_span` (spans are passed explicitly).
  virtual asio::awaitable<DbResult<Dropnote>> get_dropnote(const InternalId& id, log::Span caller_span = nullptr) = 0;
  virtual asio::awaitable<DbResult<std::vector<Dropnote>>> get_all_dropnotes() = 0;
  virtual asio::awaitable<DbResult<std::string>> create_dropnote(const CreateDropnote& dropnote) = 0;
  virtual asio::awaitable<DbResult<void>> update_dropnote(const Dropnote& dropnote) = 0;
  virtual asio::awaitable<DbResult<void>> delete_dropnote(const InternalId& id) = 0;

  virtual asio::awaitable<DbResult<std::string>> get_contact_name(const std::string& contact_id) = 0;
  // Holds only the ids that have a contact.
  virtual asio::awaitable<DbResult<std::map<std::string, std::string>>> get_contact_names(
      const std::vector<std::string>& contact_ids) = 0;
  virtual asio::awaitable<DbResult<Contact>> get_contact(const InternalId& id) = 0;
  virtual asio::awaitable<DbResult<std::vector<DisplayContact>>> get_all_contacts() = 0;
  virtual asio::awaitable<DbResult<void>> update_contact(const DisplayContact& contact) = 0;
  virtual asio::awaitable<DbResult<void>> delete_contact(const InternalId& id) = 0;
  // Nothing when the contact or one of its keys is missing.
  virtual asio::awaitable<DbResult<std::optional<ContactPublicKeys>>> get_contact_public_keys(std::string contact_id) = 0;
  virtual asio::awaitable<DbResult<void>> store_node_keys(NodeKeys keys) = 0;
  // DataNotYetInitialized until the node keys are stored.
  virtual asio::awaitable<DbResult<NodeKeys>> get_node_keys() = 0;

  virtual asio::awaitable<DbResult<RemoteDropnote>> get_remote_dropnote(const InternalId& id) = 0;
  virtual asio::awaitable<DbResult<std::vector<RemoteDropnote>>> get_remote_dropnotes_by_contact(
      const std::string& contact_id) = 0;
  virtual asio::awaitable<DbResult<std::vector<RemoteDropnote>>> get_all_remote_dropnotes() = 0;
  virtual asio::awaitable<DbResult<std::string>> create_remote_dropnote(const CreateRemoteDropnote& remote) = 0;
  virtual asio::awaitable<DbResult<void>> delete_remote_dropnote(const InternalId& id) = 0;
  virtual asio::awaitable<DbResult<void>> update_remote_dropnote(const RemoteDropnote& remote) = 0;

  virtual asio::awaitable<DbResult<PendingFile>> get_pending_file(const InternalId& id) = 0;
  virtual asio::awaitable<DbResult<std::vector<PendingFile>>> get_pending_files_by_target(const InternalId& target) = 0;
  virtual asio::awaitable<DbResult<std::vector<PendingFile>>> get_all_pending_files() = 0;
  // One new id per path, in path order.
  virtual asio::awaitable<DbResult<std::vector<std::string>>> create_pending_files(const CreatePendingFiles& files) = 0;
  virtual asio::awaitable<DbResult<void>> update_pending_file_status(const InternalId& id, const FileStatus& status) = 0;
  virtual asio::awaitable<DbResult<void>> delete_pending_file(const InternalId& id) = 0;

  virtual asio::awaitable<DbResult<std::string>> create_received_file(const CreateReceivedFile& file) = 0;
  virtual asio::awaitable<DbResult<std::vector<ReceivedFile>>> get_received_files_for_dropnote(
      const InternalId& dropnote_id) = 0;
  // The records of the lookup's dropnote, name and size, then those stored at one of its paths;
  // each record once.
  virtual asio::awaitable<DbResult<std::vector<ReceivedFile>>> find_received_files(const ReceivedFileLookup& lookup) = 0;
  virtual asio::awaitable<DbResult<void>> delete_received_file(const InternalId& id) = 0;

  virtual asio::awaitable<DbResult<SelfContact>> get_full_self_contact() = 0;
  virtual asio::awaitable<DbResult<DisplayContact>> get_self_contact_display() = 0;
  virtual asio::awaitable<DbResult<void>> update_self_contact_name(std::string name) = 0;
  virtual asio::awaitable<DbResult<void>> update_identity(SelfContact identity) = 0;
  virtual asio::awaitable<DbResult<Contact>> get_self_contact_public() = 0;
  virtual asio::awaitable<DbResult<void>> register_contact(Contact contact) = 0;
};

}  // namespace dropnote
