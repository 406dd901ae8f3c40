/*
 * Drives the chat commands end to end: a fake service answers scripted replies over HTTP, a test
 * app invokes the commands as a page would, and the checks compare requests, channel frames, log
 * lines and the stream registry. The helpers come in pairs, one writing an event as the service
 * sends it and one writing the frame expected on the channel. Most waits poll real time; the
 * re-attach delays run on a manual clock where a test must place them exactly. The second fixture
 * reuses the first for the confirm command.
 */
#include "chat/commands/chat_stream_command.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
#include "base/json/writer.hpp"
#include "chat/commands/chat_confirm_command.hpp"
#include "chat/commands/chat_turn_stream.hpp"
#include "config/deployment.hpp"
#include "gateway/gateway_test_support.hpp"
#include "quit_guard/event_handlers.hpp"
#include "support/fake_service/sse_event.hpp"
#include "support/log_capture.hpp"

namespace tessary::chat {
namespace {

using namespace std::chrono_literals;
using shell::testing::err;
using shell::testing::ok;

// Two windows are needed to show that a reload or a close ends the turns of its own window only.
constexpr std::string_view kWindows[] = {"main", "source"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kWindows, {}}};
// Sorted by name, as the access check wants it.
const shell::AclEntry kAcl[] = {
    {"chat_confirm", kGrant}, {"chat_stream", kGrant},     {"chat_stream_unsubscribe", kGrant},
    {"gateway_init", kGrant}, {"gateway_request", kGrant}, {"gateway_set_auth", kGrant},
};

// The empty final with zero usage that precedes the error when a turn fails, so the page sees a
// final frame even though the service sent no usable one.
const std::string kFinalFrame =
    R"({"kind":"final","data":{"text":"","usage":{"inputTokens":0,"outputTokens":0,)"
    R"("cacheReadTokens":null,"cacheCreationTokens":null}}})";
const std::string kDoneFrame = R"({"kind":"done","data":{}})";

std::string error_frame(std::string_view message) {
  return R"({"kind":"error","data":{"message":)" + gateway::testing::json_quote(message) + "}}";
}
// An absent gateway kind is expected as an explicit null here, whereas token() below leaves the
// field out; the comparison therefore also covers how the relay fills it in.
std::string token_frame(std::string_view text, std::string_view gateway_kind = {}) {
  return R"({"kind":"token","data":{"text":)" + gateway::testing::json_quote(text) +
         R"(,"gatewayKind":)" +
         (gateway_kind.empty() ? std::string("null") : gateway::testing::json_quote(gateway_kind)) +
         "}}";
}
// The closing frames of a turn that failed with `message`.
std::vector<std::string> closing(std::string_view message) {
  return {kFinalFrame, error_frame(message), kDoneFrame};
}

// Events as the service sends them.
std::string event(std::string_view kind, std::string_view payload, std::string_view id = {}) {
  // The service nests the content under data.payload, while the frames expected on the channel
  // carry it directly under data.
  return test::sse_event(std::string(R"({"kind":")") + std::string(kind) +
                             R"(","data":{"payload":)" + std::string(payload) + "}}",
                         {}, id);
}
std::string token(std::string_view text, std::string_view gateway_kind = {}) {
  std::string payload = R"({"text":)" + gateway::testing::json_quote(text);
  if (!gateway_kind.empty())
    payload += R"(,"gatewayKind":)" + gateway::testing::json_quote(gateway_kind);
  return event("token", payload + "}");
}
std::string done() { return event("done", "{}"); }
// The request id given here is the one that a later re-attach request has to name.
std::string accepted(std::string_view request_id, std::string_view id = {}) {
  return event("accepted", R"({"requestId":")" + std::string(request_id) + R"("})", id);
}
// An interruption reported by the service inside a healthy stream, as opposed to a connection that
// ends without done.
std::string interruption() { return event("error", R"({"message":"stream_interrupted"})"); }

// An event-stream answer written in one piece, then `ending`.
test::Reply stream_reply(std::string events, test::Ending ending = test::Ending::kKeepAlive) {
  test::Reply reply = test::Reply::chunks(200, {{std::move(events)}});
  reply.headers.push_back({"Content-Type", "text/event-stream"});
  reply.ending = ending;
  return reply;
}

// The JSON text of an answer, or "error: " and the error.
std::string reply_text(const shell::Outcome& outcome) {
  return outcome ? outcome->json_text : "error: " + outcome.error();
}

