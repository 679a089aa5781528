// The storage handle when the actor is gone or answers nothing.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace dropnote {
namespace {

// Calls every Storage operation once and collects the errors (an operation that succeeded
// contributes nothing).
asio::awaitable<std::vector<DbError>> call_every_operation(Storage& s) {
  std::vector<DbError> errors;
  // Generic over the result type because the operations return different payloads; each result
  // only has to test false on failure and hold an error that converts to DbError.
  auto keep = [&](auto result) {
    if (!result) errors.push_back(result.error());
  };
  // Arguments are built before the co_await expressions: GCC 12 miscompiles class temporaries
  // (and string literals) inside them.
  const InternalId id("x");
  const std::string c = "c";
  const CreateDropnote create{c, c, Access::make_public(), true};
  const Dropnote dropnote{id, c, c, Access::make_public(), true};
  const std::vector<std::string> ids{c};
  const DisplayContact display{c, c};
  const CreateRemoteDropnote create_remote{PeerIdWrapper(c), c, c, true, c};
  const RemoteDropnote remote{id, PeerIdWrapper(c), id, c, c, true};
  const CreatePendingFiles pending{ids, id};
  const FileStatus sent = FileStatus::sent();
  const CreateReceivedFile received{c, id, c, c, 1, 1, true};
  const ReceivedFileLookup lookup{id, c, 1, ids};
  keep(co_await s.get_dropnote(id));
  keep(co_await s.get_all_dropnotes());
  keep(co_await s.create_dropnote(create));
  keep(co_await s.update_dropnote(dropnote));
  keep(co_await s.delete_dropnote(id));
  keep(co_await s.get_contact_name(c));
  keep(co_await s.get_contact_names(ids));
  keep(co_await s.get_contact(id));
  keep(co_await s.get_all_contacts());
  keep(co_await s.update_contact(display));
  keep(co_await s.delete_contact(id));
  keep(co_await s.get_contact_public_keys(c));
  // Default contents are enough here and for the two objects below: in both tests that run this
  // coroutine, no command reaches code that would read its payload.
  NodeKeys node_keys;
  keep(co_await s.store_node_keys(std::move(node_keys)));
  keep(co_await s.get_node_keys());
  keep(co_await s.get_remote_dropnote(id));
  keep(co_await s.get_remote_dropnotes_by_contact(c));
  keep(co_await s.get_all_remote_dropnotes());
  keep(co_await s.create_remote_dropnote(create_remote));
  keep(co_await s.delete_remote_dropnote(id));
  keep(co_await s.update_remote_dropnote(remote));
  keep(co_await s.get_pending_file(id));
  keep(co_await s.get_pending_files_by_target(id));
  keep(co_await s.get_all_pending_files());
  keep(co_await s.create_pending_files(pending));
  keep(co_await s.update_pending_file_status(id, sent));
  keep(co_await s.delete_pending_file(id));
  keep(co_await s.create_received_file(received));
  keep(co_await s.get_received_files_for_dropnote(id));
  keep(co_await s.find_received_files(lookup));
  keep(co_await s.delete_received_file(id));
  keep(co_await s.get_full_self_contact());
  keep(co_await s.get_self_contact_display());
  keep(co_await s.update_self_contact_name(c));
  SelfContact identity;
  keep(co_await s.update_identity(std::move(identity)));
  keep(co_await s.get_self_contact_public());
  Contact contact;
  keep(co_await s.register_contact(std::move(contact)));
  co_return errors;
}
// Must equal the number of keep(...) calls above. Since a success adds nothing to the list, a size
// of 36 proves that all 36 calls failed; a new operation added there needs this raised too, or
// both tests below fail.
constexpr std::size_t kOperationCount = 36;

// Covers the failure on the sending side: the receiver is destroyed before the first call, so no
// command can be delivered and each operation has to turn that into an error instead of waiting.
TEST(StorageHandle, EveryOperationAnswersCommunicationOnceTheActorIsGone) {
  asio::io_context io;
  auto [sender, receiver] = runtime::make_channel<DbCommand>(io.get_executor(), kDbCommandChannelCapacity);
  { auto gone = std::move(receiver); }
  SqliteStorage storage(std::move(sender), io.get_executor());
  const auto errors = testing::run_on(io, call_every_operation(storage));
  // Checked before the loop because an empty or short list would let the per-error expectations
  // pass without covering every operation.
  ASSERT_EQ(errors.size(), kOperationCount);
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind(), DbError::Kind::Communication);
    EXPECT_EQ(e.display(), "Database communication error");
  }
}

