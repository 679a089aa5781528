// The sending side's bookkeeping without a network: each scenario is a sequence of transitions,
// each followed by the state it must leave (queues, file in flight, requests out) and a check
// of the invariants.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "library/p2p_node/event_loop/outgoing_transfers.hpp"

namespace dropnote {
namespace {

// The expected states list A before B, even when B was queued first, so iterating queues() has to
// yield this peer ahead of kB. Replacing either id can upset that order.
const PeerId kA = *PeerId::from_string("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
const PeerId kB = *PeerId::from_string("12D3KooWLRPJAA5o6g8DeAv7jEwqdqJMpFG1sBFaHbL7s6a5ZnkJ");

// Everything that is not kA prints as B, so a scenario with a third peer would need a name of its
// own here.
std::string name_of(const PeerId& p) { return p == kA ? "A" : "B"; }

// The id also forms the path, and the dropnote defaults to d1, so a scenario names a dropnote only
// when cancelling by dropnote has to tell files apart.
PendingFile file(const std::string& id, const std::string& dropnote = "d1") {
  return PendingFile{InternalId(id), "/files/" + id, InternalId(dropnote), AuthUnauthenticated{}, FileStatus::pending()};
}

// The same id that file() gives the queued file goes in here, which lets chunk_sent and may_send
// match the context against the file in flight.
TransferContext context(const PeerId& peer, const std::string& id, const std::string& dropnote = "d1") {
  return TransferContext{AuthUnauthenticated{}, id, dropnote, id, "uuid-" + id, nullptr, peer};
}

// "A[f1 f2] A>f3 #7" : A's queue (first queued first), A's file in flight, requests out.
std::string describe(const OutgoingTransfers& t) {
  std::string out;
  // A peer that was never queued prints nothing, while a queue that has been drained still prints
  // as "A[]". The expected strings rely on this difference: start_next for an unknown peer must
  // leave "#0", with no entry created.
  for (const auto& [peer, files] : t.queues()) {
    out += name_of(peer) + "[";
    for (std::size_t i = 0; i < files.size(); ++i) out += (i ? " " : "") + files[i].id.value;
    out += "] ";
  }
  // Both peers are asked directly rather than through the queues, so a file in flight shows up
  // whatever its peer's queue holds.
  for (const PeerId* peer : {&kA, &kB})
    if (const auto* f = t.in_flight(*peer)) out += name_of(*peer) + ">" + f->id.value + " ";
  // The count covers all peers together: with one chunk out to A and one to B the state ends in
  // "#2".
  out += fmt::format("#{}", t.requests_out());
  return out;
}

// These overloads turn each kind of result into text, so that one Step type can compare them all
// as strings. An empty optional becomes "none".
std::string shown(const std::optional<PendingFile>& f) { return f ? f->id.value : "none"; }
std::string shown(bool b) { return b ? "true" : "false"; }
std::string shown(const std::optional<TransferContext>& c) { return c ? c->pending_file_id : "none"; }
std::string shown(OutgoingTransfers::SendVerdict v) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a verdict is added. The "?" below matches no expected result.
  switch (v) {
    case OutgoingTransfers::SendVerdict::Send: return "send";
    case OutgoingTransfers::SendVerdict::Reseal: return "reseal";
    case OutgoingTransfers::SendVerdict::Stale: return "stale";
  }
  return "?";
}

// One transition with both of its expectations. `what` serves the failure message, and `result` is
// compared before `state`. Transitions that return nothing give "-" so that they fit the same
// shape.
struct Step {
  std::string what;
  std::function<std::string(OutgoingTransfers&)> act;  // its result, shown
  std::string result;
  std::string state;
};

// The steps run in order on one shared object, so each expected state builds on the one before it,
// and inserting a step changes what the later ones must show.
struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

using Requeue = OutgoingTransfers::Requeue;
int session_s1 = 1, session_s2 = 2;  // two distinct sessions, by address

// The peer and id are captured by copy because the step runs long after this helper's reference
// arguments are gone.
Step enqueue(const PeerId& p, const std::string& id, std::string state) {
  return {"enqueue " + id, [p, id](OutgoingTransfers& t) { t.enqueue(p, file(id)); return std::string("-"); }, "-", std::move(state)};
}
Step start(const PeerId& p, std::string result, std::string state) {
  return {"start_next", [p](OutgoingTransfers& t) { return shown(t.start_next(p)); }, std::move(result), std::move(state)};
}
// The test picks the request number itself, and answered() uses it later. The expected result is
// "false" when the file is no longer in flight, and then the request count must not rise.
Step sent(const PeerId& p, const std::string& id, std::uint64_t request, std::string result, std::string state) {
  return {fmt::format("chunk_sent {} #{}", id, request),
          [p, id, request](OutgoingTransfers& t) { return shown(t.chunk_sent(OutboundRequestId{request}, context(p, id))); },
          std::move(result), std::move(state)};
}
// Peer and number must both match. With #7 out to A, asking for B's #7 or A's #8 gives "none" and
// keeps the count; A's #7 gives the context once, and a second try gives "none".
Step answered(const PeerId& p, std::uint64_t request, std::string result, std::string state) {
  return {fmt::format("take_request #{}", request),
          [p, request](OutgoingTransfers& t) { return shown(t.take_request(p, OutboundRequestId{request})); }, std::move(result),
          std::move(state)};
}
// For transitions without a helper of their own, and for calls whose arguments differ from the
// helpers' defaults.
Step act(std::string what, std::function<std::string(OutgoingTransfers&)> f, std::string result, std::string state) {
  return {std::move(what), std::move(f), std::move(result), std::move(state)};
}

TEST(OutgoingTransfers, Transitions) {
  // Queues are taken from the back: f1 then f2 gives "A[f1 f2]", and start_next leaves "A[f1]
  // A>f2". Requeue::Next puts f2 back at the end, giving "A[f1 f2]", so it is taken again;
  // Requeue::Last puts it at the front, giving "A[f2 f1]", so f1 goes first. Completing,
  // requeueing or cancelling a file also drops its open request, which is why a late answer finds
  // "none".
  const std::vector<Scenario> scenarios = {
      {"the most recently queued file goes first, one at a time per peer",
       {enqueue(kA, "f1", "A[f1] #0"), enqueue(kA, "f2", "A[f1 f2] #0"), start(kA, "f2", "A[f1] A>f2 #0"),
        enqueue(kA, "f3", "A[f1 f3] A>f2 #0"), start(kA, "none", "A[f1 f3] A>f2 #0"),
        act("complete f2", [](auto& t) { t.complete(kA, "f2"); return std::string("-"); }, "-", "A[f1 f3] #0"),
        start(kA, "f3", "A[f1] A>f3 #0")}},
      {"an empty or unknown queue starts nothing; peers are independent",
       {start(kA, "none", "#0"), enqueue(kB, "g1", "B[g1] #0"), start(kA, "none", "B[g1] #0"), enqueue(kA, "f1", "A[f1] B[g1] #0"),
        start(kA, "f1", "A[] B[g1] A>f1 #0"), start(kB, "g1", "A[] B[] A>f1 B>g1 #0"), start(kA, "none", "A[] B[] A>f1 B>g1 #0")}},
      {"a chunk's answer belongs to its transfer only",
       {enqueue(kA, "f1", "A[f1] #0"), start(kA, "f1", "A[] A>f1 #0"), sent(kA, "f1", 7, "true", "A[] A>f1 #1"),
        answered(kB, 7, "none", "A[] A>f1 #1"), answered(kA, 8, "none", "A[] A>f1 #1"), answered(kA, 7, "f1", "A[] A>f1 #0"),
        answered(kA, 7, "none", "A[] A>f1 #0"), sent(kA, "f1", 9, "true", "A[] A>f1 #1"),
        act("complete f1", [](auto& t) { t.complete(kA, "f1"); return std::string("-"); }, "-", "A[] #0"),
        sent(kA, "f1", 10, "false", "A[] #0")}},
      {"the final chunk accepted also removes a queued copy of the file",
       {enqueue(kA, "f1", "A[f1] #0"), enqueue(kA, "f1", "A[f1 f1] #0"), enqueue(kA, "f2", "A[f1 f1 f2] #0"),
        act("cancel f2", [](auto& t) { return shown(t.cancel("f2")); }, "true", "A[f1 f1] #0"), start(kA, "f1", "A[f1] A>f1 #0"),
        act("complete f1", [](auto& t) { t.complete(kA, "f1"); return std::string("-"); }, "-", "A[] #0")}},
      {"a failed file goes back to be taken next, or to the front when it cannot leave for now",
       {enqueue(kA, "f1", "A[f1] #0"), enqueue(kA, "f2", "A[f1 f2] #0"), start(kA, "f2", "A[f1] A>f2 #0"),
        sent(kA, "f2", 3, "true", "A[f1] A>f2 #1"),
        act("requeue f2 next", [](auto& t) { return shown(t.requeue(kA, "f2", Requeue::Next)); }, "true", "A[f1 f2] #0"),
        answered(kA, 3, "none", "A[f1 f2] #0"), start(kA, "f2", "A[f1] A>f2 #0"),
        act("requeue f1 (not in flight)", [](auto& t) { return shown(t.requeue(kA, "f1", Requeue::Next)); }, "false", "A[f1] A>f2 #0"),
        act("requeue f2 last", [](auto& t) { return shown(t.requeue(kA, "f2", Requeue::Last)); }, "true", "A[f2 f1] #0"),
        start(kA, "f1", "A[f2] A>f1 #0")}},
      {"a refusal or a missing file frees the peer",
       {enqueue(kA, "f1", "A[f1] #0"), enqueue(kA, "f2", "A[f1 f2] #0"), start(kA, "f2", "A[f1] A>f2 #0"),
        act("release f1 (not in flight)", [](auto& t) { t.release(kA, "f1"); return std::string("-"); }, "-", "A[f1] A>f2 #0"),
        act("release f2", [](auto& t) { t.release(kA, "f2"); return std::string("-"); }, "-", "A[f1] #0"),
        start(kA, "f1", "A[] A>f1 #0")}},
      {"cancelling a file in flight drops its request; its late answer touches nothing",
       {enqueue(kA, "f1", "A[f1] #0"), enqueue(kB, "g1", "A[f1] B[g1] #0"), start(kA, "f1", "A[] B[g1] A>f1 #0"),
        start(kB, "g1", "A[] B[] A>f1 B>g1 #0"), sent(kA, "f1", 1, "true", "A[] B[] A>f1 B>g1 #1"),
        sent(kB, "g1", 2, "true", "A[] B[] A>f1 B>g1 #2"),
        act("cancel nope", [](auto& t) { return shown(t.cancel("nope")); }, "false", "A[] B[] A>f1 B>g1 #2"),
        act("cancel f1", [](auto& t) { return shown(t.cancel("f1")); }, "true", "A[] B[] B>g1 #1"),
        answered(kA, 1, "none", "A[] B[] B>g1 #1"), answered(kB, 2, "g1", "A[] B[] B>g1 #0")}},
      {"cancelling a remote dropnote removes its queued files and its transfer in flight",
       {act("enqueue", [](auto& t) {
          // f3 is queued last for A, so start_next takes it, and d1 then has a file queued for A,
          // one in flight with request #4 and one queued for B. Cancelling d1 must clear all three
          // and the request, leaving f2 of d2. A second cancel finds nothing and returns false.
          t.enqueue(kA, file("f1", "d1")); t.enqueue(kA, file("f2", "d2")); t.enqueue(kA, file("f3", "d1"));
          t.enqueue(kB, file("g1", "d1")); return std::string("-"); }, "-", "A[f1 f2 f3] B[g1] #0"),
        start(kA, "f3", "A[f1 f2] B[g1] A>f3 #0"),
        act("chunk_sent f3 #4", [](auto& t) { return shown(t.chunk_sent(OutboundRequestId{4}, context(kA, "f3", "d1"))); }, "true",
            "A[f1 f2] B[g1] A>f3 #1"),
        act("cancel_dropnote d1", [](auto& t) { return shown(t.cancel_dropnote("d1")); }, "true", "A[f2] B[] #0"),
        act("cancel_dropnote d1", [](auto& t) { return shown(t.cancel_dropnote("d1")); }, "false", "A[f2] B[] #0"),
        start(kA, "f2", "A[] B[] A>f2 #0")}},
      {"a chunk goes out only sealed under the peer's current session",
       {enqueue(kA, "f1", "A[f1] #0"), start(kA, "f1", "A[] A>f1 #0"),
        act("may_send s1 / s1", [](auto& t) { return shown(t.may_send(context(kA, "f1"), &session_s1, &session_s1)); }, "send", "A[] A>f1 #0"),
        act("may_send s1 / s2", [](auto& t) { return shown(t.may_send(context(kA, "f1"), &session_s1, &session_s2)); }, "reseal", "A[] A>f1 #0"),
        act("may_send s1 / none", [](auto& t) { return shown(t.may_send(context(kA, "f1"), &session_s1, nullptr)); }, "reseal", "A[] A>f1 #0"),
        act("may_send unsealed", [](auto& t) { return shown(t.may_send(context(kA, "f1"), nullptr, &session_s1)); }, "reseal", "A[] A>f1 #0"),
        act("may_send another file", [](auto& t) { return shown(t.may_send(context(kA, "f9"), &session_s1, &session_s1)); }, "stale", "A[] A>f1 #0")}},
  };
  for (const auto& scenario : scenarios) {
    // A fresh object for each scenario keeps queues and requests from leaking into the next one.
    OutgoingTransfers t;
    for (const auto& step : scenario.steps) {
      // The checks do not stop the scenario, so one wrong transition can make the following steps
      // fail as well; the first message names the step to look at.
      const auto result = step.act(t);
      EXPECT_EQ(result, step.result) << scenario.name << ": " << step.what;
      EXPECT_EQ(describe(t), step.state) << scenario.name << ": " << step.what;
      // An empty optional means the invariants hold; otherwise it carries the text for the
      // message. Checking after each step names the transition that broke them.
      const auto broken = t.check_invariants();
      EXPECT_FALSE(broken) << scenario.name << ": " << step.what << ": " << broken.value_or("");
    }
  }
}

// Retries of a failing peer: 10 s, doubling to at most 10 minutes, one scheduled at a time,
// back to 10 s after a discovery or a success.
TEST(OutgoingTransfers, RetriesBackOffAndStartOverAfterADiscovery) {
  using std::chrono::seconds;
  OutgoingTransfers t;
  // This refused call must also leave no trace: the first delay in the loop still has to be 10 s.
  EXPECT_EQ(t.schedule_retry(kA), std::nullopt) << "a peer without files needs no retry";
  // The file is never started, so it stays queued and gives the peer a reason to retry for the
  // rest of the test.
  t.enqueue(kA, file("f1"));
  std::vector<seconds> delays;
  for (int i = 0; i < 9; ++i) {
    auto delay = t.schedule_retry(kA);
    ASSERT_TRUE(delay);
    // The refused second call must not advance the delay either, or the list below would skip
    // values.
    EXPECT_EQ(t.schedule_retry(kA), std::nullopt) << "one retry at a time";
    delays.push_back(*delay);
    // Marks the scheduled retry as having fired. Without it the next round would get no delay and
    // the test would stop at the assertion. It does not reset the backoff.
    t.retry_due(kA);
  }
  // Six rounds double from 10 to 320; the seventh would be 640 and is held at 600, as are the two
  // after it.
  EXPECT_EQ(delays, (std::vector<seconds>{seconds(10), seconds(20), seconds(40), seconds(80), seconds(160), seconds(320),
                                          seconds(600), seconds(600), seconds(600)}));
  // No retry is pending here, since the last round ended with retry_due, so the next call shows
  // the delay alone falling from 600 s to 10 s.
  t.reset_backoff(kA);
  EXPECT_EQ(t.schedule_retry(kA), seconds(10));
  EXPECT_FALSE(t.check_invariants());
}

}  // namespace
}  // namespace dropnote
