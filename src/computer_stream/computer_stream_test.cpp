/*
 * Runs the computer feed against a scripted service and checks the frames it forwards, the
 * requests it makes and the outcome it ends with. Each test signs in and sets up the answers
 * before it subscribes. Most subscriptions start through the fixture on a manual clock, while the
 * system flag test goes through the command itself to cover argument parsing as well.
 */
#include "computer_stream/computer_stream_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sse/feed_test_support.hpp"

namespace tessary::computer_stream {
namespace {

using namespace std::chrono_literals;
using sse::testing::ended;
using sse::testing::held;
using sse::testing::oversized;
using sse::testing::status;
using test::sse_event;

constexpr std::string_view kPath = "/v2/agents/A/computer/stream";
const std::string kConnected = R"({"type":"connected","data":null})";
const std::string kDisconnected = R"({"type":"disconnected","data":null})";

class ComputerFeed : public sse::testing::FeedTest {
 protected:
  // Returns a future, so a test can advance the clock or start another feed while this one runs.
  // Subscriptions that share sub_id compete for one registry entry; channel_id keeps their frames
  // apart.
  std::future<shell::Outcome> subscribe(async::Clock& clock, bool system = false,
                                        std::string sub_id = "s1", int channel_id = 1) {
    return spawn(computer_stream_subscribe_run(
        "A", sse::SubscriptionGuard(computer_registry_, std::move(sub_id), "main"), system,
        channel(channel_id), app_->app().state<gateway::GatewayState>(), clock));
  }
};

TEST_F(ComputerFeed, FramesSitBetweenConnectedAndDisconnectedAndKeepTheWholeValue) {
  sign_in();
  // Answers in connection order: five events and a normal end, an oversized frame, then a 404 that
  // ends the feed.
  serve(std::string(kPath),
        {ended(sse_event("[1]", "y", "e1") + sse_event(R"({"type":"x","data":1,"frame":2})") +
               sse_event(R"({"type":"x","data":1})") + sse_event(R"({"type":"z"})") +
               sse_event(R"({"data":3})", "reconnect")),
         oversized(), status(404)});
  async::ManualClock clock;
  auto done = subscribe(clock);
  EXPECT_EQ(drive(clock, done), "null");
  // An object holding just "data", with or without "type", is unpacked into the frame. A value
  // with another member, without "data", or that is no object is kept whole as the frame's data.
  // The type comes from the value if it has one, else from the event name. The 404 gets no
  // connected frame.
  EXPECT_EQ(frames(), (std::vector<std::string>{
                          kConnected,
                          R"({"type":"y","data":[1]})",
                          R"({"type":"x","data":{"type":"x","data":1,"frame":2}})",
                          R"({"type":"x","data":1})",
                          R"({"type":"z","data":{"type":"z"}})",
                          R"({"type":"reconnect","data":3})",
                          kDisconnected,
                          kConnected,
                          kDisconnected,
                          R"({"type":"stream_error","data":{"code":"http_404"}})",
                      }));
  const auto sent = requests_to(kPath);
  ASSERT_EQ(sent.size(), 3u);
  // The first event carried the id e1, so a resuming feed would send it back on the second
  // request.
  for (const auto& request : sent) EXPECT_EQ(request.header_count("last-event-id"), 0u);
  EXPECT_TRUE(warned("computer_stream_subscribe: http 404"));
}

TEST_F(ComputerFeed, TheSystemFlagAddsItsQueryOnlyWhenTrue) {
  sign_in();
  // A 410 ends the feed on its first answer, so each invocation makes exactly one request.
  service_->add_route(test::RouteMatch::starts_with("GET", "/v2/agents/"), status(410));
  for (const char* system : {"true", "false", "null", ""}) {
    std::string args = R"({"agentId":"A","subId":"s","onFrame":"__CHANNEL__:2")";
    // The empty string leaves the argument out altogether, which is a different case from an
    // explicit null.
    if (*system) args += std::string(R"(,"system":)") + system;
    EXPECT_EQ(shell::testing::await(invoke("computer_stream_subscribe", args + "}")),
              sse::testing::ok("null"))
        << system;
  }
  const auto sent = service_->requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target, "/v2/agents/A/computer/stream?system=1");
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].target, kPath);
  // The number 1 is not taken as a bool: the command fails before it connects, so the request
  // count stays at four.
  const auto wrong = shell::testing::await(
      invoke("computer_stream_subscribe",
             R"({"agentId":"A","subId":"s","onFrame":"__CHANNEL__:2","system":1})"));
  EXPECT_EQ(wrong.kind, shell::InvokeResponse::Kind::kErr);
  EXPECT_EQ(service_->requests().size(), 4u);
}

TEST_F(ComputerFeed, ThreeOversizedEndingsStopWithoutReconnectFrames) {
  sign_in();
  serve(std::string(kPath), {oversized()});
  async::ManualClock clock;
  auto done = subscribe(clock);
  EXPECT_EQ(drive(clock, done), "null");
  // Each oversized connection still gets its own pair of frames, and the error follows the last
  // pair.
  EXPECT_EQ(frames(),
            (std::vector<std::string>{
                kConnected, kDisconnected, kConnected, kDisconnected, kConnected, kDisconnected,
                R"({"type":"stream_error","data":{"code":"frame_too_large"}})"}));
  EXPECT_EQ(requests_to(kPath).size(), 3u);
}

TEST_F(ComputerFeed, ASecondSubscriptionUnderTheSameIdEndsTheFirstAndKeepsRunning) {
  sign_in();
  serve(std::string(kPath), {held("")});
  async::ManualClock clock;
  auto first = subscribe(clock, false, "same", 1);
  // Waits until the first feed is connected, so that the second one replaces a running feed.
  ASSERT_TRUE(frames_reach(1, 1));
  auto second = subscribe(clock, false, "same", 2);
  EXPECT_EQ(outcome_text(first), "null");
  ASSERT_TRUE(frames_reach(1, 2));
  // The first feed has ended by now, and its cleanup must not remove the entry that belongs to the
  // second.
  EXPECT_TRUE(computer_registry_->contains("same"));
  // A cancelled feed sends no disconnected frame.
  EXPECT_EQ(frames(1), std::vector<std::string>{kConnected});
  // The held connection does not end by itself, so the second future completes through this
  // cancellation.
  EXPECT_TRUE(computer_registry_->unsubscribe("same"));
  EXPECT_EQ(outcome_text(second), "null");
}

}  // namespace
}  // namespace tessary::computer_stream