constexpr std::string_view kTurnPath = "/v2/assistant/turns";
// The conversation id "c/1" of kBody appears as "c%2F1", so its slash does not add a path segment.
constexpr std::string_view kReattachPath = "/v2/assistant/turns/c%2F1/reattach";
constexpr std::string_view kBody = R"({"text":"hi","conversationId":"c/1"})";
const std::string kAcceptedFrame = R"({"kind":"accepted","data":{"requestId":"r1"}})";

// Starts a fake service and a signed-in app for each test and scripts the service's answers. The
// registry is shared with the app, so a test can see whether a finished turn left its subscription
// behind.
class ChatTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = gateway::testing::start_service();
    ASSERT_NE(service_, nullptr);
    // The injected client settings are built from the service's own certificate and port, so the
    // service must be running before the app is made.
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    app_ = std::make_unique<gateway::testing::GatewayApp>(
        std::move(injection), kAcl, [this](shell::Builder& builder) {
          builder.manage(registry_);
          builder.on_page_load(quit_guard::app_page_load_handler);
          builder.on_window_event(quit_guard::app_window_event_handler);
        });
    ASSERT_EQ(app_->init(service_->port()), ok("null"));
    // Signed in by default; tests of the signed-out state take the token away again.
    ASSERT_EQ(app_->call("gateway_set_auth", R"({"token":"tok"})"), ok("null"));
  }
  void TearDown() override {
    // googletest runs TearDown even when an ASSERT in SetUp failed, so service_ may still be null
    // here.
    if (service_) service_->stop();
    app_.reset();
  }

  // The requests to `path` get `replies` in turn, the last one again and again; a later call for
  // the same path starts a new script.
  void serve(std::string path, std::vector<test::Reply> replies) {
    std::lock_guard lock(scripts_->mutex);
    auto [it, added] = scripts_->by_path.try_emplace(path);
    it->second = {std::move(replies), 0};
    // The route is registered once for each path. A later serve() only swaps the script behind it
    // and starts again from the first reply.
    if (!added) return;
    service_->add_route(test::RouteMatch::exact("POST", path),
                        [scripts = scripts_, path](const test::RequestRecord&) {
                          std::lock_guard lock(scripts->mutex);
                          auto& script = scripts->by_path[path];
                          // Three replies are served as 0, 1, 2, 2 and so on. The list must hold
                          // at least one reply, or the index points at nothing.
                          const std::size_t n = std::min(script.next++, script.replies.size() - 1);
                          return script.replies[n];
                        });
  }

  std::future<shell::InvokeResponse> invoke(std::string command, std::string args,
                                            std::string_view window = "main") {
    return app_->page(window)->invoke(std::move(command), shell::Payload::json(std::move(args)));
  }
  std::future<shell::InvokeResponse> turn(std::string_view body, std::string_view sub_id = "s1",
                                          int channel = 1, std::string_view window = "main") {
    // A channel is passed as the string "__CHANNEL__:" followed by its number, and its messages
    // are read back with the same number.
    return invoke("chat_stream",
                  R"({"body":)" + std::string(body) + R"(,"subId":")" + std::string(sub_id) +
                      R"(","onFrame":"__CHANNEL__:)" + std::to_string(channel) + "\"}",
                  window);
  }
  // chat_stream_run on the injected clock, from the main window, on channel 1.
  std::future<shell::Outcome> turn_on(async::Clock& clock, std::string_view body = kBody) {
    // Calls chat_stream_run directly because the command itself is tied to the system clock.
    // EXPECT is used since googletest's ASSERT macros cannot return from a function with a result.
    auto parsed = json::read_record<ChatTurnBody>(body);
    EXPECT_TRUE(parsed);
    auto webview = app_->app().get_webview("main");
    EXPECT_TRUE(webview);
    return boost::asio::co_spawn(
        app_->runtime().make_strand(),
        chat_stream_run(std::move(*parsed), sse::SubscriptionGuard(registry_, "s1", "main"),
                        shell::Channel(*webview, 1), app_->app().state<gateway::GatewayState>(),
                        clock),
        boost::asio::use_future);
  }
  // Frames pile up for each channel and window, so tests that run several turns give each its own
  // channel number.
  std::vector<std::string> frames(int channel = 1, std::string_view window = "main") {
    std::vector<std::string> out;
    for (const auto& message : app_->page(window)->channel_messages(channel))
      out.push_back(message.json_text);
    return out;
  }
  std::vector<test::RequestRecord> requests_to(std::string_view path) const {
    std::vector<test::RequestRecord> out;
    for (auto& record : service_->requests()) {
      if (record.path() == path) out.push_back(record);
    }
    return out;
  }
  // Polls `done` for up to ten seconds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the final sleep, so a condition met during that sleep still counts.
    return done();
  }
  // Passes with more requests than asked for as well; tests that need an exact number compare the
  // size afterwards.
  bool requests_reach(std::string_view path, std::size_t count) {
    return eventually([&] { return requests_to(path).size() >= count; });
  }

  struct Script {
    std::vector<test::Reply> replies;
    // Index of the next reply. It keeps growing past the end of the list, and the handler clamps
    // it.
    std::size_t next = 0;
  };
  struct Scripts {
    // Guards by_path and the scripts in it, which the test body replaces while the service's
    // handler reads them.
    std::mutex mutex;
    std::map<std::string, Script> by_path;
  };

  std::shared_ptr<sse::ChatStreamRegistry> registry_ = std::make_shared<sse::ChatStreamRegistry>();
  std::shared_ptr<Scripts> scripts_ = std::make_shared<Scripts>();
  // Captures these two log targets only, which lets tests compare the whole list of lines without
  // noise from elsewhere.
  test::LogCapture log_{{std::string(kChatCommandsLogTarget), "app_lib::sse"}};
  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<gateway::testing::GatewayApp> app_;
};

