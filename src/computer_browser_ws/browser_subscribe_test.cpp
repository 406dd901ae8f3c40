/*
 * Runs the view's loop against a fake service over real sockets, while back-off, idle and credit
 * waits stand on a manual clock that a test moves. The app and the subscriptions share one
 * registry, which is how the send, ack and unsubscribe commands reach a running view. A test signs
 * in, adds its routes, subscribes, and then compares three records: the items on the page's
 * channel, the requests the service saw, and the log lines. Sleeps in real time give the loop a
 * chance to do something wrong before the test checks that nothing happened.
 */
#include "computer_browser_ws/browser_subscribe.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/manual_clock.hpp"
#include "base/async/test_support.hpp"
#include "gateway/gateway_test_support.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/log_capture.hpp"

namespace tessary::computer_browser_ws {
namespace {

using namespace std::chrono_literals;
using async::testing::eventually;
using shell::testing::ok;
using Step = test::WebSocketStep;

constexpr std::string_view kWindows[] = {"main", "source"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kWindows, {}}};
// Sorted by name, as the access check wants it.
const shell::AclEntry kAcl[] = {
    {"computer_browser_ack", kGrant},
    {"computer_browser_send", kGrant},
    {"computer_browser_subscribe", kGrant},
    {"computer_browser_unsubscribe", kGrant},
    {"gateway_init", kGrant},
    {"gateway_set_auth", kGrant},
};

// Compared with the path alone: the first test's request carries "?screen=1" and still matches.
constexpr std::string_view kPath = "/v2/agents/A/computer/browser/ws";
const std::string kConnected = R"({"type":"connected","data":null})";
const std::string kDisconnected = R"({"type":"disconnected","data":null})";
const std::string kSkipped = R"({"type":"jpeg_skipped","data":null})";
const std::string kTakeover = R"({"t":"state","s":"takeover","drive":true})";

// The object goes in unquoted and unchanged, so an expected item matches only if the view passes
// on the service's own spelling and member order.
std::string text_frame(std::string_view object) {
  return R"({"type":"text","data":)" + std::string(object) + "}";
}
std::string stream_error(std::string_view code) {
  return R"({"type":"stream_error","data":{"code":")" + std::string(code) + R"("}})";
}
// The delay passes in real time at the service; moving the manual clock does not shorten it.
Step binary(std::string data, std::chrono::milliseconds delay = 0ms) {
  return Step{Step::Kind::kBinary, std::move(data), 1000, delay};
}
Step silence() { return Step{Step::Kind::kSilence}; }

class BrowserViews : public ::testing::Test {
 protected:
  // The service starts first because the app's injection needs its certificate and port. The app
  // manages the same registry_ that subscribe_on uses; with another one, the commands would not
  // find the test's views.
  void SetUp() override {
    service_ = gateway::testing::start_service();
    ASSERT_NE(service_, nullptr);
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    app_ = std::make_unique<gateway::testing::GatewayApp>(
        std::move(injection), kAcl, [this](shell::Builder& builder) { builder.manage(registry_); });
  }
  // Also runs when SetUp stopped at a failed assertion, so service_ may be null. The service stops
  // while the fixture is still whole, since its route matchers read the fixture through `this`.
  void TearDown() override {
    if (service_) service_->stop();
    app_.reset();
  }
  // The address and the token are set separately, so a test can leave the token out.
  void sign_in() {
    ASSERT_EQ(app_->init(service_->port()), ok("null"));
    ASSERT_EQ(app_->call("gateway_set_auth", R"({"token":"tok"})"), ok("null"));
  }

  // The upgrade requests numbered from `first` on (0 for the first) get `script`.
  void socket_from(std::size_t first, test::WebSocketScript script) {
    // With `first` 1, the first upgrade gives 1 > 1 and is passed over; the second gives 2 > 1 and
    // gets the script, as do the later ones.
    service_->add_route(test::RouteMatch::when([this, first](const test::RequestRecord& record) {
                          return record.path() == kPath && upgrades() > first;
                        }),
                        std::move(script));
  }
  // The upgrade requests before `count` are answered with `reply`.
  void refuse_first(std::size_t count, test::Reply reply) {
    service_->add_route(test::RouteMatch::when([this, count](const test::RequestRecord& record) {
                          return record.path() == kPath && upgrades() <= count;
                        }),
                        std::move(reply));
  }
  // Requests to the socket's path seen so far, the one being routed included.
  std::size_t upgrades() const {
    // Starts at 1 because the request being routed is not yet among the recorded ones.
    std::size_t n = 1;
    for (const auto& record : service_->requests()) n += record.path() == kPath ? 1 : 0;
    return n;
  }
  // For use outside a route matcher, where no request is being routed and the extra one must come
  // off.
  std::size_t requests() const { return upgrades() - 1; }

