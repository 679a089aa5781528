// Test support for the data store: a real database in a temporary folder, an event loop to drive
// the asynchronous Storage API, captured log lines and key material for contacts.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "library/logging/log.hpp"
#include "core/domain_models/key_encoding.hpp"
#include "library/sqlite/open_database.hpp"

namespace dropnote::testing {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dropnote-store-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `io` until one coroutine has completed.
template <class T> T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    io.stop();  // other tasks on `io` may still be waiting
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Waits for an actor thread whose storage handle is gone. The actor's last receive completes on
// `io`, so `io` runs meanwhile.
inline void join_actor(asio::io_context& io, std::thread& actor) {
  if (!actor.joinable()) return;
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    actor.join();
    joined = true;
  });
  while (!joined) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  joiner.join();
}

// Log lines and direct prints, captured for one test.
class CapturedOutput {
 public:
  CapturedOutput() {
    log::init(log::Filter::parse("trace"), false);
    log::set_capture(&lines_);
  }
  ~CapturedOutput() {
    log::set_capture(nullptr);
    log::init(log::Filter::info(), false);
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    {
      std::lock_guard lock(log::stdout_lock());
      out.swap(lines_);
    }
    return out;
  }
  std::vector<std::string> matching(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& line : take()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

inline std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  randombytes_buf(out.data(), n);
  return out;
}

inline ContactKeys make_contact_keys() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  ContactKeys keys;
  auto seed = random_bytes(kEd25519KeySize);
  keys.private_keys.ed25519 = *ed25519_private_key_from_bytes(seed);
  keys.public_keys.ed25519 = keys.private_keys.ed25519.public_key();
  keys.private_keys.dilithium = *read_dilithium_private_key_array(random_bytes(kDilithiumPrivateKeySize));
  keys.public_keys.dilithium = *read_dilithium_public_key_array(random_bytes(kDilithiumPublicKeySize));
  return keys;
}

inline Contact make_contact(std::string id, std::string name) {
  return Contact{std::move(id), std::move(name), make_contact_keys().public_keys};
}

// One database file with its actor; `storage()` drives it, `raw()` inspects or damages the file
// behind the actor's back.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { close(); }

  std::string db_path() const { return (dir_.path() / "node.db").string(); }

  void open() {
    auto opened = try_open_database(db_path(), io_.get_executor());
    ASSERT_TRUE(opened) << opened.error();
    storage_.emplace(std::move(opened->storage));
    actor_ = std::move(opened->actor);
  }
  // Drops the handle, which ends the actor, and waits for its thread.
  void close() {
    storage_.reset();
    join_actor(io_, actor_);
  }

  SqliteStorage& storage() { return *storage_; }
  template <class T> T run(asio::awaitable<T> task) { return run_on(io_, std::move(task)); }

  sqlite::Connection& raw() {
    if (!raw_) {
      auto conn = sqlite::Connection::open(db_path());
      EXPECT_TRUE(conn);
      raw_.emplace(std::move(*conn));
      (void)raw_->set_busy_timeout(kBusyTimeoutMs);
    }
    return *raw_;
  }
  void raw_sql(const char* sql) {
    auto r = raw().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().display();
  }

  TempDir dir_;
  asio::io_context io_;
  std::optional<SqliteStorage> storage_;
  std::thread actor_;
  std::optional<sqlite::Connection> raw_;
};

}  // namespace dropnote::testing