// Covers the failure on the reply side: here the command is delivered, but its reply sender is
// destroyed unanswered, and the waiting caller has to be woken with an error.
TEST(StorageHandle, AnActorThatDropsTheReplyAnswersCommunication) {
  asio::io_context io;
  auto [sender, receiver] = runtime::make_channel<DbCommand>(io.get_executor(), kDbCommandChannelCapacity);
  // Takes every command and drops it, reply sender included.
  asio::co_spawn(
      io,
      [&receiver]() -> asio::awaitable<void> {
        // Each command lives for one pass of the empty body, so its reply sender dies before the
        // next receive. The loop ends when receive yields nothing, once the senders are gone.
        while (auto command = co_await receiver.receive()) {
        }
      },
      [](std::exception_ptr) {});
  std::vector<DbError> errors;
  {
    // Scoped so that the handle, and the sender inside it, is destroyed before the final run
    // below; otherwise the receiving coroutine would still be waiting for commands.
    SqliteStorage storage(std::move(sender), io.get_executor());
    errors = testing::run_on(io, call_every_operation(storage));
  }
  // run_on leaves the context stopped, and run() on a stopped context returns at once without
  // running handlers, so the restart has to come first.
  io.restart();
  io.run();  // the receiver sees the last sender go and ends
  ASSERT_EQ(errors.size(), kOperationCount);
  for (const auto& e : errors) EXPECT_EQ(e.display(), "Database communication error");
}

// Each coroutine stores a title of its own and reads it back by the returned id, so a reply handed
// to the wrong caller shows up as a mismatched title.
TEST(StorageHandle, ManyConcurrentCallersAllGetTheirOwnAnswers) {
  testing::TempDir dir;
  asio::io_context io;
  auto opened = try_open_database((dir.path() / "node.db").string(), io.get_executor());
  ASSERT_TRUE(opened) << opened.error();
  {
    // Moved out of `opened` into this block so the handle is gone before join_actor runs; the
    // actor ends only after its handle is dropped.
    SqliteStorage storage = std::move(opened->storage);
    // More callers than the channel holds: the later ones wait for room.
    constexpr int kCallers = 250;
    // Sized up front so each coroutine writes its own slot and the vector never reallocates while
    // they run.
    std::vector<std::string> titles(kCallers);
    int done = 0;
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            // The index is captured by value because the loop variable moves on before the
            // coroutine finishes; the other locals are captured by reference and outlive the run
            // below.
            const CreateDropnote record{"title " + std::to_string(i), std::string(), Access::make_public(), true};
            auto id = co_await storage.create_dropnote(record);
            auto got = co_await storage.get_dropnote(InternalId(*id));
            titles[i] = got->title;
            // A plain int is enough for the count, since only this thread runs `io` and the
            // coroutines resume one at a time.
            if (++done == kCallers) io.stop();  // the actor's next receive keeps waiting
          },
          [](std::exception_ptr e) {
            // Rethrowing from the completion handler carries the exception out of io.run(), so the
            // test fails instead of waiting for a count that can no longer be reached.
            if (e) std::rethrow_exception(e);
          });
    }
    io.run();
    EXPECT_EQ(done, kCallers);
    for (int i = 0; i < kCallers; ++i) EXPECT_EQ(titles[i], "title " + std::to_string(i));
  }
  // The thread has to be joined before `opened` is destroyed, because destroying a joinable
  // std::thread terminates the process. join_actor also restarts the context that the last caller
  // stopped.
  testing::join_actor(io, opened->actor);
}

}  // namespace
}  // namespace dropnote