  // Calls the loop directly instead of the command, so that the test supplies the clock and the
  // policy. policy_ is copied here, so a test must change it beforehand. `clock` is held by
  // reference and must outlive the loop, which is why the tests wait for the result before they
  // return.
  std::future<shell::Outcome> subscribe_on(async::Clock& clock, std::string sub_id = "s1",
                                           int channel = 1,
                                           std::optional<std::string> gate = std::nullopt) {
    auto webview = app_->app().get_webview("main");
    EXPECT_TRUE(webview);
    BrowserSubscribeArgs args{"A", std::move(gate), false};
    return boost::asio::co_spawn(
        app_->runtime().make_strand(),
        computer_browser_subscribe_run(
            std::move(args), browser_channel_sink(shell::Channel(*webview, channel)),
            app_->app().state<gateway::GatewayState>(),
            sse::BrowserSubscription(registry_, std::move(sub_id), "main"), clock, policy_),
        boost::asio::use_future);
  }
  // Waits for `result`, moving `clock` past each back-off as soon as one waits.
  static std::string drive(async::ManualClock& clock, std::future<shell::Outcome>& result) {
    // 3000 polls of 10 ms give the loop at least 30 s of real time. The future's value can be
    // taken only once, so a result goes to either drive or await, not both.
    for (int i = 0; i < 3000; ++i) {
      if (result.wait_for(10ms) == std::future_status::ready) return outcome_text(result.get());
      if (clock.pending_sleeps() > 0) clock.advance(61s);
    }
    return "still running";
  }
  // The prefix keeps a failure from being mistaken for an answer with the same JSON text.
  static std::string outcome_text(const shell::Outcome& outcome) {
    return outcome ? outcome->json_text : "error: " + outcome.error();
  }

  // Marks raw bytes with "bin:" so that frames and JSON items can be compared in one list, in the
  // order of delivery.
  std::vector<std::string> frames(int channel = 1) {
    std::vector<std::string> out;
    for (const auto& message : app_->page("main")->channel_messages(channel)) {
      out.push_back(message.kind == shell::Payload::Kind::kBytes
                        ? "bin:" + std::string(message.data.begin(), message.data.end())
                        : message.json_text);
    }
    return out;
  }
  // Compares everything the channel has received since the test began, not just the newest items,
  // so an extra or misplaced item fails the check too.
  bool frames_are(const std::vector<std::string>& expected, int channel = 1) {
    return eventually([&] { return frames(channel) == expected; });
  }
  // The input message travels as a JSON string inside the command's arguments, so it is quoted
  // here. The command answers null even for input that is then dropped; what really went out has
  // to be read from the service's log.
  shell::InvokeResponse send(std::string_view frame, std::string_view sub = "s1") {
    return app_->call("computer_browser_send", R"({"subId":")" + std::string(sub) +
                                                   R"(","frame":)" +
                                                   gateway::testing::json_quote(frame) + "}");
  }
  shell::InvokeResponse unsubscribe(std::string_view sub = "s1") {
    return app_->call("computer_browser_unsubscribe", R"({"subId":")" + std::string(sub) + "\"}");
  }
  // Matches the whole line, level and target included, so a longer message with the same beginning
  // does not count.
  bool logged(std::string_view message) const {
    const std::string line = "WARN " + std::string(kBrowserLogTarget) + ": " + std::string(message);
    for (const std::string& seen : log_.lines()) {
      if (seen == line) return true;
    }
    return false;
  }
  static std::string await(std::future<shell::Outcome>& result) {
    if (result.wait_for(10s) != std::future_status::ready) return "still running";
    return outcome_text(result.get());
  }

  std::shared_ptr<sse::ComputerBrowserRegistry> registry_ =
      std::make_shared<sse::ComputerBrowserRegistry>();
  // The connect limit stays the policy's own, in real time: a short one can pass on a busy
  // machine before the handshake is done, and the retry then waits on the manual clock, which
  // most tests never move.
  BrowserSubscribePolicy policy_;
  test::LogCapture log_{{std::string(kBrowserLogTarget)}};
  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<gateway::testing::GatewayApp> app_;
};