// A spaceAsk without a spaceId remains an ordinary turn. The posted body has its keys sorted,
// drops spaceAsk, typedInComposer and the null receipt, and gains an empty mentions list.
TEST_F(ChatTurn, PostsTheSortedBodyOnTheTurnRouteAndRelaysTheFrames) {
  serve(std::string(kTurnPath), {stream_reply(token("a") + done())});
  EXPECT_EQ(shell::testing::await(
                turn(R"({"text":"hi","conversationId":"c","typedInComposer":false,)"
                     R"("idempotencyKey":"k","spaceAsk":{"title":"T"},"maskingReceipt":null})")),
            ok("null"));
  const auto seen = requests_to(kTurnPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"conversationId":"c","idempotencyKey":"k","mentions":[],"text":"hi"})");
  // The key travels in the body of an ordinary turn, so the header must be absent.
  EXPECT_EQ(seen[0].header_count("idempotency-key"), 0u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(frames(), (std::vector<std::string>{token_frame("a"), kDoneFrame}));
  EXPECT_EQ(registry_->size(), 0u);
}

// With both spaceId and spaceAsk the request goes to the space. Its body takes the title from
// spaceAsk, adds a null channelId and leaves out the mentions, and the key is sent in the body as
// well as in the header.
TEST_F(ChatTurn, ASpaceAskGoesToTheSpaceWithTheIdempotencyHeader) {
  serve("/v2/spaces/s%2F1/asks", {stream_reply(interruption() + token("a") + done())});
  EXPECT_EQ(shell::testing::await(
                turn(R"({"text":"hi","conversationId":"c","spaceId":"s/1","mentions":["m"],)"
                     R"("typedInComposer":true,"idempotencyKey":"k","spaceAsk":{"title":"T"}})")),
            ok("null"));
  const auto seen = requests_to("/v2/spaces/s%2F1/asks");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"channelId":null,"idempotencyKey":"k","text":"hi","title":"T"})");
  EXPECT_EQ(seen[0].header("idempotency-key"), "k");
  // No re-attachment here, so the service's interruption notice shows at once.
  EXPECT_EQ(frames(), (std::vector<std::string>{error_frame("stream_interrupted"), token_frame("a"),
                                                kDoneFrame}));
  // Nor after an answer that ends without done: the turn just ends.
  serve("/v2/spaces/s%2F1/asks", {stream_reply(token("b"), test::Ending::kClose)});
  EXPECT_EQ(shell::testing::await(turn(
                R"({"text":"hi","conversationId":"c","spaceId":"s/1","spaceAsk":{}})", "s1", 2)),
            ok("null"));
  EXPECT_EQ(frames(2), std::vector<std::string>{token_frame("b")});
}

