// Tests that need a network of their own (mDNS sockets, routes of their own) re-run themselves
// inside a private network namespace (tools/netns.sh: loopback only, multicast routed on it),
// so nothing is ever sent on the host's network.
#pragma once

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace libp2p::test {

inline constexpr const char* kInsideMarker = "LIBP2P_TEST_NETNS";

// True when the caller is the outer process: the current test then ran in a namespace of its
// own and its verdict is recorded here. False inside that namespace, where the test goes on.
inline bool rerun_in_private_namespace() {
  if (getenv(kInsideMarker)) {
    // Refuse to go on anywhere but in a namespace with only loopback.
    ifaddrs* list = nullptr;
    EXPECT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* i = list; i; i = i->ifa_next) EXPECT_STREQ(i->ifa_name, "lo") << "not a private namespace";
    freeifaddrs(list);
    return false;
  }
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  auto netns = std::filesystem::path(LIBP2P_REPO_ROOT) / "tools/netns.sh";
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  pid_t pid = fork();
  if (pid == 0) {
    setenv(kInsideMarker, "1", 1);
    execl("/bin/bash", "bash", netns.c_str(), self.c_str(), filter.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "test failed inside its network namespace";
  return true;
}

}  // namespace libp2p::test