TEST_F(BrowserViews, TheCommandEndsOnAFinalRefusalWithItsCode) {
  sign_in();
  refuse_first(1, test::Reply::text(404, "no such agent"));
  // The gate "a.b" must leave no trace in the request: the target checked below carries only the
  // screen flag.
  auto reply = app_->page("main")->invoke(
      "computer_browser_subscribe",
      shell::Payload::json(
          R"({"agentId":"A","subId":"s1","gate":"a.b","screen":true,"onFrame":"__CHANNEL__:1"})"));
  // A final refusal is told through the channel; the command itself still succeeds with null.
  EXPECT_EQ(shell::testing::await(std::move(reply)), ok("null"));
  EXPECT_EQ(frames(), std::vector<std::string>{stream_error("http_404")});
  EXPECT_TRUE(logged("computer_browser_subscribe: http 404"));
  const auto seen = service_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, std::string(kPath) + "?screen=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  // The view's entries must already be gone when the command answers, so these checks do not wait.
  EXPECT_EQ(registry_->size(), 0u);
  EXPECT_EQ(registry_->sender_count(), 0u);
  EXPECT_EQ(registry_->ack_count(), 0u);
}

TEST_F(BrowserViews, WithoutATokenTheViewFailsNotInitializedAndSaysNothing) {
  ASSERT_EQ(app_->init(service_->port()), ok("null"));
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  // Here the failure is the outcome itself: nothing reaches the channel, and no request is made.
  EXPECT_EQ(await(result), R"(error: {"kind":"not_initialized"})");
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(registry_->size() + registry_->sender_count() + registry_->ack_count(), 0u);
}

TEST_F(BrowserViews, TwelveRetryableRefusalsEndWithReconnectFailures) {
  sign_in();
  // 100 is far more than the view will try, so the 12 requests counted below come from the view's
  // own limit and not from the service giving in.
  refuse_first(100, test::Reply::text(503, "busy"));
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  EXPECT_EQ(drive(clock, result), "null");
  EXPECT_EQ(requests(), 12u);
  EXPECT_EQ(frames(), std::vector<std::string>{stream_error("reconnect_failures")});
  EXPECT_TRUE(logged("computer_browser_subscribe: http 503 (retryable)"));
}

TEST_F(BrowserViews, AConnectThatNeverAnswersTimesOutAndAnUnsubscribeWinsTheRace) {
  sign_in();
  refuse_first(100, test::Reply::never_answer());
  // Real time, unlike the back-off, so the first attempt runs out without the clock being moved.
  policy_.connect_timeout = 1s;
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  // A pending sleep shows that the first attempt is over and the loop has entered its back-off.
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  const std::string timed_out =
      "WARN " + std::string(kBrowserLogTarget) + ": computer_browser_subscribe: connect timed out";
  EXPECT_EQ(std::ranges::count(log_.lines(), timed_out), 1);
  // The second attempt hangs in its upgrade; the unsubscribe ends it before its limit.
  clock.advance(61s);
  ASSERT_TRUE(eventually([&] { return requests() == 2; }));
  EXPECT_EQ(unsubscribe(), ok("null"));
  EXPECT_EQ(await(result), "null");
  // Longer than the 1 s connect limit: if the second attempt were still running after the
  // unsubscribe, its time-out would be logged by now and the count would be 2.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(std::ranges::count(log_.lines(), timed_out), 1);
  EXPECT_TRUE(frames().empty());
}