// A token change waits for the turn's answer head: the turn holds both read locks until then.
TEST_F(ChatTurn, ASignOutWaitsForTheAnswerHead) {
  test::Reply slow = stream_reply(token("a") + done());
  // Leaves ample room for the 300 ms check below, which must still find the sign-out waiting.
  slow.head_delay = 1500ms;
  serve(std::string(kTurnPath), {slow});
  auto reply = turn(kBody);
  ASSERT_TRUE(requests_reach(kTurnPath, 1));
  auto sign_out = invoke("gateway_set_auth", R"({"token":null})");
  EXPECT_EQ(sign_out.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(shell::testing::await(std::move(sign_out)), ok("null"));
  EXPECT_EQ(shell::testing::await(std::move(reply)), ok("null"));
  EXPECT_EQ(frames(), (std::vector<std::string>{token_frame("a"), kDoneFrame}));
}

// The sign-out queued behind the slow head must not hold back calls that only copy the token.
TEST_F(ChatTurn, ATokenChangeBehindASlowHeadHoldsBackNoOtherCall) {
  test::Reply slow = stream_reply(token("a") + done());
  // The two waits below take at most 200 ms and 1000 ms, 1.2 seconds together, so the head is
  // still outstanding when the token change is checked again.
  slow.head_delay = 2000ms;
  serve(std::string(kTurnPath), {slow});
  service_->add_route(test::RouteMatch::exact("GET", "/ping"),
                      test::Reply::text(200, "{}", "application/json"));
  auto reply = turn(kBody);
  ASSERT_TRUE(requests_reach(kTurnPath, 1));
  auto change = invoke("gateway_set_auth", R"({"token":"tok-2"})");
  EXPECT_EQ(change.wait_for(200ms), std::future_status::timeout);
  auto download = invoke("gateway_request", R"({"host":"api","method":"GET","path":"/ping"})");
  ASSERT_EQ(download.wait_for(1000ms), std::future_status::ready);
  EXPECT_EQ(download.get(), ok("{}"));
  EXPECT_EQ(change.wait_for(0ms), std::future_status::timeout);  // still behind the head
  // The change is still queued, so the ping goes out with the old token.
  EXPECT_EQ(requests_to("/ping").at(0).header("authorization"), "Bearer tok");
  EXPECT_EQ(shell::testing::await(std::move(change)), ok("null"));
  EXPECT_EQ(shell::testing::await(std::move(reply)), ok("null"));
  EXPECT_EQ(requests_to(kTurnPath).at(0).header("authorization"), "Bearer tok");
}

// The bodies fail in turn for a missing conversationId, a null where mentions wants a list, a
// repeated key and a number for fullRun. Only the kind of the answer is checked, not its wording.
TEST_F(ChatTurn, ArgumentAndStateFailuresSendNothing) {
  for (std::string_view body :
       {R"({"text":"hi"})", R"({"text":"hi","conversationId":"c","mentions":null})",
        R"({"text":"hi","text":"x","conversationId":"c"})",
        R"({"text":"hi","conversationId":"c","fullRun":1})"}) {
    EXPECT_EQ(shell::testing::await(turn(body)).kind, shell::InvokeResponse::Kind::kErr) << body;
  }
  EXPECT_TRUE(service_->requests().empty());
  ASSERT_EQ(app_->call("gateway_set_auth", R"({"token":null})"), ok("null"));
  // Without a token the turn is an error to the caller, not frames on the channel, and its
  // registry entry is gone afterwards.
  EXPECT_EQ(shell::testing::await(turn(kBody)), err(R"({"kind":"not_initialized"})"));
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(ChatTurn, ARefusedTurnEndsWithTheStatusAndBodyOnTheChannel) {
  serve(std::string(kTurnPath), {test::Reply::text(502, "bad gateway")});
  EXPECT_EQ(shell::testing::await(turn(kBody)), ok("null"));
  // The status and the body are joined by a colon and sent as the error between the final and the
  // done frame, while the command itself still answers null.
  EXPECT_EQ(frames(), closing("502:bad gateway"));
}

// Each case arrives in one write, so the relay may join neighbouring deltas. Joining stops at a
// different gateway kind, at a reasoning delta marked as started and at a size limit.
TEST_F(ChatTurn, DeltasOfOneWriteAreMerged) {
  // These sizes straddle the limit. A delta of 7600 characters passes whole and alone; 7400 and 60
  // do not share a frame, but the 60 and the single one after them do.
  const std::string big(7600, 'x');
  const std::string near(7400, 'y');
  const std::string tail(60, 'z');
  const struct {
    const char* name;
    std::string events;
    std::vector<std::string> frames;
  } kCases[] = {
      {"one gateway kind",
       token("a", "k") + token("b", "k") + token("c", "k") + done(),
       {token_frame("abc", "k"), kDoneFrame}},
      {"another kind between",
       token("a") + token("b", "k") + token("c") + done(),
       {token_frame("a"), token_frame("b", "k"), token_frame("c"), kDoneFrame}},
      {"reasoning started stands alone",
       event("reasoning", R"({"text":"a"})") +
           event("reasoning", R"({"text":"b","started":true})") +
           event("reasoning", R"({"text":"c"})") + event("reasoning", R"({"text":"d"})") + done(),
       {R"({"kind":"reasoning","data":{"text":"a"}})",
        R"({"kind":"reasoning","data":{"text":"b","started":true}})",
        R"({"kind":"reasoning","data":{"text":"cd"}})", kDoneFrame}},
      {"one delta over the limit",
       token("a") + token(big) + token("b") + done(),
       {token_frame("a"), token_frame(big), token_frame("b"), kDoneFrame}},
      {"a run reaching the limit",
       token(near) + token(tail) + token("w") + done(),
       {token_frame(near), token_frame(tail + "w"), kDoneFrame}},
  };
  int channel = 1;
  for (const auto& c : kCases) {
    // Each case replaces the script and reads its own channel, so frames of an earlier case cannot
    // slip into the comparison.
    serve(std::string(kTurnPath), {stream_reply(c.events)});
    EXPECT_EQ(shell::testing::await(turn(kBody, "m", channel)), ok("null")) << c.name;
    EXPECT_EQ(frames(channel), c.frames) << c.name;
    ++channel;
  }
}

// A final marked as a partial leg is withheld, and the done after it brings the closing frames
// instead. In the second turn the number in place of the text cannot be decoded, which ends the
// turn at that event.
TEST_F(ChatTurn, ClosingFramesForAPartialFinalAndAnUndecodableEvent) {
  serve(std::string(kTurnPath),
        {stream_reply(
            event("final",
                  R"({"text":"x","usage":{"inputTokens":1,"outputTokens":1},"partialLeg":true})") +
            done())});
  EXPECT_EQ(shell::testing::await(turn(kBody)), ok("null"));
  EXPECT_EQ(frames(), closing("stream_interrupted"));

  serve(std::string(kTurnPath),
        {stream_reply(token("a") + event("token", R"({"text":5})") + done())});
  EXPECT_EQ(shell::testing::await(turn(kBody, "s1", 2)), ok("null"));
  const auto got = frames(2);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], token_frame("a"));
  EXPECT_EQ(got[1], kFinalFrame);
  // Only the prefix is compared, because the rest is the decoder's own message.
  EXPECT_TRUE(got[2].starts_with(R"({"kind":"error","data":{"message":"decode_failed:)")) << got[2];
  EXPECT_EQ(got[3], kDoneFrame);
}

// The notice is held back, and the done right after it leads to a re-attach, so the page sees
// neither of them. The first delay is zero, which is why the real clock will do.
TEST_F(ChatTurn, AHeldInterruptionBeforeDoneReattachesUnseen) {
  serve(std::string(kTurnPath), {stream_reply(accepted("r1") + token("a") + interruption() + done(),
                                              test::Ending::kClose)});
  serve(std::string(kReattachPath), {stream_reply(token("b") + done())});
  EXPECT_EQ(shell::testing::await(turn(kBody)), ok("null"));
  EXPECT_EQ(frames(), (std::vector<std::string>{kAcceptedFrame, token_frame("a"), token_frame("b"),
                                                kDoneFrame}));
  const auto seen = requests_to(kReattachPath);
  ASSERT_EQ(seen.size(), 1u);
  // The events carried no ids, so there is no position to resume after and afterSeq is null.
  EXPECT_EQ(seen[0].body, R"({"afterSeq":null,"requestId":"r1"})");
}

// Here a token follows the notice instead of done. The stream is evidently going on, so the notice
// is released ahead of the token and the turn ends normally.
TEST_F(ChatTurn, AHeldInterruptionIsShownBeforeTheNextFrame) {
  serve(std::string(kTurnPath), {stream_reply(interruption() + token("a") + done())});
  EXPECT_EQ(shell::testing::await(turn(kBody)), ok("null"));
  EXPECT_EQ(frames(), (std::vector<std::string>{error_frame("stream_interrupted"), token_frame("a"),
                                                kDoneFrame}));
}

TEST_F(ChatTurn, ReattachesAfterTheFixedDelaysUntilTheServiceTakesIt) {
  async::ManualClock clock;
  serve(std::string(kTurnPath),
        {stream_reply(accepted("r1", "40") + event("token", R"({"text":"a"})", "41"),
                      test::Ending::kClose)});
  test::Reply busy = test::Reply::text(503, "busy");
  busy.ending = test::Ending::kClose;
  serve(std::string(kReattachPath),
        {busy, test::Reply::reset_connection(), stream_reply(token("b") + done())});
  auto result = turn_on(clock);

  // The first attempt has no delay and therefore arrives without moving the clock.
  ASSERT_TRUE(requests_reach(kReattachPath, 1));
  // The clock may be advanced only once the next delay is pending; moved earlier, the step would
  // pass before the delay began and not count towards it.
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  // One millisecond short of the 500 ms delay. The short real sleep after it gives a request sent
  // too early time to show up.
  clock.advance(499ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests_to(kReattachPath).size(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(requests_reach(kReattachPath, 2));
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  clock.advance(999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests_to(kReattachPath).size(), 2u);
  clock.advance(1ms);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply_text(result.get()), "null");

  const auto seen = requests_to(kReattachPath);
  ASSERT_EQ(seen.size(), 3u);
  // Failed attempts do not change the cursor, so all three bodies are the same.
  for (const auto& request : seen) {
    EXPECT_EQ(request.body, R"({"afterSeq":41,"requestId":"r1"})");
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
  }
  EXPECT_EQ(frames(), (std::vector<std::string>{kAcceptedFrame, token_frame("a"), token_frame("b"),
                                                kDoneFrame}));
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "WARN app_lib::chat::commands: chat_stream: re-attach answered 503 (attempt 1)");
  // The error text after the prefix depends on the system, so it is not compared.
  EXPECT_TRUE(lines[1].starts_with(
      "WARN app_lib::chat::commands: chat_stream: re-attach failed (attempt 2): "))
      << lines[1];
  EXPECT_EQ(
      lines[2],
      "INFO app_lib::chat::commands: chat_stream: re-attached to the turn after id 41 (attempt 3)");
  EXPECT_EQ(registry_->size(), 0u);
}

// The clock is never advanced, so the turn can end in time only if the 404 stops the attempts
// before the 500 ms delay.
TEST_F(ChatTurn, ARefusedReattachEndsTheTurn) {
  async::ManualClock clock;
  serve(std::string(kTurnPath), {stream_reply(accepted("r1") + token("a"), test::Ending::kClose)});
  serve(std::string(kReattachPath), {test::Reply::text(404, "gone")});
  auto result = turn_on(clock);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply_text(result.get()), "null");
  std::vector<std::string> expected{kAcceptedFrame, token_frame("a")};
  for (auto& frame : closing("stream_interrupted")) expected.push_back(frame);
  EXPECT_EQ(frames(), expected);
  EXPECT_EQ(requests_to(kReattachPath).size(), 1u);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"INFO app_lib::chat::commands: chat_stream: re-attach refused "
                                     "(404); the reply is read from the thread"});
}

