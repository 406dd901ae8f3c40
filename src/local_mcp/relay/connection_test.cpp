/*
 * Checks the relay connection's helper functions against tables of inputs, then runs
 * relay_connection_loop itself against a scripted service and relay. LoopTest swaps the device id,
 * the ticket call and the connect for callbacks that record what the loop asks for and return what
 * the test has set. Time comes from a manual clock: a test moves it on, then polls with eventually
 * until the loop's next call shows. The device id and ticket reply are set before start() or, once
 * the loop runs, under the mutex its callbacks take.
 */
#include "local_mcp/relay/connection.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/task_handle.hpp"
#include "local_mcp/relay/relay_test_support.hpp"
#include "support/log_capture.hpp"

namespace tessary::local_mcp::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::SocketHandle;
namespace ws = net::websocket;

// The delay doubles with the attempt until the 30 s cap: attempt 5 would give 32 s, so it is held
// to 30 s and the 0.5 jitter makes it 15000 ms. The huge attempts show that the exponent is
// bounded before the shift or power is taken.
TEST(RelayBackoff, DoublesFromHalfASecondUpToThirtyAndSaturates) {
  struct Case {
    std::uint32_t attempt;
    std::int64_t low;   // at jitter 0.5
    std::int64_t high;  // at jitter just below 1
  };
  // 1 - 2^-52, so near 1 that the result falls just short of the full delay; truncation then gives
  // 999 for attempt 0, where rounding would give 1000.
  const double below_one = 1.0 - 1.0 / (1ull << 52);
  for (const Case& c :
       {Case{0, 500, 999}, Case{1, 1000, 1999}, Case{2, 2000, 3999}, Case{3, 4000, 7999},
        Case{4, 8000, 15999}, Case{5, 15000, 29999}, Case{6, 15000, 29999}, Case{40, 15000, 29999},
        Case{UINT32_MAX, 15000, 29999}}) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(relay_backoff_delay(c.attempt, 0.5).count(), c.low);
    EXPECT_EQ(relay_backoff_delay(c.attempt, below_one).count(), c.high);
  }
  EXPECT_EQ(relay_backoff_delay(0, 0.1).count(), 500);  // held within [0.5, 1]
  // The generator is random, so only its range can be checked; the upper end is exclusive.
  for (int i = 0; i < 1000; ++i) {
    const double jitter = relay_jitter();
    ASSERT_GE(jitter, 0.5);
    ASSERT_LT(jitter, 1.0);
  }
}

TEST(RelayAddress, IsMadeFromTheRelayUrl) {
  struct Case {
    std::string url;
    // For a failing row this is only the start of the problem's text, since the URL parser's own
    // words may follow it, as after "bad relayUrl: ".
    std::string address;  // or the problem
    bool ok;
  };
  // Form encoding of the three arguments below: the space in "o 1" becomes '+', the slash %2F, the
  // two UTF-8 bytes of é %C3%A9 and '=' %3D, while '*', '-', '.' and '_' stay as they are. The
  // relay URL's own path and query are replaced, as the first row shows.
  const std::string query = "/relay/connect?org=o+1&device=d%2F%C3%A9&ticket=t*-._%3D";
  for (const Case& c : std::vector<Case>{
           {"https://relay.example:8443/base/path?x=1#frag",
            "wss://relay.example:8443" + query + "#frag", true},
           {"wss://relay.example", "wss://relay.example" + query, true},
           {"http://LOCALHOST:9000/x", "ws://localhost:9000" + query, true},
           {"ws://[::1]:9000", "ws://[::1]:9000" + query, true},
           {"http://127.9.9.9", "ws://127.9.9.9" + query, true},
           {"http://10.0.0.5/relay",
            "relayUrl must be https/wss (got a plaintext relay at 10.0.0.5)", false},
           {"ftp://relay.example/", "bad relayUrl scheme ftp", false},
           {"not a url", "bad relayUrl: ", false},
       }) {
    SCOPED_TRACE(c.url);
    auto address = relay_connect_address(c.url, "o 1", "d/é", "t*-._=");
    ASSERT_EQ(address.has_value(), c.ok) << (address ? *address : address.error());
    if (c.ok) {
      EXPECT_EQ(*address, c.address);
    } else {
      EXPECT_EQ(address.error().rfind(c.address, 0), 0u) << address.error();
    }
  }
}

