// The Storage implementation: a handle that sends each operation as one command to the database
// actor and awaits the answer on a one-shot channel made for that call. It holds nothing but the
// channel's sending end, so copies are cheap and any number of tasks may use it at once.
#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>

#include "library/sqlite/db_command.hpp"
#include "library/sqlite/dropnote_cache/dropnote_cache.hpp"
#include "library/sqlite/storage.hpp"

namespace dropnote {

class SqliteStorage final : public Storage {
 public:
  // `cache`: the one the actor at the other end of `sender` keeps (none: every read goes there).
  SqliteStorage(DbCommandSender sender, asio::any_io_executor executor, std::shared_ptr<const DropnoteCache> cache = nullptr)
      : sender_(std::move(sender)), executor_(std::move(executor)), cache_(std::move(cache)) {}

  asio::awaitable<DbResult<Dropnote>> get_dropnote(const InternalId& id, log::Span caller_span = nullptr) override;
  asio::awaitable<DbResult<std::vector<Dropnote>>> get_all_dropnotes() override;
  asio::awaitable<DbResult<std::string>> create_dropnote(const CreateDropnote& dropnote) override;
  asio::awaitable<DbResult<void>> update_dropnote(const Dropnote& dropnote) override;
  asio::awaitable<DbResult<void>> delete_dropnote(const InternalId& id) override;
  asio::awaitable<DbResult<std::string>> get_contact_name(const std::string& contact_id) override;
  asio::awaitable<DbResult<std::map<std::string, std::string>>> get_contact_names(const std::vector<std::string>& contact_ids) override;
  asio::awaitable<DbResult<Contact>> get_contact(const InternalId& id) override;
  asio::awaitable<DbResult<std::vector<DisplayContact>>> get_all_contacts() override;
  asio::awaitable<DbResult<void>> update_contact(const DisplayContact& contact) override;
  asio::awaitable<DbResult<void>> delete_contact(const InternalId& id) override;
  asio::awaitable<DbResult<std::optional<ContactPublicKeys>>> get_contact_public_keys(std::string contact_id) override;
  asio::awaitable<DbResult<void>> store_node_keys(NodeKeys keys) override;
  asio::awaitable<DbResult<NodeKeys>> get_node_keys() override;
  asio::awaitable<DbResult<RemoteDropnote>> get_remote_dropnote(const InternalId& id) override;
  asio::awaitable<DbResult<std::vector<RemoteDropnote>>> get_remote_dropnotes_by_contact(const std::string& contact_id) override;
  asio::awaitable<DbResult<std::vector<RemoteDropnote>>> get_all_remote_dropnotes() override;
  asio::awaitable<DbResult<std::string>> create_remote_dropnote(const CreateRemoteDropnote& remote) override;
  asio::awaitable<DbResult<void>> delete_remote_dropnote(const InternalId& id) override;
  asio::awaitable<DbResult<void>> update_remote_dropnote(const RemoteDropnote& remote) override;
  asio::awaitable<DbResult<PendingFile>> get_pending_file(const InternalId& id) override;
  asio::awaitable<DbResult<std::vector<PendingFile>>> get_pending_files_by_target(const InternalId& target) override;
  asio::awaitable<DbResult<std::vector<PendingFile>>> get_all_pending_files() override;
  asio::awaitable<DbResult<std::vector<std::string>>> create_pending_files(const CreatePendingFiles& files) override;
  asio::awaitable<DbResult<void>> update_pending_file_status(const InternalId& id, const FileStatus& status) override;
  asio::awaitable<DbResult<void>> delete_pending_file(const InternalId& id) override;
  asio::awaitable<DbResult<std::string>> create_received_file(const CreateReceivedFile& file) override;
  asio::awaitable<DbResult<std::vector<ReceivedFile>>> get_received_files_for_dropnote(const InternalId& dropnote_id) override;
  asio::awaitable<DbResult<std::vector<ReceivedFile>>> find_received_files(const ReceivedFileLookup& lookup) override;
  asio::awaitable<DbResult<void>> delete_received_file(const InternalId& id) override;
  asio::awaitable<DbResult<SelfContact>> get_full_self_contact() override;
  asio::awaitable<DbResult<DisplayContact>> get_self_contact_display() override;
  asio::awaitable<DbResult<void>> update_self_contact_name(std::string name) override;
  asio::awaitable<DbResult<void>> update_identity(SelfContact identity) override;
  asio::awaitable<DbResult<Contact>> get_self_contact_public() override;
  asio::awaitable<DbResult<void>> register_contact(Contact contact) override;

 private:
  template <class Sender> struct ReplyOf;
  template <class Reply> struct ReplyOf<runtime::OneshotSender<Reply>> {
    using type = Reply;
  };

  // Every operation: its command is built from `fields` and the sending end of a one-shot channel
  // made for this call, before anything is awaited (arguments are copied or moved in at the call);
  // then the command is sent and the answer awaited. Neither logs nor retries: a failure is
  // reported once, to the caller.
  template <class Command, class... Fields>
  asio::awaitable<typename ReplyOf<decltype(Command::reply)>::type> ask(Fields&&... fields) {
    auto [reply, answer] = runtime::make_oneshot<typename ReplyOf<decltype(Command::reply)>::type>(executor_);
    return deliver(DbCommand(Command{std::forward<Fields>(fields)..., std::move(reply)}), std::move(answer));
  }

  template <class T>
  asio::awaitable<DbResult<T>> deliver(DbCommand command, runtime::OneshotReceiver<DbResult<T>> answer) {
    if (!co_await sender_.send(std::move(command))) {
      co_return std::unexpected(DbError::communication("the database actor is gone; the command was not delivered"));
    }
    auto result = co_await answer.receive();
    if (!result) co_return std::unexpected(DbError::communication("the database actor dropped the reply channel"));
    co_return std::move(*result);
  }

  DbCommandSender sender_;
  asio::any_io_executor executor_;  // default executor of the reply channels
  std::shared_ptr<const DropnoteCache> cache_;
};

}  // namespace dropnote