// No accepted event came, so the turn has no request id to re-attach with, and the closing frames
// follow without a second request.
TEST_F(ChatTurn, WithoutARequestIdAnInterruptionEndsTheTurnAtOnce) {
  serve(std::string(kTurnPath), {stream_reply(token("a"), test::Ending::kClose)});
  EXPECT_EQ(shell::testing::await(turn(kBody)), ok("null"));
  std::vector<std::string> expected{token_frame("a")};
  for (auto& frame : closing("stream_interrupted")) expected.push_back(frame);
  EXPECT_EQ(frames(), expected);
  EXPECT_TRUE(requests_to(kReattachPath).empty());
}

// The first stream and each of the 32 re-attached ones end without done, which makes 33
// interruptions. Every re-attach succeeds at its first, undelayed attempt, so what stops the turn
// is the count of interruptions and not the list of delays.
TEST_F(ChatTurn, The33rdInterruptionIsNotReattached) {
  serve(std::string(kTurnPath), {stream_reply(accepted("r1"), test::Ending::kClose)});
  serve(std::string(kReattachPath), {stream_reply(token("x"), test::Ending::kClose)});
  EXPECT_EQ(shell::testing::await(turn(kBody)), ok("null"));
  EXPECT_EQ(requests_to(kReattachPath).size(), 32u);
  const auto got = frames();
  // One accepted frame, one token from each re-attached stream and the three closing frames.
  ASSERT_EQ(got.size(), 1u + 32u + 3u);
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()), closing("stream_interrupted"));
}