TEST_F(BrowserViews, InputIsCheckedAgainstThePermissionsAndDiscardedUntilConnected) {
  sign_in();
  // The refusal puts the view into a back-off, which gives the test a time without a connection in
  // which to send input.
  refuse_first(1, test::Reply::text(503, "busy"));
  auto received = std::make_shared<test::WebSocketLog>();
  socket_from(1, {{kTakeover}, {}, {}, {silence()}, received});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  // Waiting input is dropped when the connection opens.
  EXPECT_EQ(send(R"({"t":"take"})"), ok("null"));
  clock.advance(61s);
  // The takeover state has to arrive before any input is sent, since it is what permits keys and
  // pasting.
  ASSERT_TRUE(frames_are({kConnected, text_frame(kTakeover)}));
  // 37 is 32 + 4 + 1; the service gets 5, so the 32 is removed. The missing "code" is filled in as
  // an empty string.
  EXPECT_EQ(send(R"({"t":"in","kind":"key","ev":"down","key":"a","mods":37})"), ok("null"));
  EXPECT_EQ(send(R"({"t":"in","kind":"paste","text":"hi"})"), ok("null"));
  EXPECT_EQ(send(R"({"t":"nope"})"), ok("null"));
  EXPECT_EQ(send(R"({"t":"take","extra":1})"), ok("null"));
  // Four messages were sent and three arrive. Input keeps its order, so once the last "take" is
  // there, the unknown "nope" before it has been dropped and is not just late. The "take" from the
  // back-off is missing as well, and "extra" has been stripped.
  ASSERT_TRUE(eventually([&] { return received->messages().size() == 3; }));
  EXPECT_EQ(received->messages(),
            (std::vector<std::string>{
                R"({"code":"","ev":"down","key":"a","kind":"key","mods":5,"t":"in"})",
                R"({"kind":"paste","t":"in","text":"hi"})", R"({"t":"take"})"}));

  // The unsubscribe closes the socket with a close frame; later input goes nowhere.
  EXPECT_EQ(unsubscribe(), ok("null"));
  EXPECT_EQ(await(result), "null");
  ASSERT_TRUE(eventually([&] { return received->closes().size() == 1; }));
  EXPECT_EQ(received->closes()[0], (std::pair<std::uint16_t, std::string>{1000, ""}));
  EXPECT_EQ(send(R"({"t":"take"})"), ok("null"));
  EXPECT_EQ(registry_->sender_count() + registry_->ack_count() + registry_->size(), 0u);
  // Ending the view by unsubscribing adds no "disconnected" item.
  EXPECT_EQ(frames(), (std::vector<std::string>{kConnected, text_frame(kTakeover)}));
}

TEST_F(BrowserViews, ADroppingConnectionIsReplacedAtOnceOnlyOnceInTenSeconds) {
  sign_in();
  // Every connection gets this script: one frame, then a drop 50 ms later. The frame matters,
  // because a connection that delivered nothing would not be replaced at once.
  socket_from(0, {{}, {}, {}, {binary("f"), Step{Step::Kind::kDrop, {}, 0, 50ms}}, {}});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  const std::vector<std::string> cycle = {kConnected, "bin:f", kDisconnected};
  auto cycles = [&](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), cycle.begin(), cycle.end());
    return out;
  };
  // The first drop reconnects without a wait; the second falls within 10 s and backs off with
  // no failure counted: 0.5 s to 1 s.
  ASSERT_TRUE(frames_are(cycles(2)));
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  EXPECT_EQ(requests(), 2u);
  // 499 ms is just under the shortest back-off, so no attempt may follow; the next 501 ms make 1
  // s, the longest one.
  clock.advance(499ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests(), 2u);
  clock.advance(501ms);
  ASSERT_TRUE(frames_are(cycles(3)));
  // Ten seconds after the last fast reconnect, a drop is replaced at once again.
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  // The clock goes from 1 s to 10 s. The back-off ends and the fourth connection opens and drops,
  // now 10 s after the fast reconnect at 0 s, so the fifth follows without a wait. That one's drop
  // backs off again, which leaves five cycles.
  clock.advance(9s);
  ASSERT_TRUE(frames_are(cycles(5)));
  EXPECT_EQ(requests(), 5u);
  EXPECT_EQ(unsubscribe(), ok("null"));
  EXPECT_EQ(await(result), "null");
}

TEST_F(BrowserViews, SilenceReconnectsAfterTheIdleLimitThatTheStateSets) {
  sign_in();
  const std::string closed = R"({"t":"state","s":"closed"})";
  const std::string hello = R"({"t":"hello"})";
  auto received = std::make_shared<test::WebSocketLog>();
  // A ping neither counts as a message nor moves the idle deadline.
  socket_from(1, {{hello}, {}, {}, {Step{Step::Kind::kPing, "hb"}, silence()}, received});
  socket_from(0, {{closed}, {}, {}, {silence()}, {}});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  ASSERT_TRUE(frames_are({kConnected, text_frame(closed)}));
  // A plain connection would be given up at 40 s; the "closed" state has raised the limit to 660
  // s, reached by the 620 s that follow.
  clock.advance(40s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests(), 1u);
  clock.advance(620s);
  ASSERT_TRUE(
      frames_are({kConnected, text_frame(closed), kDisconnected, kConnected, text_frame(hello)}));
  EXPECT_TRUE(logged("computer_browser_subscribe: nothing for 660s, reconnecting"));
  ASSERT_TRUE(eventually([&] { return received->pongs().size() == 1; }));
  EXPECT_EQ(received->pongs()[0], "hb");
  // The new connection starts with the plain limit.
  clock.advance(39s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests(), 2u);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return requests() == 3; }));
  EXPECT_TRUE(logged("computer_browser_subscribe: nothing for 40s, reconnecting"));
  EXPECT_EQ(unsubscribe(), ok("null"));
  EXPECT_EQ(await(result), "null");
}

