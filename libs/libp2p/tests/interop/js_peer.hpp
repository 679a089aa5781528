// A js-libp2p peer script from tests/interop/libp2p (or another interop folder) run as a child process speaking JSON lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace libp2p::test {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The js peer as a child process speaking JSON lines.
class JsPeer {
 public:
  // `env`: NAME=value settings for the script (for example PEER_TRANSPORT=quic); `dir`: where it lives.
  explicit JsPeer(const char* script = "peer.mjs", std::vector<std::string> env = {},
                  const char* dir = LIBP2P_INTEROP_DIR) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (chdir(dir) != 0) _exit(127);
      for (auto& e : env) putenv(e.data());
      execl(DROPNOTE_NODEJS, "node", "--import", "./polyfill.mjs", script, nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto ready = wait_for("ready", 30s);
    peer_id = ready.value("peerId", "");
    addr = ready["addrs"][0].get<std::string>();
  }
  ~JsPeer() {
    send({{"cmd", "quit"}});
    close(to_);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        close(from_);
        return;
      }
      usleep(100000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(from_);
  }
  void send(const json& j) {
    std::string line = j.dump() + "\n";
    (void)!write(to_, line.data(), line.size());
  }
  // Next event of the given name (others are kept for later calls).
  json wait_for(const std::string& name, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if ((*it)["event"] == name) {
          json j = *it;
          pending_.erase(it);
          return j;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return json{{"event", "timeout"}};
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return json{{"event", "eof"}};
      buf_.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        auto j = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (!j.is_discarded()) pending_.push_back(j);
      }
    }
  }

  std::string peer_id, addr;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::vector<json> pending_;
};

}  // namespace libp2p::test