TEST_F(ChatTurn, AnUnsubscribeDuringAReattachDelayEndsTheTurnQuietly) {
  async::ManualClock clock;
  serve(std::string(kTurnPath), {stream_reply(accepted("r1") + token("a"), test::Ending::kClose)});
  test::Reply busy = test::Reply::text(503, "busy");
  busy.ending = test::Ending::kClose;
  serve(std::string(kReattachPath), {busy});
  auto result = turn_on(clock);
  // The 503 has been answered and the turn now sits in the 500 ms delay, which is the moment this
  // test wants to cancel.
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  EXPECT_EQ(app_->call("chat_stream_unsubscribe", R"({"subId":"s1"})"), ok("null"));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply_text(result.get()), "null");
  EXPECT_EQ(requests_to(kReattachPath).size(), 1u);
  EXPECT_EQ(frames(), (std::vector<std::string>{kAcceptedFrame, token_frame("a")}));
  EXPECT_EQ(registry_->size(), 0u);
  // The cancel must also take the abandoned sleep off the clock, not just end the turn.
  EXPECT_EQ(clock.pending_sleeps(), 0u);
  // Unknown and finished ids are no error.
  EXPECT_EQ(app_->call("chat_stream_unsubscribe", R"({"subId":"s1"})"), ok("null"));
}