TEST(RelayRefusal, NamesStatusCodeAndCleanedMessage) {
  EXPECT_EQ(
      relay_upgrade_refusal_text(403, R"({"error":{"code":"FOO_BAR","message":"<b>hi</b>"}})"),
      "http 403 FOO_BAR: bhib");
  EXPECT_EQ(relay_upgrade_refusal_text(403, R"({"error":{"code":"FOO_BAR"}})"), "http 403 FOO_BAR");
  // A message is shown only together with a code, so without one the text stops at the status.
  EXPECT_EQ(relay_upgrade_refusal_text(403, R"({"error":{"message":"only"}})"), "http 403");
  EXPECT_EQ(relay_upgrade_refusal_text(502, "<html>"), "http 502");
  // The code is judged after cleaning: "<>" loses both characters, counts as missing and takes the
  // message with it.
  EXPECT_EQ(relay_upgrade_refusal_text(403, R"({"error":{"code":"<>","message":"m"}})"),
            "http 403");
  const std::string long_message = std::string(70, 'a') + "!";
  // Dropped characters don't count towards the 64: the leading '<' goes first, then 64 of the 70
  // letters are kept.
  EXPECT_EQ(relay_text_clean("<" + long_message), std::string(64, 'a'));
}

// Extra members such as "x" are ignored, but a missing string, a number in place of a string or an
// array in place of the object fails the whole read.
TEST(RelayTicket, IsReadStrictly) {
  auto ticket = relay_ticket_read(json::Value{{"ticket", "t"}, {"relayUrl", "wss://r"}, {"x", 1}});
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->ticket, "t");
  EXPECT_EQ(ticket->relay_url, "wss://r");
  EXPECT_FALSE(relay_ticket_read(json::Value{{"ticket", "t"}}).has_value());
  EXPECT_FALSE(relay_ticket_read(json::Value{{"ticket", 1}, {"relayUrl", "wss://r"}}).has_value());
  EXPECT_FALSE(relay_ticket_read(json::Value::array({"t", "wss://r"})).has_value());
}

// The loop against a scripted service and relay on the fixture's manual clock.
using ApiResult = std::expected<json::Value, gateway::GatewayApiError>;
using ConnectResult = std::expected<std::unique_ptr<RelaySocket>, ws::Error>;

class LoopTest : public testing::RelayFixture {
 protected:
  // These callbacks capture this while the base is still being built, before LoopTest's own
  // members exist, so none of them may be called until the constructor has finished.
  LoopTest()
      : RelayFixture([this](LocalMcpEnvironment& env) {
          env.device_id = [this]() -> std::optional<std::string> {
            std::lock_guard lock(mutex_);
            ++device_reads_;
            return device_id_;
          };
          env.api = [this](std::string method, std::string path,
                           std::optional<json::Value> body) -> boost::asio::awaitable<ApiResult> {
            std::lock_guard lock(mutex_);
            calls_.push_back(method + " " + path + " " + (body ? body->dump() : ""));
            co_return api_reply_;
          };
        }) {
    // A fixed jitter makes each backoff exact: attempt 0 waits 500 ms, attempt 1 waits 1 s.
    services_->jitter = [] { return 0.5; };
    services_->connect = [this](
                             std::string url,
                             ws::ConnectOptions options) -> boost::asio::awaitable<ConnectResult> {
      {
        // The lock ends with this block, before the wait below: held across a suspension it would
        // block connects() in the test thread.
        std::lock_guard lock(mutex_);
        connects_.push_back(url);
        limits_.push_back(options.message_limit);
      }
      if (connect_hangs_) {
        // Nothing fires this sender, so the connect stays suspended until the loop gives it up.
        auto [sender, receiver] = async::make_cancel_signal();
        co_await receiver.wait();
      }
      if (refusal_) co_return std::unexpected(*refusal_);
      co_return ConnectResult(socket_.make());
    };
  }
  // The loop's callbacks use this object's members, so the task must have ended before they are
  // destroyed. A test that never called start() has no task to wait for.
  ~LoopTest() override {
    stop_.cancel();
    if (task_) {
      EXPECT_TRUE(eventually([&] { return task_->is_finished(); }));
    }
  }

