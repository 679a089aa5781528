// Pieces of file push that need no network: file names as sent, and the announcement that
// joins every caller waiting for one session negotiation.
#include <gtest/gtest.h>

#include "library/p2p_node/event_loop/file_sending.hpp"
#include "library/p2p_node/event_loop/session_establishment.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {

TEST(FilePush, FileNameIsTheLastComponentAsText) {
  // A trailing slash is skipped, so "/a/b/" gives "b", while a path ending in ".." gives an empty
  // name. Invalid UTF-8 becomes U+FFFD: in c3 28 only the c3 is replaced and the 28 stays as "(",
  // and the encoded surrogate ed a0 80 yields three, one per byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/report.pdf", "report.pdf"}, {"report.pdf", "report.pdf"}, {"/a/b/", "b"},
      {"/a/..", ""},                         {"/", ""},                     {"", ""},
      {"/x/caf\xc3\xa9", "caf\xc3\xa9"},     {"/x/bad\xc3\x28", "bad\xef\xbf\xbd("},
      {"/x/\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}};
  for (const auto& [path, name] : cases) EXPECT_EQ(file_name_of(path), name) << path;
}

// Takes the receiver by value so that the coroutine frame owns it across the suspension. An empty
// result means the channel closed without an outcome.
asio::awaitable<std::optional<SessionAnnouncement::Outcome>> wait(runtime::OneshotReceiver<SessionAnnouncement::Outcome> r) {
  auto receive = r.receive();
  co_return co_await std::move(receive);
}

TEST(SessionAnnouncement, EverySubscriberGetsTheOneOutcomeAndLateOnesToo) {
  testing::AsyncRunner runner;
  auto announcement = std::make_shared<SessionAnnouncement>();
  auto early = announcement->subscribe();
  announcement->announce(std::nullopt);
  announcement->announce(SharedSecureSession{});  // only the first counts
  auto late = announcement->subscribe();
  for (auto* r : {&early, &late}) {
    auto got = runner.run(wait(std::move(*r)));
    // Two layers: the outer optional says an outcome arrived, the inner one, empty here, is the
    // announced nullopt.
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value()) << "the negotiation made no session";
  }
}

TEST(SessionAnnouncement, ADroppedNegotiationClosesItsSubscribers) {
  testing::AsyncRunner runner;
  auto announcement = std::make_shared<SessionAnnouncement>();
  auto waiting = announcement->subscribe();
  // Drops the only owner before anything was announced, so the wait must end empty instead of
  // hanging.
  announcement.reset();
  EXPECT_FALSE(runner.run(wait(std::move(waiting))).has_value());
}

}  // namespace
}  // namespace dropnote