// The second turn uses the subscription id of the first, which cancels the first although its
// stream hangs.
TEST_F(ChatTurn, ResubscribingEndsOnlyTheOldTurn) {
  test::Reply held = stream_reply(token("a"), test::Ending::kHang);
  // The 300 ms before done keep the new turn open while the old one ends, so damage to the new one
  // would show as a missing done frame.
  test::Reply later = test::Reply::chunks(200, {{token("b")}, {done(), 300ms}});
  later.headers.push_back({"Content-Type", "text/event-stream"});
  serve(std::string(kTurnPath), {held, later});
  auto first = turn(kBody, "same", 1);
  // Makes sure that the first turn has taken the hanging reply; otherwise the second could be
  // served it.
  ASSERT_TRUE(eventually([&] { return frames(1).size() == 1; }));
  auto second = turn(kBody, "same", 2);
  EXPECT_EQ(shell::testing::await(std::move(first)), ok("null"));
  EXPECT_EQ(shell::testing::await(std::move(second)), ok("null"));
  EXPECT_EQ(frames(2), (std::vector<std::string>{token_frame("b"), kDoneFrame}));
  EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(ChatTurn, AReloadOrAClosedWindowEndsItsTurn) {
  serve(std::string(kTurnPath), {stream_reply(token("a"), test::Ending::kHang)});
  auto from_main = turn(kBody, "m", 1, "main");
  // Both turns use channel 1, which is no clash because channel messages are kept for each page.
  auto from_source = turn(kBody, "s", 1, "source");
  ASSERT_TRUE(
      eventually([&] { return frames(1, "main").size() == 1 && frames(1, "source").size() == 1; }));
  app_->page("main")->reload();
  ASSERT_TRUE(eventually([&] { return !registry_->contains("m"); }));
  // The reload of one window must leave the other window's turn registered.
  EXPECT_TRUE(registry_->contains("s"));
  app_->page("source")->destroy();
  ASSERT_TRUE(eventually([&] { return registry_->size() == 0; }));
  // Each line is written just after its window's entries leave the registry.
  EXPECT_TRUE(eventually([&] { return log_.lines().size() >= 2; }));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "INFO app_lib::sse: page load in main: cancelled 1 stream subscriptions",
                "INFO app_lib::sse: window closed in source: cancelled 1 stream subscriptions"}));
}

// A refused answer whose body trickles (its head, one piece, then silence) must not hold the
// command past an unsubscribe or a reload.
TEST_F(ChatTurn, ACancelEndsTheWaitForATricklingRefusedBody) {
  constexpr std::string_view kConfirmPath = "/v2/assistant/turns/c1/confirm";
  test::Reply trickle = test::Reply::chunks(502, {{"bad gate"}});
  trickle.ending = test::Ending::kHang;
  serve(std::string(kTurnPath), {trickle});
  serve(std::string(kConfirmPath), {trickle});
  const std::string confirm_args =
      R"({"conversationId":"c1","confirmId":"k1","approve":true,"subId":"s1",)"
      R"("onFrame":"__CHANNEL__:1"})";
  struct Case {
    // The last field is the answer after a cancel: chat_stream gives null, while chat_confirm
    // gives "json", as it does when nothing was streamed.
    std::string command;
    bool reload;
    std::string answer;
  };
  const std::vector<Case> cases = {{"chat_stream", false, "null"},
                                   {"chat_stream", true, "null"},
                                   {"chat_confirm", false, R"("json")"},
                                   {"chat_confirm", true, R"("json")"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.reload ? " reload" : " unsubscribe"));
    const bool stream = c.command == "chat_stream";
    const std::string_view path = stream ? kTurnPath : kConfirmPath;
    // Requests of earlier cases stay on record, so each case waits for one more than it found.
    const std::size_t before = requests_to(path).size();
    auto reply = stream ? turn(kBody) : invoke("chat_confirm", confirm_args);
    ASSERT_TRUE(requests_reach(path, before + 1));
    std::this_thread::sleep_for(300ms);  // the head is in; the body read is waiting
    if (c.reload) {
      app_->page("main")->reload();
    } else {
      EXPECT_EQ(app_->call("chat_stream_unsubscribe", R"({"subId":"s1"})"), ok("null"));
    }
    // The body would hang for ever, so an answer within this time can come only from the cancel.
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reply.get(), ok(c.answer));
    // The part of the body that did arrive must not be reported as a failure.
    EXPECT_TRUE(frames().empty());
    // The next case uses the id "s1" again, so the old entry has to be gone first.
    ASSERT_TRUE(eventually([&] { return registry_->size() == 0; }));
  }
}

