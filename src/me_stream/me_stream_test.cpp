/*
 * Checks the mapping of feed events to frames on its own, then whole subscriptions against a
 * scripted server. The fixture starts a subscription as a future, and the tests compare the frames
 * that reach a channel as exact JSON text, along with the command's outcome.
 */
#include "me_stream/me_stream_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "sse/feed_test_support.hpp"

namespace tessary::me_stream {
namespace {

using sse::testing::ended;
using sse::testing::held;
using sse::testing::status;
using test::sse_event;

constexpr std::string_view kPath = "/v2/members/me/stream";
const std::string kConnected = R"({"kind":"connected","data":{}})";
const std::string kDone = R"({"kind":"done","data":{}})";

class MeFeed : public sse::testing::FeedTest {
 protected:
  // Registers the guard in the fixture's shared registry, so two calls with the same `sub_id`
  // compete for one entry while their channels keep the frames apart.
  std::future<shell::Outcome> subscribe(async::Clock& clock, std::string sub_id = "s1",
                                        int channel_id = 1) {
    return spawn(me_stream_subscribe_run(
        sse::SubscriptionGuard(me_registry_, std::move(sub_id), "main"), channel(channel_id),
        app_->app().state<gateway::GatewayState>(), clock));
  }
};

TEST(MeFrames, TypesMapToTheirKindWithTheirMemberUnchanged) {
  struct Case {
    std::string data;
    std::string kind;  // empty: none
    std::string fields;
  };
  // The first case drops "ask" because its type carries only "item". A repeated "z" inside the
  // item passes through, since that text is not rebuilt, while a repeated "ask" at the top level
  // makes the whole event unreadable.
  const std::vector<Case> cases = {
      {R"({"type":"conversation.message","item":{"id":1},"ask":2})", "conversation_message",
       R"({"item":{"id":1}})"},
      {R"({"type":"conversation.turn_moved"})", "conversation_turn_moved", R"({"item":null})"},
      {R"({"type":"ask.opened"})", "ask_opened", R"({"ask":null})"},
      {R"({"type":"ask.closed","ask":[1]})", "ask_closed", R"({"ask":[1]})"},
      {R"({"type":"ask.other","ask":[1]})", "", ""},
      // The service's own text, not a rewrite of it.
      {R"({"type":"conversation.message","item":{"z":1,"a":[1E5,-0,12345678901234567890123],"z":2}})",
       "conversation_message", R"({"item":{"z":1,"a":[1E5,-0,12345678901234567890123],"z":2}})"},
      {R"({"type":"ask.opened","ask":1,"ask":2})", "", ""},
      {R"({"type":"ask.opened"} [])", "", ""},
      {R"({"ask":1})", "", ""},
  };
  for (const Case& c : cases) {
    auto frame = me_frame_of(c.data);
    if (c.kind.empty()) {
      EXPECT_FALSE(frame.has_value()) << c.data;
    } else {
      // Must stop the test on failure, as the frame is dereferenced next.
      ASSERT_TRUE(frame.has_value()) << c.data;
      EXPECT_EQ(frame->kind, c.kind);
      EXPECT_EQ(frame->data, c.fields);
    }
  }
}

TEST_F(MeFeed, AnUnauthorizedAnswerSendsItsErrorAndDone) {
  sign_in();
  // The first answer ends after two events, and the reconnection gets the 401. The event built
  // with "keepalive" leads to no frame, and the refused connection to no second "connected".
  serve(std::string(kPath), {ended(sse_event(R"({"type":"ask.opened"})", "", "e1") +
                                   sse_event(R"({"type":"ask.opened"})", "keepalive")),
                             status(401)});
  async::ManualClock clock;
  auto done = subscribe(clock);
  EXPECT_EQ(drive(clock, done), "null");
  EXPECT_EQ(
      frames(),
      (std::vector<std::string>{
          kConnected, R"({"kind":"ask_opened","data":{"ask":null}})",
          R"({"kind":"error","data":{"code":"unauthorized","message":"Me stream returned HTTP 401."}})",
          kDone}));
  EXPECT_TRUE(warned("me_stream_subscribe: http 401"));
}

TEST_F(MeFeed, ASecondSubscriptionUnderTheSameIdEndsTheFirstAndKeepsRunning) {
  sign_in();
  serve(std::string(kPath), {held("")});
  async::ManualClock clock;
  auto first = subscribe(clock, "same", 1);
  // Makes sure the first subscription is running before the second takes over its id.
  ASSERT_TRUE(frames_reach(1, 1));
  auto second = subscribe(clock, "same", 2);
  EXPECT_EQ(outcome_text(first), "null");
  ASSERT_TRUE(frames_reach(1, 2));
  // The first subscription's ending must not remove the entry that the second now holds under the
  // same id.
  EXPECT_TRUE(me_registry_->contains("same"));
  // Ends the second subscription, whose connection is held open, so its outcome can be read.
  EXPECT_TRUE(me_registry_->unsubscribe("same"));
  EXPECT_EQ(outcome_text(second), "null");
}

}  // namespace
}  // namespace tessary::me_stream
