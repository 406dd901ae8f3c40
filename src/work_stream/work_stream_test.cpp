/*
 * Checks the mapping of work events to frames, then runs whole subscriptions against scripted
 * server answers. Frames are collected per channel, and the requests made are read back to count
 * attempts and see the resume header. A manual clock stands in for the system clock, so retry
 * delays need no real time.
 */
#include "work_stream/work_stream_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "sse/feed_test_support.hpp"

namespace tessary::work_stream {
namespace {

using sse::testing::ended;
using sse::testing::held;
using sse::testing::status;
using test::sse_event;

constexpr std::string_view kPath = "/v2/work/stream";
const std::string kConnected = R"({"kind":"connected","data":{}})";
const std::string kDone = R"({"kind":"done","data":{}})";

class WorkFeed : public sse::testing::FeedTest {
 protected:
  std::future<shell::Outcome> subscribe(async::Clock& clock, std::string sub_id = "s1",
                                        int channel_id = 1) {
    return spawn(work_stream_subscribe_run(
        sse::SubscriptionGuard(work_registry_, std::move(sub_id), "main"), channel(channel_id),
        app_->app().state<gateway::GatewayState>(), clock));
  }
};

TEST(WorkFrames, OnlyACompleteSeqRecordMapsToAFrame) {
  struct Case {
    std::string data;
    std::string frame;  // empty: none
  };
  // The largest 64-bit value, 2^64 - 1, must come through digit for digit, and unknown members are
  // ignored. A negative, fractional or null seq, a member given twice and text after the object
  // each yield no frame.
  const std::vector<Case> cases = {
      {R"({"type":"work.seq","orgId":"o","seq":7})", R"({"orgId":"o","seq":7})"},
      {R"({"type":"work.seq","orgId":"o","seq":18446744073709551615,"x":[]})",
       R"({"orgId":"o","seq":18446744073709551615})"},
      {R"({"type":"work.seq","orgId":"o","seq":null})", ""},
      {R"({"type":"work.seq","orgId":"o","seq":-1})", ""},
      {R"({"type":"work.seq","orgId":"o","seq":1.5})", ""},
      {R"({"type":"work.seq","seq":1})", ""},
      {R"({"type":"work.seq","orgId":"o","seq":1,"seq":2})", ""},
      {R"({"type":"work.seq","orgId":"o","seq":1} x)", ""},
      {R"({"type":"work.other","orgId":"o","seq":1})", ""},
      {R"({"orgId":"o","seq":1})", ""},
  };
  for (const Case& c : cases) {
    auto frame = work_frame_of(c.data);
    if (c.frame.empty()) {
      EXPECT_FALSE(frame.has_value()) << c.data;
    } else {
      ASSERT_TRUE(frame.has_value()) << c.data;
      EXPECT_EQ(frame->kind, "seq");
      EXPECT_EQ(frame->data, c.frame);
    }
  }
}

TEST_F(WorkFeed, TwelveRetryableAnswersSendTwelveErrorsThenTheBudgetAndDone) {
  sign_in();
  serve(std::string(kPath), {status(503)});
  async::ManualClock clock;
  auto done = subscribe(clock);
  EXPECT_EQ(drive(clock, done), "null");
  // Each of the twelve attempts reports its own 503; no connected frame appears, since no
  // connection was accepted.
  std::vector<std::string> want(
      12,
      R"({"kind":"error","data":{"code":"http_503","message":"Work stream returned HTTP 503; retrying."}})");
  want.push_back(
      R"({"kind":"error","data":{"code":"reconnect_budget_exhausted","message":"Live connection lost; falling back to refresh."}})");
  want.push_back(kDone);
  EXPECT_EQ(frames(), want);
  // The budget message follows the twelfth answer without a thirteenth request.
  EXPECT_EQ(requests_to(kPath).size(), 12u);
}

TEST_F(WorkFeed, KnownEventsBecomeFramesAndEveryIdMovesTheResumePoint) {
  sign_in();
  const std::string seq = R"({"type":"work.seq","orgId":"o","seq":7})";
  // Of the four events, e1 alone becomes a frame: p1 carries the same data under the name ping, e2
  // is not JSON and e3 has an id but no data. The 403 then ends the feed instead of causing
  // another retry.
  serve(std::string(kPath), {ended(sse_event(seq, "ping", "p1") + sse_event(seq, "", "e1") +
                                   sse_event("not json", "", "e2") + "id: e3\n\n"),
                             status(403)});
  async::ManualClock clock;
  auto done = subscribe(clock);
  EXPECT_EQ(drive(clock, done), "null");
  EXPECT_EQ(
      frames(),
      (std::vector<std::string>{
          kConnected, R"({"kind":"seq","data":{"orgId":"o","seq":7}})",
          R"({"kind":"error","data":{"code":"forbidden","message":"Work stream returned HTTP 403."}})",
          kDone}));
  const auto sent = requests_to(kPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("last-event-id"), "e3");
}

TEST_F(WorkFeed, ASecondSubscriptionUnderTheSameIdEndsTheFirstAndKeepsRunning) {
  sign_in();
  serve(std::string(kPath), {held("")});
  async::ManualClock clock;
  auto first = subscribe(clock, "same", 1);
  // The first stream must be running before the second takes its id, or the takeover would not be
  // tested.
  ASSERT_TRUE(frames_reach(1, 1));
  auto second = subscribe(clock, "same", 2);
  EXPECT_EQ(outcome_text(first), "null");
  ASSERT_TRUE(frames_reach(1, 2));
  // The first one's cleanup must leave the entry alone, as it now belongs to the second.
  EXPECT_TRUE(work_registry_->contains("same"));
  EXPECT_TRUE(work_registry_->unsubscribe("same"));
  EXPECT_EQ(outcome_text(second), "null");
}

}  // namespace
}  // namespace tessary::work_stream