// Runs the confirm command on the same service and app. The conversation id holds a space and a
// slash, so the route also checks the encoding: "c 1/x" becomes "c%201%2Fx".
class ChatConfirm : public ChatTurn {
 protected:
  static constexpr std::string_view kConfirmPath = "/v2/assistant/turns/c%201%2Fx/confirm";

  std::future<shell::InvokeResponse> confirm(bool approve) {
    return invoke("chat_confirm",
                  std::string(R"({"conversationId":"c 1/x","confirmId":"k1","approve":)") +
                      (approve ? "true" : "false") + R"(,"subId":"s1","onFrame":"__CHANNEL__:1"})");
  }
};

// The same events are sent under four content types, and only the type decides whether they are
// relayed. A charset suffix is accepted, whereas upper case or a control character makes the
// answer count as "json" with no frames.
TEST_F(ChatConfirm, RelaysOnlyAnEventStream) {
  const std::string events = interruption() + token("a") + done();
  const struct {
    std::string content_type;
    std::string reply;
    std::vector<std::string> frames;
  } kCases[] = {
      {"application/json", R"("json")", {}},
      {"text/event-stream; charset=utf-8",
       R"("streamed")",
       {error_frame("stream_interrupted"), token_frame("a"), kDoneFrame}},
      {"TEXT/EVENT-STREAM", R"("json")", {}},
      {"text/event-stream\x01", R"("json")", {}},
  };
  int channel = 1;
  for (const auto& c : kCases) {
    test::Reply reply = test::Reply::chunks(200, {{events}});
    reply.headers.push_back({"Content-Type", c.content_type});
    serve(std::string(kConfirmPath), {reply});
    EXPECT_EQ(shell::testing::await(invoke(
                  "chat_confirm",
                  R"({"conversationId":"c 1/x","confirmId":"k1","approve":false,"subId":"s1",)"
                  R"("onFrame":"__CHANNEL__:)" +
                      std::to_string(channel) + "\"}")),
              ok(c.reply))
        << c.content_type;
    EXPECT_EQ(frames(channel), c.frames) << c.content_type;
    ++channel;
  }
  const auto seen = requests_to(kConfirmPath);
  ASSERT_FALSE(seen.empty());
  // The conversation id is part of the path only and is not repeated in the body.
  EXPECT_EQ(seen[0].body, R"({"approve":false,"confirmId":"k1"})");
  EXPECT_EQ(registry_->size(), 0u);
}

// Unlike a refused chat_stream turn, a refused confirm is returned to the caller as an error and
// leaves the channel empty. Once streaming has begun, a reset shows on the channel instead, and
// the answer is still "streamed".
TEST_F(ChatConfirm, ARefusalIsAnHttpErrorAndABrokenStreamGetsTheClosingFrames) {
  serve(std::string(kConfirmPath), {test::Reply::text(409, "already resolved")});
  EXPECT_EQ(shell::testing::await(confirm(true)),
            err(R"({"kind":"http","status":409,"body":"already resolved"})"));
  EXPECT_TRUE(frames().empty());

  serve(std::string(kConfirmPath), {stream_reply(token("a"), test::Ending::kReset)});
  EXPECT_EQ(shell::testing::await(confirm(true)), ok(R"("streamed")"));
  std::vector<std::string> expected{token_frame("a")};
  for (auto& frame : closing("stream_interrupted")) expected.push_back(frame);
  EXPECT_EQ(frames(), expected);
}

TEST_F(ChatConfirm, AnUnsubscribeBeforeTheAnswerRepliesJson) {
  serve(std::string(kConfirmPath), {test::Reply::never_answer()});
  auto reply = confirm(true);
  ASSERT_TRUE(requests_reach(kConfirmPath, 1));
  // The unsubscribe has an effect only if the id is registered, so the test waits for that before
  // cancelling.
  ASSERT_TRUE(eventually([&] { return registry_->contains("s1"); }));
  EXPECT_EQ(app_->call("chat_stream_unsubscribe", R"({"subId":"s1"})"), ok("null"));
  EXPECT_EQ(shell::testing::await(std::move(reply)), ok(R"("json")"));
  EXPECT_EQ(registry_->size(), 0u);
}

}  // namespace
}  // namespace tessary::chat