  void start() {
    task_ = async::TaskHandle::spawn(runtime_, relay_connection_loop(services_, context_));
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::size_t connects() {
    std::lock_guard lock(mutex_);
    return connects_.size();
  }
  // Once the loop waits on the clock, moves it on.
  void advance(async::Clock::Duration duration) {
    // Moving the clock before the loop sleeps would lose the time, as the sleep would then be
    // measured from the later moment. A failed assertion here leaves only this helper, not the
    // test.
    ASSERT_TRUE(eventually([&] { return clock_.pending_sleeps() >= 1; }));
    clock_.advance(duration);
    clock_.wait_woken();
  }

  std::mutex mutex_;
  std::optional<std::string> device_id_ = "dev-1";
  std::atomic<int> device_reads_{0};
  ApiResult api_reply_ = json::Value{{"ticket", "tk"}, {"relayUrl", "https://relay.example"}};
  std::vector<std::string> calls_;
  std::vector<std::string> connects_;
  std::vector<std::size_t> limits_;
  bool connect_hangs_ = false;
  // When set, each connect fails with this error; otherwise it yields a socket made by socket_.
  std::optional<ws::Error> refusal_;
  SocketHandle socket_;
  std::optional<async::TaskHandle> task_;
};

TEST_F(LoopTest, WithoutADeviceIdOrASignInItRetriesEveryOneAndAHalfSecondsSilently) {
  test::LogCapture capture({std::string(kRelayLogTarget)});
  device_id_.reset();
  start();
  ASSERT_TRUE(eventually([&] { return device_reads_.load() == 1; }));
  // 1499 ms and then 1 ms pin the wait to 1500 ms from both sides.
  advance(1499ms);
  EXPECT_EQ(device_reads_.load(), 1);
  advance(1ms);
  ASSERT_TRUE(eventually([&] { return device_reads_.load() == 2; }));

  {
    // The loop is already running, so the replies change under the lock. From here a device id
    // exists but the ticket call fails with a default-built error, which must get the same short,
    // silent wait.
    std::lock_guard lock(mutex_);
    device_id_ = "dev-1";
    api_reply_ = std::unexpected(gateway::GatewayApiError{});
  }
  advance(1500ms);
  ASSERT_TRUE(eventually([&] { return calls() == 1; }));
  advance(1500ms);
  ASSERT_TRUE(eventually([&] { return calls() == 2; }));
  EXPECT_EQ(calls_[0],
            R"(POST /v2/members/me/device-relay/ticket {"deviceId":"dev-1","orgId":"org-1"})");
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LoopTest, ARefusedTicketWaitsFifteenMinutesOrANudge) {
  test::LogCapture capture({std::string(kRelayLogTarget)});
  api_reply_ = std::unexpected(
      gateway::GatewayApiError{gateway::GatewayApiError::Kind::kApi, 404, "NOT_FOUND", "no relay"});
  start();
  ASSERT_TRUE(eventually([&] { return calls() == 1; }));
  // 899 s plus 1 s is the 900,000 ms of kTicketRefusedWait.
  advance(899s);
  EXPECT_EQ(calls(), 1u);
  advance(1s);
  ASSERT_TRUE(eventually([&] { return calls() == 2; }));
  // The clock stands still here, so the third ticket call can only come from the nudge.
  nudge_->bump();
  ASSERT_TRUE(eventually([&] { return calls() == 3; }));
  ASSERT_GE(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "WARN app_lib::local_mcp::relay: device-relay ticket refused for this org (no relay "
            "(NOT_FOUND, http 404)); retrying in 15 min or on a sign-in or connection change.");
}

TEST_F(LoopTest, ARefusedUpgradeIsLoggedAndBacksOff) {
  test::LogCapture capture({std::string(kRelayLogTarget)});
  refusal_ = ws::Error{ws::ErrorKind::kRefused, "declined", 403,
                       R"({"error":{"code":"FOO_BAR","message":"<b>hi</b>"}})"};
  start();
  ASSERT_TRUE(eventually([&] { return connects() == 1; }));
  EXPECT_EQ(connects_[0], "wss://relay.example/relay/connect?org=org-1&device=dev-1&ticket=tk");
  EXPECT_EQ(limits_[0], 1'048'576u);
  ASSERT_TRUE(eventually([&] { return capture.lines().size() == 1; }));
  EXPECT_EQ(capture.lines()[0],
            "WARN app_lib::local_mcp::relay: relay refused the upgrade: http 403 FOO_BAR: bhib");
  // The next try starts with a new ticket call, not with another connect on the old ticket, so
  // calls() shows when the backoff ends.
  advance(499ms);
  EXPECT_EQ(calls(), 1u);
  advance(1ms);  // attempt 0 at jitter 0.5
  ASSERT_TRUE(eventually([&] { return calls() == 2; }));
}

TEST_F(LoopTest, AStopDuringTheConnectEndsTheTaskAtOnce) {
  connect_hangs_ = true;
  start();
  ASSERT_TRUE(eventually([&] { return connects() == 1; }));
  // The clock is never moved in this test, so the stop signal itself has to break off the hanging
  // connect.
  stop_.cancel();
  EXPECT_TRUE(eventually([&] { return task_->is_finished(); }));
}

// A session that the relay closes after `seconds`, then the wait before the next ticket.
class SessionLengthTest : public LoopTest, public ::testing::WithParamInterface<int> {};

TEST_P(SessionLengthTest, ALongSessionResetsTheAttempts) {
  test::LogCapture capture({std::string(kRelayLogTarget)});
  socket_.shared->answer_pings = true;
  const int seconds = GetParam();
  start();
  ASSERT_TRUE(eventually([&] { return !socket_.written().empty(); }));
  // The clock moves one second at a time, and after each step the session must have read the
  // answers to its pings: with two pings written, at least three reads. This keeps the keepalive
  // in step until the chosen length is reached.
  for (int t = 0; t < seconds; ++t) {
    advance(1s);
    ASSERT_TRUE(eventually(
        [&] { return socket_.shared->reads.load() >= 1 + int(socket_.count(kKeepalivePing)); }));
  }
  socket_.push_close(1000, "bye");
  // The end of the session must be logged before the clock moves again, so that the next 500 ms
  // count towards the backoff and not towards the session's length.
  ASSERT_TRUE(eventually([&] {
    for (const std::string& line : capture.lines()) {
      if (line.find("relay socket ended: close 1000: bye") != std::string::npos) return true;
    }
    return false;
  }));
  // 59 s: attempt 1, 1 s; 60 s: attempt 0, 0.5 s (jitter 0.5).
  advance(500ms);
  if (seconds >= 60) {
    ASSERT_TRUE(eventually([&] { return calls() == 2; }));
  } else {
    EXPECT_EQ(calls(), 1u);
    advance(500ms);
    ASSERT_TRUE(eventually([&] { return calls() == 2; }));
  }
}

// One second below kLongSessionSecs and exactly on it, which shows that the limit itself counts as
// long.
INSTANTIATE_TEST_SUITE_P(Lengths, SessionLengthTest, ::testing::Values(59, 60));

}  // namespace
}  // namespace tessary::local_mcp::relay
