/*
 * Runs the thread stream feed against a scripted service and checks the frames it sends to a
 * channel, the requests it makes and the answer it ends with. A test scripts the replies for the
 * path, spawns the feed and, in most cases, drives its back-off with a manual clock, so waits pass
 * only when the test advances it. A feed on a held stream runs until it is unsubscribed and then
 * answers null.
 */
#include "threads/thread_stream_command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sse/feed_test_support.hpp"

namespace tessary::threads {
namespace {

using namespace std::chrono_literals;
using sse::testing::ended;
using sse::testing::held;
using sse::testing::oversized;
using sse::testing::status;
using test::sse_event;

// The path for thread id "T", which subscribe() below passes.
constexpr std::string_view kPath = "/v2/threads/T/stream";
const std::string kBudget =
    R"({"type":"stream_error","data":{"code":"reconnect_budget_exhausted"}})";
// Sent for each connection that ends on an oversized event, before any final stream_error.
const std::string kTooLarge = R"({"type":"reconnect","data":{"reason":"frame_too_large"}})";

// Starts feeds under the "main" window label, in the same registry the tests use to look them up
// and end them.
class ThreadFeed : public sse::testing::FeedTest {
 protected:
  std::future<shell::Outcome> subscribe(async::Clock& clock, std::string sub_id = "s1",
                                        int channel_id = 1) {
    // The guard is built as an argument, before spawn() is entered, so the id is registered by the
    // time this returns and a test can replace or unsubscribe it at once.
    return spawn(thread_stream_subscribe_run(
        "T", sse::SubscriptionGuard(thread_registry_, std::move(sub_id), "main"),
        channel(channel_id), app_->app().state<gateway::GatewayState>(), clock));
  }
  bool next_within_a_second_after(std::chrono::seconds up, bool again = false);
};

TEST_F(ThreadFeed, EventsBecomeFramesByTheirDataAndTheirType) {
  sign_in();
  // Ten blocks give seven frames. Skipped are the "[1]" with no event name, which has no type, the
  // one that is not JSON, and the bare "id: e9", which has no data. The numeric type 5 is no
  // string, so that frame takes the event's name "w". A reconnect event passes its whole data on,
  // while other events pass only their "data" member, or null without one.
  serve(std::string(kPath),
        {held("event: reconnect\n\n" + sse_event(R"({"after":1})", "reconnect") +
              sse_event(R"({"type":"x","data":{"a":1}})", "", "e1") +
              sse_event(R"({"type":"x","other":1})") + sse_event("[1]", "y") + sse_event("[1]") +
              sse_event("not json", "z") + sse_event(R"({"type":5,"data":"d"})", "w") +
              "id: e9\n\n" + sse_event(R"({"type":"last"})"))});
  async::ManualClock clock;
  auto done = subscribe(clock);
  ASSERT_TRUE(frames_reach(7)) << ::testing::PrintToString(frames());
  EXPECT_EQ(frames(), (std::vector<std::string>{
                          R"({"type":"reconnect","data":null})",
                          R"({"type":"reconnect","data":{"after":1}})",
                          R"({"type":"x","data":{"a":1}})",
                          R"({"type":"x","data":null})",
                          R"({"type":"y","data":null})",
                          R"({"type":"w","data":"d"})",
                          R"({"type":"last","data":null})",
                      }));
  EXPECT_TRUE(thread_registry_->unsubscribe("s1"));
  EXPECT_EQ(outcome_text(done), "null");
  EXPECT_FALSE(thread_registry_->contains("s1"));
}

TEST_F(ThreadFeed, TheServicesDataGoesOutAsItWroteIt) {
  // Parsing and writing this again could change it: "z" appears twice, 1E5 and -0 have other
  // spellings, and the 23-digit integer does not fit in 64 bits.
  const std::string data = R"({"z":1,"a":[1E5,-0,12345678901234567890123],"z":{"b":1,"a":2}})";
  sign_in();
  serve(std::string(kPath), {held(sse_event(R"({"n":-0,"n":1E5})", "reconnect") +
                                  sse_event(R"({"type":"x","data":)" + data + "}"))});
  async::ManualClock clock;
  auto done = subscribe(clock);
  ASSERT_TRUE(frames_reach(2)) << ::testing::PrintToString(frames());
  EXPECT_EQ(frames(), (std::vector<std::string>{
                          R"({"type":"reconnect","data":{"n":-0,"n":1E5}})",
                          R"({"type":"x","data":)" + data + "}",
                      }));
  EXPECT_TRUE(thread_registry_->unsubscribe("s1"));
  EXPECT_EQ(outcome_text(done), "null");
}

TEST_F(ThreadFeed, ReconnectsAfterTheLastEventIdWithItsHeadersInOrder) {
  sign_in();
  // The block with e2 has no data and so makes no frame, yet it still moves the last event id on
  // from e1.
  serve(std::string(kPath),
        {ended(sse_event(R"({"type":"a"})", "", "e1") + "id: e2\n\n"), ended(""), held("")});
  async::ManualClock clock;
  auto done = subscribe(clock);
  ASSERT_TRUE(async::testing::eventually([&] {
    // 61 s is longer than the 60 s cap of the back-off, so one step wakes any pending sleep.
    if (clock.pending_sleeps() > 0) clock.advance(61s);
    return requests_to(kPath).size() >= 3;
  }));
  const auto sent = requests_to(kPath);
  EXPECT_EQ(sent[0].header_count("last-event-id"), 0u);
  EXPECT_EQ(sent[1].header("last-event-id"), "e2");
  EXPECT_EQ(sent[2].header("last-event-id"), "e2");  // never cleared
  // Keeps only the four names under test, in the order they were sent, so other headers do not
  // matter.
  std::vector<std::string> order;
  for (const auto& header : sent[1].headers) {
    for (const char* name : {"authorization", "accept", "x-tessary-ui-age", "last-event-id"}) {
      if (header.name == name) order.push_back(name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"authorization", "accept", "x-tessary-ui-age",
                                             "last-event-id"}));
  EXPECT_EQ(sent[1].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent[1].header("accept"), "text/event-stream");
  EXPECT_TRUE(thread_registry_->unsubscribe("s1"));
  EXPECT_EQ(outcome_text(done), "null");
}

TEST_F(ThreadFeed, AStatusNotWorthRetryingEndsTheFeedWithOneFrame) {
  sign_in();
  serve(std::string(kPath), {status(404)});
  async::ManualClock clock;
  auto done = subscribe(clock);
  EXPECT_EQ(outcome_text(done), "null");
  EXPECT_EQ(frames(),
            std::vector<std::string>{R"({"type":"stream_error","data":{"code":"http_404"}})"});
  // A 404 is final: no second request follows.
  EXPECT_EQ(requests_to(kPath).size(), 1u);
  EXPECT_TRUE(warned("thread_stream_subscribe: http 404"));
}

TEST_F(ThreadFeed, TwelveFailedConnectionsInARowExhaustTheBudget) {
  sign_in();
  // The last scripted reply answers all further requests, so one 503 serves all twelve.
  serve(std::string(kPath), {status(503, {{"Retry-After", "1"}})});
  async::ManualClock clock;
  auto done = subscribe(clock);
  EXPECT_EQ(drive(clock, done), "null");
  EXPECT_EQ(requests_to(kPath).size(), 12u);
  EXPECT_EQ(frames(), std::vector<std::string>{kBudget});
  EXPECT_TRUE(warned("thread_stream_subscribe: http 503 (retryable)"));
}

TEST_F(ThreadFeed, AnEventBetweenFailuresStartsTheBudgetAgain) {
  sign_in();
  std::vector<test::Reply> replies(11, status(500));
  replies.push_back(ended(sse_event(R"({"type":"ok"})")));
  replies.push_back(status(500));
  serve(std::string(kPath), std::move(replies));
  async::ManualClock clock;
  auto done = subscribe(clock);
  EXPECT_EQ(drive(clock, done), "null");
  // Eleven failures leave one to spare, the twelfth request delivers an event, and then a full
  // twelve failures are needed again: 11 + 1 + 12 = 24.
  EXPECT_EQ(requests_to(kPath).size(), 24u);
  EXPECT_EQ(frames(), (std::vector<std::string>{R"({"type":"ok","data":null})", kBudget}));
}

TEST_F(ThreadFeed, ThreeOversizedConnectionsInARowStopTheFeed) {
  sign_in();
  // The first connection delivers an ordinary event before its oversized one and still counts
  // towards the three. Its id e7 is the one the warning names.
  serve(std::string(kPath), {oversized(sse_event(R"({"type":"a"})", "", "e7")), oversized()});
  async::ManualClock clock;
  auto done = subscribe(clock);
  EXPECT_EQ(drive(clock, done), "null");
  EXPECT_EQ(requests_to(kPath).size(), 3u);
  EXPECT_EQ(frames(), (std::vector<std::string>{
                          R"({"type":"a","data":null})", kTooLarge, kTooLarge, kTooLarge,
                          R"({"type":"stream_error","data":{"code":"frame_too_large"}})"}));
  EXPECT_TRUE(
      warned("thread_stream_subscribe: 3 connections in a row ended on a frame over 67108864 "
             "bytes after Last-Event-ID e7; stopping (the hook refetches REST and re-subscribes "
             "without it)"));
}

// After an oversized event the service may go on pushing; the connection is closed before the
// back-off, which the service sees as its writes failing.
TEST_F(ThreadFeed, AnOversizedConnectionIsClosedBeforeTheBackOff) {
  sign_in();
  // Filled in place: GCC 12 misreads a moved piece's short string as read out of bounds.
  std::vector<test::BodyPiece> pieces(201);
  // One byte over the pending limit and without a line feed, so it can never complete an event.
  pieces[0].data.assign(sse::kSseMaxPending + 1, 'x');
  // 200 more pieces at 10 ms each keep the service writing for about 2 s, long enough to notice a
  // closed connection.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    pieces[i].data.assign(4096, 'y');
    pieces[i].delay = 10ms;
  }
  test::Reply pushing = test::Reply::chunks(200, std::move(pieces));
  pushing.headers.push_back({"Content-Type", "text/event-stream"});
  pushing.ending = test::Ending::kHang;
  serve(std::string(kPath), {pushing, held("")});
  async::ManualClock clock;
  auto done = subscribe(clock);
  // The one pending sleep is the back-off. The clock is not advanced from here on, so the first
  // request has to complete while the feed is still waiting, and no second request may appear.
  ASSERT_TRUE(async::testing::eventually([&] { return clock.pending_sleeps() == 1; }));
  EXPECT_TRUE(async::testing::eventually([&] {
    const auto sent = requests_to(kPath);
    return !sent.empty() && sent[0].completed.has_value();
  }));
  EXPECT_EQ(requests_to(kPath).size(), 1u);
  EXPECT_TRUE(thread_registry_->unsubscribe("s1"));
  EXPECT_EQ(outcome_text(done), "null");
}

// Six failed connections raise the back-off to its 60 s cap; the seventh delivers an event and
// stays open until `up` has passed on the feed's clock. Returns whether the next connection came
// within 1 s of the end and, with `again`, whether the one after it did too.
bool ThreadFeed::next_within_a_second_after(std::chrono::seconds up, bool again) {
  // Shared with the route's matcher, which the service keeps after this function has returned.
  auto answered = std::make_shared<std::atomic<int>>(0);
  service_->add_route(test::RouteMatch::when([answered](const test::RequestRecord& request) {
                        // The path is compared first, so requests elsewhere are not counted. From
                        // the seventh on the match fails and the route added below answers.
                        return request.path() == kPath && ++*answered <= 6;
                      }),
                      status(503));
  test::SseScript open;
  open.events = {{sse_event(R"({"type":"a"})")}};
  service_->add_route(test::RouteMatch::exact("GET", std::string(kPath)), open);
  async::ManualClock clock;
  auto done = subscribe(clock);
  // Steps through the six back-offs; the first frame shows that the seventh connection is open.
  EXPECT_TRUE(async::testing::eventually([&] {
    if (clock.pending_sleeps() > 0) clock.advance(61s);
    return !frames().empty();
  }));
  // Must come before the release, so that the feed's clock has moved by `up` while the connection
  // was still open.
  clock.advance(up);
  service_->release_streams();  // the open connection ends now
  // Waits until the feed sleeps, because time advanced earlier would not count towards that sleep.
  EXPECT_TRUE(async::testing::eventually([&] { return clock.pending_sleeps() == 1; }));
  clock.advance(1001ms);
  // Eight requests are the six failures, the open connection and the one after it. The 2 s are
  // real time: when the delay drawn is longer than 1001 ms, the feed stays asleep and this gives
  // false.
  bool woke = async::testing::eventually([&] { return requests_to(kPath).size() >= 8; }, 2s);
  if (woke && again) {
    // This connection began holding its stream after the release above, so it is released once
    // its event has arrived: it lasted no time.
    EXPECT_TRUE(async::testing::eventually([&] { return frames().size() >= 2; }));
    service_->release_streams();
    EXPECT_TRUE(async::testing::eventually([&] { return clock.pending_sleeps() == 1; }));
    clock.advance(1001ms);
    woke = async::testing::eventually([&] { return requests_to(kPath).size() >= 9; }, 2s);
  }
  // Ends the feed whether it is streaming or still in its back-off.
  thread_registry_->unsubscribe("s1");
  EXPECT_EQ(outcome_text(done), "null");
  return woke;
}

// 31 s is just over the threshold, so the delay drops from a range of up to 60 s to one within 1
// s.
TEST_F(ThreadFeed, AConnectionUpThirtySecondsStartsTheBackOffOver) {
  sign_in();
  EXPECT_TRUE(next_within_a_second_after(31s));
}

// 29 s is just under it, so delays are still drawn from up to 60 s. Asking for two short ones in a
// row makes a chance failure about 1 in 60 * 60 = 3600.
TEST_F(ThreadFeed, AShorterConnectionKeepsTheBackOffWhereItWas) {
  sign_in();
  // At the cap a delay of at most 1 s comes about once in sixty draws: twice in a row is rare.
  EXPECT_FALSE(next_within_a_second_after(29s, true));
}

TEST_F(ThreadFeed, SigningOutEndsTheFeedAtItsNextAttempt) {
  async::ManualClock clock;
  // Without a sign-in the feed ends with an error at its first attempt, and its guard takes the
  // entry out of the registry.
  auto before = subscribe(clock);
  EXPECT_EQ(outcome_text(before), R"(error: {"kind":"not_initialized"})");
  EXPECT_FALSE(thread_registry_->contains("s1"));

  sign_in();
  serve(std::string(kPath), {status(502)});
  auto running = subscribe(clock);
  // Signing out only once the feed is in its back-off makes sure that the first request was
  // already answered with 502.
  ASSERT_TRUE(async::testing::eventually([&] { return clock.pending_sleeps() == 1; }));
  ASSERT_EQ(app_->call("gateway_set_auth", R"({"token":null})"), sse::testing::ok("null"));
  clock.advance(61s);
  EXPECT_EQ(outcome_text(running), R"(error: {"kind":"not_initialized"})");
  // The sign-in is checked before connecting, so the second attempt sends no request.
  EXPECT_EQ(requests_to(kPath).size(), 1u);
}

TEST_F(ThreadFeed, ASecondSubscriptionUnderTheSameIdEndsTheFirstAndKeepsRunning) {
  sign_in();
  serve(std::string(kPath), {held(sse_event(R"({"type":"a"})"))});
  async::ManualClock clock;
  // The two feeds share an id but write to channels 1 and 2, so their frames can be told apart.
  auto first = subscribe(clock, "same", 1);
  ASSERT_TRUE(frames_reach(1, 1));
  auto second = subscribe(clock, "same", 2);
  EXPECT_EQ(outcome_text(first), "null");
  ASSERT_TRUE(frames_reach(1, 2));
  // The first feed has fully ended by now, and its guard left the entry because the generation was
  // no longer its own.
  EXPECT_TRUE(thread_registry_->contains("same"));
  // A timeout here means that the second feed is still running.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(thread_registry_->unsubscribe("same"));
  EXPECT_EQ(outcome_text(second), "null");
}

TEST_F(ThreadFeed, TheCommandEncodesItsIdAndAnswersThroughTheDispatcher) {
  sign_in();
  // The slash and the space in the id are percent-encoded, so the id stays one path segment; "-",
  // ".", "_" and "~" go out unchanged.
  serve("/v2/threads/a%2Fb%20c-._~/stream", {held(sse_event(R"({"type":"a","data":2})"))});
  auto done = invoke("thread_stream_subscribe",
                     R"({"threadId":"a/b c-._~","subId":"x","onFrame":"__CHANNEL__:3"})");
  // The number after "__CHANNEL__:" in onFrame is the channel the frames arrive on.
  ASSERT_TRUE(frames_reach(1, 3));
  EXPECT_EQ(frames(3), std::vector<std::string>{R"({"type":"a","data":2})"});
  EXPECT_EQ(app_->call("thread_stream_unsubscribe", R"({"subId":"x"})"), sse::testing::ok("null"));
  // The subscribe call is answered only when its stream ends, here through the unsubscribe
  // command.
  EXPECT_EQ(shell::testing::await(std::move(done)), sse::testing::ok("null"));
}

}  // namespace
}  // namespace tessary::threads
