// mDNS between independent implementations in a lab of three network namespaces on one bridge
// (tools/lab.sh): two of our peers (mdns_lab_peer) and a js-libp2p peer with @libp2p/mdns
// (tests/interop/mdns) discover each other within seconds, and our peers report a stopped peer
// expired once its record's lifetime ends. js-libp2p's discovery has no expiry event, so expiry
// is seen from our side only. Our peers run their clock 30 times fast, so js-libp2p's fixed
// 120 s records last 4 s here; their own records (120 s, refreshed by a query every 30 s) too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string kRoot = MDNS_LAB_ROOT;

// A child process with a pipe to its stdin and its stdout read line by line in the background.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& cwd = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    // Built before the fork: the child of a process with threads must not allocate (another
    // thread may have held the allocator's lock at the fork, and the child would wait forever).
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char chunk[4096];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        buf.append(chunk, size_t(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::lock_guard lock(mu_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    close_stdin();
    for (int i = 0; i < 50 && !exited(); ++i) std::this_thread::sleep_for(100ms);
    if (!exited()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }
  void close_stdin() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }
  // The first line (of all so far) that satisfies `pred`, or "" after `timeout`.
  std::string wait_line(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (pred(l)) return found = l, true;
      return eof_;
    });
    return found;
  }
  std::string wait_prefix(const std::string& prefix, std::chrono::milliseconds timeout) {
    return wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  bool exited() {
    if (done_) return true;
    int st;
    done_ = waitpid(pid_, &st, WNOHANG) == pid_;
    return done_;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  bool done_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

std::unique_ptr<Child> in_namespace(const std::string& holder, std::vector<std::string> cmd, const std::string& cwd = {}) {
  std::vector<std::string> argv = {"/bin/bash", kRoot + "/tools/netns.sh", "--join", holder};
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return std::make_unique<Child>(argv, cwd);
}

}  // namespace

TEST(MdnsLab, OursAndJsLibp2pDiscoverEachOtherAndExpireStoppedPeers) {
  const std::string js_dir = kRoot + "/tests/interop/mdns";
  if (!std::filesystem::exists(js_dir + "/node_modules/@libp2p/mdns"))
    GTEST_SKIP() << "npm packages missing: run tools/install-deps.sh";

  Child lab({"/bin/bash", kRoot + "/tools/lab.sh", "3"});
  ASSERT_EQ(lab.wait_prefix("ready", 30s), "ready") << "lab did not start";
  std::vector<std::string> holders, ips;
  for (int i = 1; i <= 3; ++i) {
    auto w = words(lab.wait_prefix("ns" + std::to_string(i) + " ", 1s));
    ASSERT_EQ(w.size(), 3u);
    holders.push_back(w[1]);
    ips.push_back(w[2]);
  }
  ASSERT_EQ(ips, (std::vector<std::string>{"10.77.0.11", "10.77.0.12", "10.77.0.13"}));

  auto ours = [&](int i) {
    return in_namespace(holders[i], {MDNS_LAB_PEER, "--seed", std::to_string(i + 1), "--ttl", "120",
                                     "--query-interval", "30", "--clock-rate", "30"});
  };
  auto start = std::chrono::steady_clock::now();
  auto c1 = ours(0);
  auto c2 = ours(1);
  auto js = in_namespace(holders[2], {DROPNOTE_NODEJS, "--import", "./polyfill.mjs", "peer.mjs"}, js_dir);

  auto id_of = [](Child& c) {
    auto w = words(c.wait_prefix("ready ", 30s));
    return w.size() >= 2 ? w[1] : std::string();
  };
  const std::string id1 = id_of(*c1), id2 = id_of(*c2), id3 = id_of(*js);
  ASSERT_FALSE(id1.empty() || id2.empty() || id3.empty());
  auto js_ready = std::chrono::steady_clock::now();

  // Everyone finds the two others, at their lab addresses.
  auto seen = [](Child& c, const std::string& what, const std::string& id, const std::string& addr_part,
                 std::chrono::milliseconds t) {
    return !c.wait_line([&](const std::string& l) {
              auto w = words(l);
              return w.size() == 3 && w[0] == what && w[1] == id && w[2].find(addr_part) != std::string::npos;
            }, t).empty();
  };
  const std::string a1 = "/ip4/10.77.0.11/tcp/4001/p2p/" + id1, a2 = "/ip4/10.77.0.12/tcp/4001/p2p/" + id2;
  EXPECT_TRUE(seen(*c1, "discovered", id2, a2, 10s));
  EXPECT_TRUE(seen(*c1, "discovered", id3, "/ip4/10.77.0.13/tcp/", 10s));
  EXPECT_TRUE(seen(*c2, "discovered", id1, a1, 10s));
  EXPECT_TRUE(seen(*c2, "discovered", id3, "/ip4/10.77.0.13/tcp/", 10s));
  // js-libp2p reports the addresses without their /p2p part.
  EXPECT_TRUE(seen(*js, "discovered", id1, "/ip4/10.77.0.11/tcp/4001", 10s));
  EXPECT_TRUE(seen(*js, "discovered", id2, "/ip4/10.77.0.12/tcp/4001", 10s));
  auto all_found = std::chrono::steady_clock::now();
  std::printf("all six discoveries %lld ms after our peers started, %lld ms after the js peer was ready\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(all_found - start).count(),
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(all_found - js_ready).count());
  EXPECT_LT(all_found - js_ready, 5s);

  // The js peer stops: both of ours see its record end (120 s at 30x: 4 s), and nothing else.
  js->close_stdin();
  auto js_stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(seen(*c1, "expired", id3, "/ip4/10.77.0.13/tcp/", 8s));
  EXPECT_TRUE(seen(*c2, "expired", id3, "/ip4/10.77.0.13/tcp/", 8s));
  auto js_expired = std::chrono::steady_clock::now();
  EXPECT_GE(js_expired - js_stopped, 1s) << "expired before the record's lifetime could end";
  std::printf("js peer expired %lld ms after it stopped\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(js_expired - js_stopped).count());

  // One of ours stops: the other sees it expire; while both ran, their records stayed alive.
  EXPECT_FALSE(seen(*c1, "expired", id2, "", 0ms));
  c2->close_stdin();
  EXPECT_TRUE(seen(*c1, "expired", id2, a2, 8s));
  EXPECT_FALSE(seen(*c1, "discovered", id1, "", 0ms)) << "a peer reported itself";
  // js-libp2p also announces its loopback address, which is of no use from another host.
  EXPECT_FALSE(seen(*c1, "discovered", id3, "/ip4/127.", 0ms));

  if (HasFailure())
    for (auto* c : {c1.get(), c2.get(), js.get()})
      for (const auto& l : c->lines()) std::printf("  %s\n", l.c_str());
  lab.close_stdin();
}
