/*
 * Runs the thread subscribe and run replay commands against a fake service and checks the frames
 * that reach a window channel, the value the command settles with and the requests the service
 * saw. The builders at the top make service events and the frames expected in return, so a test
 * reads as events in, frames out. The fixture starts the service, builds the app over it, and
 * shares one stream registry with it. Inbox tests mostly spawn the loop directly on a manual
 * clock, so back-offs and the life limit need no real waiting, while replays go through the invoke
 * path.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/manual_clock.hpp"
#include "base/async/test_support.hpp"
#include "chat/commands/chat_run_replay_command.hpp"
#include "chat/commands/chat_thread_subscribe_command.hpp"
#include "chat/commands/chat_turn_stream.hpp"
#include "gateway/gateway_test_support.hpp"
#include "sse/sse_buffer.hpp"
#include "support/fake_service/sse_event.hpp"
#include "support/log_capture.hpp"

namespace tessary::chat {
namespace {

using namespace std::chrono_literals;
using async::testing::eventually;
using shell::testing::err;
using shell::testing::ok;

constexpr std::string_view kWindows[] = {"main", "source"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kWindows, {}}};
// Sorted by name, as the access check wants it.
const shell::AclEntry kAcl[] = {
    {"chat_run_replay", kGrant},       {"chat_stream_unsubscribe", kGrant},
    {"chat_thread_subscribe", kGrant}, {"gateway_init", kGrant},
    {"gateway_set_auth", kGrant},
};

// Agent A and thread T are also fixed in kMessage, in the event builders and in subscribe_on, so
// they have to change together.
constexpr std::string_view kInboxPath = "/v2/agents/A/inbox/T/stream";
const std::string kDone = R"({"kind":"sub_done","data":{}})";
const std::string kGap = R"({"kind":"sub_gap","data":{}})";
// What message() becomes on the inbox. The event names no agent, so agentId comes from the
// subscription; a replay has none to give and sends an empty one.
const std::string kMessage =
    R"({"kind":"sub_message","data":{"entryId":"e1","agentId":"A","text":"hi","channel":null,"createdAt":"","pagesThreadId":"T"}})";

// Both frame builders fix runId to r1, the run that lifecycle() and delta() name, and paste their
// argument in unescaped, so pass text without quotes or backslashes.
std::string status_frame(std::string_view status) {
  return R"({"kind":"sub_status","data":{"status":")" + std::string(status) + R"(","runId":"r1"}})";
}
std::string delta_frame(std::string_view text) {
  return R"({"kind":"sub_delta","data":{"seq":1,"text":")" + std::string(text) +
         R"(","runId":"r1"}})";
}

// The event carries no threadId; the agent is what separates a lifecycle the inbox shows from one
// it drops.
std::string lifecycle(std::string_view status, std::string_view agent = "A",
                      std::string_view id = {}) {
  return test::sse_event(R"({"type":"run_lifecycle","data":{"runId":"r1","agentId":")" +
                             std::string(agent) + R"(","status":")" + std::string(status) + "\"}}",
                         "run_lifecycle", id);
}
// Here the thread decides whether the inbox shows the event. A non-empty id is what a later
// connection sends back as Last-Event-ID.
std::string delta(std::string_view text, std::string_view id = {}, std::string_view thread = "T") {
  return test::sse_event(R"({"type":"stream_delta","data":{"threadId":")" + std::string(thread) +
                             R"(","runId":"r1","seq":1,"text":")" + std::string(text) + "\"}}",
                         "stream_delta", id);
}
// An "agent" author produces a sub_message frame; a "person" author produces no frame in either
// command.
std::string message(std::string_view author_kind = "agent") {
  return test::sse_event(R"({"type":"entry","data":{"id":"e1","threadId":"T","authorKind":")" +
                             std::string(author_kind) +
                             R"(","entryType":"message","payload":{"text":"hi"}}})",
                         "entry");
}

test::Reply sse_reply(std::string events, test::Ending ending,
                      std::string content_type = "text/event-stream") {
  test::Reply reply = test::Reply::chunks(200, {{std::move(events)}});
  reply.headers.push_back({"Content-Type", std::move(content_type)});
  reply.ending = ending;
  return reply;
}
// The events, then the stream stays open.
test::Reply held(std::string events) { return sse_reply(std::move(events), test::Ending::kHang); }
// The events, then a clean end of the body.
test::Reply ended(std::string events) {
  return sse_reply(std::move(events), test::Ending::kKeepAlive);
}
// More than the receive buffer holds without a complete event.
test::Reply oversized(std::string events = {}) {
  // The run of x has no blank line to end an SSE event, so it stays one unfinished event, one byte
  // past the limit. Events put in front of it are complete and are still delivered.
  return ended(std::move(events) + std::string(sse::kSseMaxPending + 1, 'x'));
}

class ThreadStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = gateway::testing::start_service();
    ASSERT_NE(service_, nullptr);
    // The CA and the port come from the running service, so it has to start before the app is
    // built.
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    // The app manages the same registry object the test holds. That lets chat_stream_unsubscribe
    // end a loop started by subscribe_on, and lets tests check that an ended stream left no entry
    // behind.
    app_ = std::make_unique<gateway::testing::GatewayApp>(
        std::move(injection), kAcl, [this](shell::Builder& builder) { builder.manage(registry_); });
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed ASSERT in SetUp, so service_ may be null. Stopping
    // the service first breaks off streams still held open before the app goes away.
    if (service_) service_->stop();
    app_.reset();
  }
  void sign_in() {
    // The endpoint is set before the token. A failed ASSERT leaves just this helper; the test body
    // carries on after it.
    ASSERT_EQ(app_->init(service_->port()), ok("null"));
    ASSERT_EQ(app_->call("gateway_set_auth", R"({"token":"tok"})"), ok("null"));
  }

  // The GETs of `path` get `replies` in turn, the last one again and again.
  void serve(std::string path, std::vector<test::Reply> replies) {
    // The route handler outlives this call, so it shares ownership of the script instead of
    // referring to a local.
    auto script = std::make_shared<Script>();
    script->replies = std::move(replies);
    service_->add_route(test::RouteMatch::exact("GET", path), [script](const test::RequestRecord&) {
      std::lock_guard lock(script->mutex);
      // With two replies, successive GETs take index 0, 1, 1, 1 and so on. The list must not be
      // empty: size() - 1 would wrap around and the index would point past the end.
      const std::size_t n = std::min(script->next++, script->replies.size() - 1);
      return script->replies[n];
    });
  }

  std::future<shell::InvokeResponse> invoke(std::string command, std::string args) {
    return app_->page("main")->invoke(std::move(command), shell::Payload::json(std::move(args)));
  }
  std::future<shell::InvokeResponse> replay(std::string_view run_id, std::string_view sub = "s1") {
    // The run id is quoted as JSON because tests pass ids with special characters, while the sub
    // id is pasted in as it is. Channel 1 is the one frames() reads by default.
    return invoke("chat_run_replay", R"({"runId":)" + gateway::testing::json_quote(run_id) +
                                         R"(,"subId":")" + std::string(sub) +
                                         R"(","onFrame":"__CHANNEL__:1"})");
  }
  // The inbox subscription of agent A's thread T on `clock`, on `channel` of the main window.
  std::future<shell::Outcome> subscribe_on(async::Clock& clock, bool consumer_settles = false,
                                           std::string sub_id = "s1", int channel = 1) {
    // Bypasses the command so that the test can supply the clock. The clock is passed by reference
    // and has to live until the returned future is ready.
    auto webview = app_->app().get_webview("main");
    EXPECT_TRUE(webview);
    return boost::asio::co_spawn(
        app_->runtime().make_strand(),
        chat_thread_subscribe_run("A", "T",
                                  sse::SubscriptionGuard(registry_, std::move(sub_id), "main"),
                                  shell::Channel(*webview, channel), consumer_settles,
                                  app_->app().state<gateway::GatewayState>(), clock),
        boost::asio::use_future);
  }
  // Waits for `result`, moving `clock` past each back-off as soon as one waits.
  static std::string drive(async::ManualClock& clock, std::future<shell::Outcome>& result) {
    // Each round waits up to 10 ms, so 6000 rounds give the loop about a minute of real time
    // before the test gives up.
    for (int i = 0; i < 6000; ++i) {
      if (result.wait_for(10ms) == std::future_status::ready) {
        // get() empties the future, so a test can drive a given result to its end just once.
        shell::Outcome outcome = result.get();
        return outcome ? outcome->json_text : "error: " + outcome.error();
      }
      // Time moves only when something sleeps on the clock. Moving it on every round would also
      // use up the connection's life limit while a stream is still being read.
      if (clock.pending_sleeps() > 0) clock.advance(61s);
    }
    return "still running";
  }

  std::vector<std::string> frames(int channel = 1) {
    std::vector<std::string> out;
    for (const auto& message : app_->page("main")->channel_messages(channel))
      out.push_back(message.json_text);
    return out;
  }
  // The comparison is with the path as sent, so a path with special characters has to be given
  // percent-encoded, like kReplayPath.
  std::vector<test::RequestRecord> requests_to(std::string_view path) const {
    std::vector<test::RequestRecord> out;
    for (auto& record : service_->requests()) {
      if (record.path() == path) out.push_back(record);
    }
    return out;
  }

  // Whether a Warn line of the chat commands says exactly `message`.
  bool logged(std::string_view message) const {
    const std::string line =
        "WARN " + std::string(kChatCommandsLogTarget) + ": " + std::string(message);
    // The whole line has to match, level and target included; a message that merely contains the
    // text does not count.
    for (const std::string& seen : log_.lines()) {
      if (seen == line) return true;
    }
    return false;
  }

  struct Script {
    // Keeps choosing a reply and stepping next one action if requests overlap.
    std::mutex mutex;
    std::vector<test::Reply> replies;
    std::size_t next = 0;
  };

  std::shared_ptr<sse::ChatStreamRegistry> registry_ = std::make_shared<sse::ChatStreamRegistry>();
  test::LogCapture log_{{std::string(kChatCommandsLogTarget)}};
  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<gateway::testing::GatewayApp> app_;
};

// Of the three events, the delta belongs to another thread and the first message to a person, so
// neither gives a frame. The agent's message gives its frame and then sub_done.
TEST_F(ThreadStreams, AnAgentMessageSettlesTheThreadUnlessTheConsumerSettles) {
  sign_in();
  serve(std::string(kInboxPath), {held(delta("x", "", "other") + message("person") + message())});
  auto settled = invoke("chat_thread_subscribe",
                        R"({"agentId":"A","threadId":"T","subId":"s1","onFrame":"__CHANNEL__:1",)"
                        R"("consumerSettles":null})");
  // Resolves while the service still streams.
  EXPECT_EQ(shell::testing::await(std::move(settled)), ok("null"));
  EXPECT_EQ(frames(1), (std::vector<std::string>{kMessage, kDone}));
  const auto seen = requests_to(kInboxPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header("x-tessary-ui-age"), "never");
  // Nothing has been received yet, so the first connection has no id to resume from.
  EXPECT_EQ(seen[0].header_count("last-event-id"), 0u);

  auto open = invoke("chat_thread_subscribe",
                     R"({"agentId":"A","threadId":"T","subId":"s2","onFrame":"__CHANNEL__:2",)"
                     R"("consumerSettles":true})");
  // The last scripted reply repeats, so this subscription gets the same three events. With
  // consumerSettles true the message is forwarded but the loop stays open.
  ASSERT_TRUE(eventually([&] { return frames(2).size() == 1; }));
  EXPECT_EQ(open.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(app_->call("chat_stream_unsubscribe", R"({"subId":"s2"})"), ok("null"));
  EXPECT_EQ(shell::testing::await(std::move(open)), ok("null"));
  // Ending by unsubscribe sends no sub_done, unlike settling.
  EXPECT_EQ(frames(2), std::vector<std::string>{kMessage});
  EXPECT_EQ(registry_->size(), 0u);
}

// The running status of agent B is dropped, the delta of thread T is shown, the reconnect event
// turns into sub_gap, and the failed status of agent A is shown before sub_done ends the loop.
TEST_F(ThreadStreams, LifecyclesOfOtherAgentsAreNotShownAndAFailedRunSettles) {
  sign_in();
  serve(std::string(kInboxPath), {held(lifecycle("running", "B") + delta("x") +
                                       test::sse_event("{}", "reconnect") + lifecycle("failed"))});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  EXPECT_EQ(drive(clock, result), "null");
  EXPECT_EQ(frames(),
            (std::vector<std::string>{delta_frame("x"), kGap, status_frame("failed"), kDone}));
}

TEST_F(ThreadStreams, RetryableAnswersWaitForTheirHint) {
  sign_in();
  test::Reply busy = test::Reply::text(503, "busy");
  busy.headers.push_back({"Retry-After", "2"});
  serve(std::string(kInboxPath), {busy, held(lifecycle("failed"))});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  // Retry-After 2 means 2000 ms. At 1999 ms the loop must still be asleep, and the short real
  // sleep gives a wrongly early request time to show up; the last millisecond releases it.
  clock.advance(1999ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests_to(kInboxPath).size(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(drive(clock, result), "null");
  EXPECT_EQ(requests_to(kInboxPath).size(), 2u);
  EXPECT_TRUE(logged("chat_thread_subscribe: http 503 (retryable)"));
}

TEST_F(ThreadStreams, ACleanEndReconnectsAtOnceWithTheLastEventId) {
  sign_in();
  // The delta b has no id, so 5 from the delta before it stays the id to resume from.
  serve(std::string(kInboxPath),
        {ended(delta("a", "5") + delta("b")), held(delta("c", "6") + lifecycle("failed"))});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  // No time passes: the second connection is made without a back-off.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get()->json_text, "null");
  const auto seen = requests_to(kInboxPath);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("last-event-id"), "5");
  EXPECT_EQ(frames(), (std::vector<std::string>{delta_frame("a"), delta_frame("b"),
                                                delta_frame("c"), status_frame("failed"), kDone}));
}

// A clean end reconnects at once only if the connection delivered something. Without this back-off
// a service answering with empty bodies would be asked again in a tight loop.
TEST_F(ThreadStreams, AnEmptyAnswerBacksOffBeforeTheNextConnection) {
  sign_in();
  serve(std::string(kInboxPath), {ended(""), held(lifecycle("failed"))});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  EXPECT_EQ(requests_to(kInboxPath).size(), 1u);
  EXPECT_EQ(drive(clock, result), "null");
  EXPECT_EQ(requests_to(kInboxPath).size(), 2u);
}

// A 404 is not retried as a 503 is: the loop logs it, sends sub_done and settles without an error.
TEST_F(ThreadStreams, ARefusedAnswerEndsWithDone) {
  sign_in();
  serve(std::string(kInboxPath), {test::Reply::text(404, "gone")});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  EXPECT_EQ(drive(clock, result), "null");
  EXPECT_EQ(frames(), std::vector<std::string>{kDone});
  EXPECT_TRUE(logged("chat_thread_subscribe: http 404"));
}

// The count runs 1, 2, then back to zero at the clean end with b, then 1, 2, 3, where the loop
// stops. Each oversized connection adds a sub_gap, five in all, and id 9 from b survives the three
// failures after it.
TEST_F(ThreadStreams, ThreeOversizedConnectionsInARowEndWithoutDone) {
  sign_in();
  // A connection in the middle that delivers and ends well starts the count again; one that
  // delivers and then ends on an oversized event does not.
  serve(std::string(kInboxPath), {oversized(), oversized(delta("a", "8")), ended(delta("b", "9")),
                                  oversized(), oversized(), oversized()});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  EXPECT_EQ(drive(clock, result), "null");
  EXPECT_EQ(frames(), (std::vector<std::string>{kGap, delta_frame("a"), kGap, delta_frame("b"),
                                                kGap, kGap, kGap}));
  EXPECT_TRUE(logged(
      "chat_thread_subscribe: 3, connections in a row ended on a frame over 67108864 bytes after "
      "Last-Event-ID 9; ending without sub_done (the store reconciles the reply from REST)"));
}

// After an oversized event, or a retryable status, the service may go on pushing; the
// connection is closed before the back-off, which the service sees as its writes failing.
TEST_F(ThreadStreams, AConnectionIsClosedBeforeTheBackOff) {
  // Filled in place: GCC 12 misreads a copied piece's short string as read out of bounds.
  auto pushing = [](int status, std::size_t first_size) {
    // One first piece and 200 more at 10 ms intervals keep the service writing for about two
    // seconds, long enough to notice that the other side has closed.
    std::vector<test::BodyPiece> pieces(201);
    pieces[0].data.assign(first_size, 'x');
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      pieces[i].data.assign(4096, 'y');
      pieces[i].delay = 10ms;
    }
    test::Reply reply = test::Reply::chunks(status, std::move(pieces));
    reply.headers.push_back({"Content-Type", "text/event-stream"});
    reply.ending = test::Ending::kHang;
    return reply;
  };
  test::Reply oversize = pushing(200, sse::kSseMaxPending + 1);
  test::Reply busy = pushing(503, 4);
  sign_in();
  serve(std::string(kInboxPath), {std::move(oversize), std::move(busy), held(lifecycle("failed"))});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  // Round 0 covers the oversized event, round 1 the 503.
  for (std::size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
    // Checked while the back-off still waits: request n has to be finished before the clock moves,
    // and n + 1 requests show that the next connection has not been made.
    EXPECT_TRUE(eventually([&] {
      const auto sent = requests_to(kInboxPath);
      return sent.size() == n + 1 && sent[n].completed.has_value();
    }));
    clock.advance(61s);
  }
  EXPECT_EQ(drive(clock, result), "null");
  EXPECT_EQ(requests_to(kInboxPath).size(), 3u);
}

TEST_F(ThreadStreams, SixtySixMinutesEndWithDoneAtTheNextPiece) {
  sign_in();
  // The half second before b gives the test time to move the clock while the connection is open
  // and idle.
  test::Reply slow = test::Reply::chunks(200, {{delta("a")}, {delta("b"), 500ms}});
  slow.headers.push_back({"Content-Type", "text/event-stream"});
  slow.ending = test::Ending::kHang;
  serve(std::string(kInboxPath), {slow});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  ASSERT_TRUE(eventually([&] { return frames().size() == 1; }));
  // Reaching the limit does not cut the connection by itself. The loop notices it when b arrives,
  // still forwards b, and then sends sub_done.
  clock.advance(kInboxMaxLife);
  EXPECT_EQ(drive(clock, result), "null");
  EXPECT_EQ(frames(), (std::vector<std::string>{delta_frame("a"), delta_frame("b"), kDone}));
}

// Each connection delivers one delta and ends cleanly, so the loop reconnects until the connection
// limit stops it. That makes one frame per connection plus the closing sub_done.
TEST_F(ThreadStreams, TwoHundredSixtyFourConnectionsEndWithDone) {
  sign_in();
  serve(std::string(kInboxPath), {ended(delta("a"))});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  EXPECT_EQ(drive(clock, result), "null");
  EXPECT_EQ(requests_to(kInboxPath).size(), kInboxMaxConnections);
  const auto sent = frames();
  ASSERT_EQ(sent.size(), kInboxMaxConnections + 1);
  EXPECT_EQ(sent.back(), kDone);
}

// Clearing the token leaves the open stream running, as the token is needed again only when
// connecting. The loop then fails with an error instead of sub_done, and its registry entry is
// still released.
TEST_F(ThreadStreams, ASignOutFailsTheNextConnection) {
  sign_in();
  serve(std::string(kInboxPath), {sse_reply(delta("a"), test::Ending::kHang)});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  ASSERT_TRUE(eventually([&] { return frames().size() == 1; }));
  ASSERT_EQ(app_->call("gateway_set_auth", R"({"token":null})"), ok("null"));
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  service_->stop();  // the body breaks off; the next connection finds no token
  EXPECT_EQ(drive(clock, result), R"(error: {"kind":"not_initialized"})");
  EXPECT_EQ(registry_->size(), 0u);
}

// The second subscription takes over the id, which makes the first loop settle with null while the
// new one keeps streaming.
TEST_F(ThreadStreams, ResubscribingUnderTheSameIdEndsOnlyTheOldLoop) {
  sign_in();
  serve(std::string(kInboxPath), {held(delta("a"))});
  async::ManualClock clock;
  auto first = subscribe_on(clock, true, "same", 1);
  ASSERT_TRUE(eventually([&] { return frames(1).size() == 1; }));
  auto second = subscribe_on(clock, true, "same", 2);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get()->json_text, "null");
  ASSERT_TRUE(eventually([&] { return frames(2).size() == 1; }));
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  // The old loop ends after the new one has registered, so its cleanup must not remove the entry
  // that now belongs to the new loop.
  EXPECT_TRUE(registry_->contains("same"));
  EXPECT_EQ(app_->call("chat_stream_unsubscribe", R"({"subId":"same"})"), ok("null"));
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(registry_->size(), 0u);
}

constexpr std::string_view kDeltaData =
    R"({"type":"stream_delta","data":{"threadId":"T","runId":"r1","seq":1,"text":"skipped"}})";
// The path for run id "r 1/2": the space becomes %20 and the slash %2F, so the id stays a single
// path segment.
constexpr std::string_view kReplayPath = "/v2/runs/r%201%2F2/stream-replay";

// The replay goes by the SSE event name first: a delta under "entry" is read, while the same kind
// of data under "other" or without a name is skipped. It does not filter by thread or agent, so
// thread t and agent "anyone" both get through, and "completed" ends it.
TEST_F(ThreadStreams, ACompletedRunEndsTheReplayWhileTheServiceStreams) {
  sign_in();
  serve(std::string(kReplayPath),
        {held(test::sse_event(R"({"type":"stream_delta","data":{"threadId":"t","runId":"r1",)"
                              R"("seq":1,"text":"a"}})",
                              "entry") +
              test::sse_event(kDeltaData, "other") + test::sse_event(kDeltaData) + message() +
              message("person") + lifecycle("completed", "anyone"))});
  EXPECT_EQ(shell::testing::await(replay("r 1/2")), ok("null"));
  EXPECT_EQ(
      frames(),
      (std::vector<std::string>{
          delta_frame("a"),
          R"({"kind":"sub_message","data":{"entryId":"e1","agentId":"","text":"hi","channel":null,"createdAt":"","pagesThreadId":"T"}})",
          status_frame("completed"), kDone}));
  const auto seen = requests_to(kReplayPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header_count("last-event-id"), 0u);
  EXPECT_EQ(registry_->size(), 0u);
}

// The status is compared with case, so "Completed" is shown but does not end the replay.
TEST_F(ThreadStreams, AnotherStatusWordOnlyShowsTheStatus) {
  sign_in();
  serve(std::string(kReplayPath), {held(lifecycle("Completed"))});
  auto result = replay("r 1/2");
  ASSERT_TRUE(eventually([&] { return frames().size() == 1; }));
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(frames(), std::vector<std::string>{status_frame("Completed")});
  // Letting the held stream end is what finishes the replay here: the end of the body gives
  // sub_done.
  service_->release_streams();
  service_->stop();
  EXPECT_EQ(shell::testing::await(std::move(result)), ok("null"));
  EXPECT_EQ(frames(), (std::vector<std::string>{status_frame("Completed"), kDone}));
}

// The type is looked for anywhere in the value, with case, so parameters after it or text before
// it do no harm. A tab is allowed, but the control character 0x7f spoils the whole value, and a
// missing header is refused.
TEST_F(ThreadStreams, TheReplayContentTypeMustHoldTheEventStreamType) {
  EXPECT_TRUE(replay_content_type_accepted("text/event-stream; charset=utf-8"));
  EXPECT_TRUE(replay_content_type_accepted("x;\ttext/event-stream"));
  EXPECT_FALSE(replay_content_type_accepted("Text/Event-Stream"));
  EXPECT_FALSE(replay_content_type_accepted("text/event-stream\x7f"));
  EXPECT_FALSE(replay_content_type_accepted(std::nullopt));

  sign_in();
  // A refused type settles like a finished replay: sub_done alone, with the running status in the
  // body left unshown.
  serve(std::string(kReplayPath),
        {sse_reply(lifecycle("running"), test::Ending::kHang, "TEXT/EVENT-STREAM")});
  EXPECT_EQ(shell::testing::await(replay("r 1/2")), ok("null"));
  EXPECT_EQ(frames(), std::vector<std::string>{kDone});
}

// Unsubscribing has to work while the answer's headers are still awaited, and it leaves the
// channel empty, without even a sub_done.
TEST_F(ThreadStreams, AReplayUnsubscribedBeforeTheAnswerSendsNothing) {
  sign_in();
  serve(std::string(kReplayPath), {test::Reply::never_answer()});
  auto result = replay("r 1/2");
  // The request has reached the service, which never answers.
  ASSERT_TRUE(eventually([&] { return requests_to(kReplayPath).size() == 1; }));
  EXPECT_EQ(app_->call("chat_stream_unsubscribe", R"({"subId":"s1"})"), ok("null"));
  EXPECT_EQ(shell::testing::await(std::move(result)), ok("null"));
  EXPECT_TRUE(frames().empty());
}

// There is no sign_in here, so the replay fails before it sends a request or a frame, and it must
// not leave its id in the registry.
TEST_F(ThreadStreams, WithoutAnEndpointAReplayIsNotInitialized) {
  EXPECT_EQ(shell::testing::await(replay("r")), err(R"({"kind":"not_initialized"})"));
  EXPECT_EQ(registry_->size(), 0u);
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(service_->requests().empty());
}

}  // namespace
}  // namespace tessary::chat