TEST_F(BrowserViews, AMessageOverTheLimitDisconnectsAndTheViewReconnects) {
  sign_in();
  socket_from(1, {{R"({"t":"after"})"}, {}, {}, {silence()}, {}});
  // 3 << 20 is 3,145,728 bytes. The message is not delivered even in part: the channel goes
  // straight from connected to disconnected.
  socket_from(0, {{}, {}, {}, {binary(std::string(3 << 20, 'x')), silence()}, {}});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  ASSERT_TRUE(frames_are({kConnected, kDisconnected}));
  // Nothing arrived, so the next attempt waits for the back-off.
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  clock.advance(2s);
  ASSERT_TRUE(frames_are({kConnected, kDisconnected, kConnected, text_frame(R"({"t":"after"})")}));
  EXPECT_EQ(unsubscribe(), ok("null"));
  EXPECT_EQ(await(result), "null");
}

TEST_F(BrowserViews, FramesRunAtMostTwoAheadOfTheAcknowledgements) {
  sign_in();
  const std::string later = R"({"t":"later"})";
  // Frame 4 comes 1 s of real time after the text, which leaves room to acknowledge one frame
  // before 4 and 5 compete for the next credit.
  socket_from(0, {{},
                  {},
                  {},
                  {binary("1"), binary("2"), binary("3"), Step{Step::Kind::kText, later},
                   binary("4", 1000ms), binary("5"), silence()},
                  {}});
  async::ManualClock clock;
  auto result = subscribe_on(clock);
  ASSERT_TRUE(frames_are({kConnected, "bin:1", "bin:2"}));
  // The third frame waits, and the text behind it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(frames().size(), 3u);
  // One acknowledgement frees one frame: "3" goes out, and the text follows because it was only
  // held back to keep the order.
  EXPECT_EQ(app_->call("computer_browser_ack", R"({"subId":"s1"})"), ok("null"));
  ASSERT_TRUE(frames_are({kConnected, "bin:1", "bin:2", "bin:3", text_frame(later)}));
  // Two more frames with none acknowledged: the older becomes "jpeg_skipped", and the credit
  // timer lets the rest go 1 s after the last credit.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(frames().size(), 5u);
  clock.advance(999ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(frames().size(), 5u);
  clock.advance(1ms);
  ASSERT_TRUE(
      frames_are({kConnected, "bin:1", "bin:2", "bin:3", text_frame(later), kSkipped, "bin:5"}));
  EXPECT_EQ(unsubscribe(), ok("null"));
  EXPECT_EQ(await(result), "null");
}

TEST_F(BrowserViews, AReplacedViewKeepsTheNewSubscriptionsInputAndAcks) {
  sign_in();
  auto received = std::make_shared<test::WebSocketLog>();
  socket_from(0, {{}, {}, {}, {silence()}, received});
  async::ManualClock clock;
  auto first = subscribe_on(clock, "s1", 1);
  ASSERT_TRUE(frames_are({kConnected}, 1));
  // The same subscription id on another channel replaces the first view, which ends with null as
  // if it had been unsubscribed.
  auto second = subscribe_on(clock, "s1", 2);
  EXPECT_EQ(await(first), "null");
  ASSERT_TRUE(frames_are({kConnected}, 2));
  // The first view has finished by now, so its clean-up has run; a count of 0 would mean that it
  // removed its successor's entries.
  EXPECT_EQ(registry_->sender_count(), 1u);
  EXPECT_EQ(registry_->ack_count(), 1u);
  EXPECT_EQ(send(R"({"t":"take"})"), ok("null"));
  ASSERT_TRUE(eventually([&] { return received->messages().size() == 1; }));
  EXPECT_EQ(unsubscribe(), ok("null"));
  EXPECT_EQ(await(second), "null");
}

}  // namespace
}  // namespace tessary::computer_browser_ws
