// The API's accept loop once the process has run out of descriptors: it logs the failure once,
// keeps trying, and serves the waiting connections as soon as descriptors come back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/api_server/api_listener.hpp"
#include "library/logging/log.hpp"
#include "test_support.hpp"

namespace dropnote::api_server {
namespace {

using namespace std::chrono_literals;
using dropnote::testing::eventually;

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
}

TEST(ApiListener, ServesAgainOnceDescriptorsComeBackAfterRunningOut) {
  constexpr int kClients = 10;
  constexpr std::size_t kRoom = 3;  // about as many connections as the process has descriptors for
  std::vector<std::string> lines;
  log::set_capture(&lines);

  auto listener = listen_api("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error();
  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  ASSERT_EQ(getsockname(*listener, reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);

  // Leaked on purpose: the accept loop runs on a detached thread until the process ends.
  auto* connections = new ApiConnections;
  auto* mutex = new std::mutex;
  auto* served = new std::vector<int>;
  std::thread([fd = *listener, connections, mutex, served] {
    accept_api_connections(
        fd, *connections,
        [mutex, served](int accepted) {
          std::lock_guard lock(*mutex);
          served->push_back(accepted);  // held, as grpc holds a connection it serves
        },
        log::Logger("dropnote_be::core::api_server"));
  }).detach();
  std::this_thread::sleep_for(100ms);  // the loop has set up (its socket-table lookup holds a descriptor)

  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = open_descriptors() - 1 + kRoom;  // the count's own directory descriptor is gone again
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The clients live in a child process, so that their sockets do not count against our limit.
  const pid_t child = fork();
  if (child == 0) {
    setrlimit(RLIMIT_NOFILE, &saved);
    close(hold[1]);
    for (int i = 0; i < kClients; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) _exit(1);
    }
    char byte;
    (void)read(hold[0], &byte, 1);  // until the test is done
    _exit(0);
  }
  close(hold[0]);
  auto served_count = [&] {
    std::lock_guard lock(*mutex);
    return served->size();
  };

  // (Checked without failing here: a failure's report needs descriptors.)
  std::this_thread::sleep_for(500ms);
  const std::size_t filled = served_count();
  std::this_thread::sleep_for(300ms);  // several tries, all failing
  const std::size_t while_out = served_count();

  // The held connections end; the loop serves the others without being told.
  {
    std::lock_guard lock(*mutex);
    for (int fd : *served) close(fd);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(child, 0);
  EXPECT_GT(filled, 0u);
  EXPECT_LT(filled, static_cast<std::size_t>(kClients));
  EXPECT_EQ(while_out, filled);
  EXPECT_TRUE(eventually([&] { return served_count() == static_cast<std::size_t>(kClients); }));

  close(hold[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  log::set_capture(nullptr);
  auto count = [&](const char* text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // One line per run of failures, not one per retry (eight or more in the 800 ms out of
  // descriptors); a busy machine can split the outage into two runs.
  const auto failed = count("Accepting an API connection failed: Too many open files");
  EXPECT_GE(failed, 1);
  EXPECT_LE(failed, 2);
  EXPECT_EQ(count("Accepting API connections again"), failed);
}

}  // namespace
}  // namespace dropnote::api_server
