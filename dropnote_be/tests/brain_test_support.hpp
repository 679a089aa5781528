// A brain context over a real database in a temporary folder and a scripted P2P node.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <libp2p/crypto/keys.hpp>

#include "core/brain/brain.hpp"
#include "library/sqlite/open_database.hpp"
#include "library/sqlite/storage.hpp"
#include "test_support.hpp"

namespace dropnote::testing {

// Records what the brain asks of the node and answers as scripted.
class ScriptedNode final : public NodeHandle {
 public:
  std::vector<std::vector<FileToSend>> sent;
  std::vector<std::string> cancelled_files;
  std::vector<std::string> cancelled_dropnotes;
  std::vector<std::string> identities;
  std::expected<bool, NodeError> cancel_answer = true;

  asio::awaitable<std::expected<void, NodeError>> send_files(std::vector<FileToSend> files) override {
    sent.push_back(std::move(files));
    co_return std::expected<void, NodeError>{};
  }
  std::vector<std::vector<FileToSend>> initial;
  asio::awaitable<std::expected<void, NodeError>> initial_files_to_send(std::vector<FileToSend> files) override {
    initial.push_back(std::move(files));
    co_return std::expected<void, NodeError>{};
  }
  asio::awaitable<std::expected<LocalNodeInfo, NodeError>> get_node_info() override {
    co_return std::unexpected(NodeError::unspecified("channel closed"));
  }
  asio::awaitable<std::expected<bool, NodeError>> cancel_file(std::string id) override {
    cancelled_files.push_back(std::move(id));
    co_return cancel_answer;
  }
  asio::awaitable<std::expected<bool, NodeError>> cancel_files_for_remote_dropnote(std::string id) override {
    cancelled_dropnotes.push_back(std::move(id));
    co_return cancel_answer;
  }
  std::expected<std::vector<std::uint8_t>, IdentityKeyError> generate_identity_keypair() override {
    return libp2p::Ed25519KeyPair::generate().to_protobuf();
  }
  asio::awaitable<void> update_node_identity(std::string contact_id, ContactKeys) override {
    identities.push_back(std::move(contact_id));
    co_return;
  }
};

class BrainWithDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dropnote-brain-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = try_open_database((dir_ / "t.db").string(), rt_.executor());
    ASSERT_TRUE(opened) << opened.error();
    actor_ = std::move(opened->actor);
    ctx_.storage = std::make_shared<SqliteStorage>(std::move(opened->storage));
    ctx_.node = node_;
    ctx_.state = std::make_shared<BrainState>(rt_.executor());
  }
  void TearDown() override {
    ctx_.storage.reset();
    if (keeps_storage_) {
      // A brain loop never ends and holds the storage: stop the threads, keep the tasks, and leave
      // the actor, which waits on the stopped context, to the end of the process.
      rt_.abandon();
      actor_.detach();
    } else if (actor_.joinable()) {
      actor_.join();  // the context still runs, so the actor sees the last handle go
    }
    std::filesystem::remove_all(dir_);
  }

  bool keeps_storage_ = false;  // set by fixtures that run a brain loop

  AsyncRunner rt_;
  std::filesystem::path dir_;
  std::thread actor_;
  std::shared_ptr<ScriptedNode> node_ = std::make_shared<ScriptedNode>();
  BrainContext ctx_;
};

}  // namespace dropnote::testing
