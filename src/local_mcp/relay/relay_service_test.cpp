// The relay's production connection and session against the fake service over TLS: the ticket
// through the gateway's authenticated call, the upgrade over the program's WebSocket client.

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/task_handle.hpp"
#include "base/json/reader.hpp"
#include "base/text/base64.hpp"
#include "config/deployment.hpp"
#include "gateway/gateway_clients.hpp"
#include "local_mcp/api_service_test_support.hpp"
#include "local_mcp/relay/connection.hpp"
#include "local_mcp/relay/relay_test_support.hpp"
#include "local_mcp/relay/session.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/log_capture.hpp"
#include "uyap/esign.hpp"

namespace tessary::local_mcp::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using End = RelaySessionEnd;
using Step = test::WebSocketStep;

const std::string kRelayPath = "/relay/connect";

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class RelayServiceTest : public testing::RelayFixture {
 protected:
  RelayServiceTest() {
    service_ = local_mcp::testing::api_service_start(runtime_, *gateway_);
    if (!service_) return;
    sign_in("person-1", "org-1");

    LocalMcpEnvironment env = environment();
    env.version = "0.1.674";
    env.device_id = [] { return std::optional<std::string>("dev-1"); };
    env.api = local_mcp_app_environment("tessary-test", std::make_shared<LocalMcpEvents>(),
                                        gateway_, runtime_)
                  .api;
    state_ = std::make_shared<LocalMcpState>(std::move(env));
    net::websocket::ClientInjections ws_injections;
    ws_injections.ca_pem = service_->ca_pem();
    *services_ = relay_services_default(*state_, std::make_shared<uyap::UyapState>(),
                                        std::move(ws_injections));
    services_->clock = &clock_;
    services_->jitter = [] { return 0.5; };
  }
  ~RelayServiceTest() override {
    stop_.cancel();
    if (task_) {
      EXPECT_TRUE(eventually([&] { return task_->is_finished(); }));
    }
    if (service_) service_->stop();
  }

  // The ticket route naming the fake itself as the relay.
  void add_ticket_route(std::string ticket, std::string relay_path = "") {
    service_->add_route(test::RouteMatch::exact("POST", std::string(kTicketPath)),
                        test::Reply::text(200,
                                          R"({"ticket":")" + ticket + R"(","relayUrl":")" +
                                              service_->url(relay_path) + R"(","extra":1})",
                                          "application/json"));
  }
  void add_relay_route(test::WebSocketScript script) {
    service_->add_route(test::RouteMatch::exact("GET", kRelayPath), std::move(script));
  }
  std::vector<test::RequestRecord> requests_to(std::string_view path) {
    std::vector<test::RequestRecord> found;
    for (test::RequestRecord& record : service_->requests()) {
      if (record.path() == path) found.push_back(std::move(record));
    }
    return found;
  }
  bool logged(const test::LogCapture& capture, std::string_view line) {
    return eventually([&] { return std::ranges::count(capture.lines(), line) > 0; });
  }
  void start_loop() {
    task_ = async::TaskHandle::spawn(runtime_, relay_connection_loop(services_, context_));
  }
  // One session over the production connect to a fed relay route, up to its hello.
  void start_session() {
    add_relay_route({.log = log_, .feed = feed_});
    task_ = async::TaskHandle::spawn(runtime_, [this]() -> boost::asio::awaitable<void> {
      net::websocket::ConnectOptions options;
      options.timeout = kConnectLimit;
      options.message_limit = kMessageLimit;
      auto socket = co_await services_->connect(
          "wss://127.0.0.1:" + std::to_string(service_->port()) + kRelayPath, options);
      End result{End::Kind::kEnded, socket ? "" : "connect: " + socket.error().message};
      if (socket) result = co_await relay_session(services_, **socket, context_, "dev-1");
      std::lock_guard lock(end_mutex_);
      end_ = std::move(result);
    });
    ASSERT_TRUE(eventually([&] { return log_->messages().size() == 1; }));
  }
  std::optional<End> end() {
    std::lock_guard lock(end_mutex_);
    return end_;
  }
  bool ended() { return end().has_value(); }
  // One second at a time, each seen by the session before the next.
  void advance(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(eventually([&] { return clock_.pending_sleeps() == 1 || ended(); }));
      clock_.advance(1s);
      clock_.wait_woken();
    }
    ASSERT_TRUE(eventually([&] { return clock_.pending_sleeps() == 1 || ended(); }));
  }

  std::unique_ptr<test::FakeService> service_;
  std::shared_ptr<test::WebSocketLog> log_ = std::make_shared<test::WebSocketLog>();
  std::shared_ptr<test::WebSocketFeed> feed_ = std::make_shared<test::WebSocketFeed>();
  std::optional<async::TaskHandle> task_;
  std::mutex end_mutex_;
  std::optional<End> end_;
};

TEST_F(RelayServiceTest, AnAttemptTicketsThroughTheApiAndUpgradesWithOnlyTheAddress) {
  ASSERT_TRUE(service_);
  test::LogCapture capture({std::string(kRelayLogTarget)});
  add_ticket_route("tk/1 2", "/base?x=1#frag");
  add_relay_route({.log = log_, .feed = feed_});
  start_loop();

  ASSERT_TRUE(eventually([&] { return log_->messages().size() == 1; }));
  EXPECT_EQ(log_->messages()[0], R"({"type":"hello","v":1,"deviceId":"dev-1","connections":[],)"
                                 R"("app":{"version":"0.1.674"}})");

  const auto tickets = requests_to(kTicketPath);
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].method, "POST");
  EXPECT_EQ(tickets[0].header("authorization").value_or("").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(tickets[0].body, R"({"deviceId":"dev-1","orgId":"org-1"})");

  const auto upgrades = requests_to(kRelayPath);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].target, "/relay/connect?org=org-1&device=dev-1&ticket=tk%2F1+2");
  // Only what the WebSocket handshake itself needs (and the library's own User-Agent).
  for (const test::Header& header : upgrades[0].headers) {
    const std::string name = lower(header.name);
    EXPECT_TRUE(name == "host" || name == "upgrade" || name == "connection" ||
                name == "sec-websocket-key" || name == "sec-websocket-version" ||
                name == "user-agent")
        << header.name << ": " << header.value;
  }

  // A close with 4002 ends the session as a reconnect; after the back-off (attempt 1 at jitter
  // 0.5: 1 s) a fresh ticket and upgrade follow.
  feed_->push(Step{.kind = Step::Kind::kClose, .data = "moving", .close_code = 4002});
  ASSERT_TRUE(logged(
      capture, "INFO app_lib::local_mcp::relay: relay socket reconnecting: close 4002: moving"));
  ASSERT_TRUE(eventually([&] { return clock_.pending_sleeps() == 1; }));
  clock_.advance(999ms);
  clock_.wait_woken();
  EXPECT_EQ(requests_to(kTicketPath).size(), 1u);
  clock_.advance(1ms);
  ASSERT_TRUE(eventually([&] { return requests_to(kRelayPath).size() == 2; }));
  EXPECT_EQ(requests_to(kTicketPath).size(), 2u);
  ASSERT_TRUE(eventually([&] { return log_->messages().size() == 2; }));
}

TEST_F(RelayServiceTest, ARefusedUpgradeIsLoggedWithItsStatusAndBody) {
  ASSERT_TRUE(service_);
  test::LogCapture capture({std::string(kRelayLogTarget)});
  add_ticket_route("tk");
  add_relay_route(
      {.refuse = test::Reply::text(403, R"({"error":{"code":"FOO_BAR","message":"<b>hi</b>"}})",
                                   "application/json")});
  start_loop();
  EXPECT_TRUE(
      logged(capture,
             "WARN app_lib::local_mcp::relay: relay refused the upgrade: http 403 FOO_BAR: bhib"));
  EXPECT_EQ(requests_to(kRelayPath).size(), 1u);
}

TEST_F(RelayServiceTest, APeerThatNeverAnswersPingsEndsTheSessionAtFortySeconds) {
  ASSERT_TRUE(service_);
  ASSERT_NO_FATAL_FAILURE(start_session());
  advance(39);
  EXPECT_FALSE(ended());
  ASSERT_TRUE(eventually([&] { return log_->messages().size() == 3; }));  // pings at 5 and 25 s
  EXPECT_EQ(log_->messages()[1], kKeepalivePing);
  EXPECT_EQ(log_->messages()[2], kKeepalivePing);
  advance(1);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(end(), (End{End::Kind::kReconnecting, "no pong to 2 consecutive pings"}));
  // The relay closed the socket: the peer saw a close frame.
  EXPECT_TRUE(eventually([&] { return log_->closes().size() == 1; }));
}

TEST_F(RelayServiceTest, FramesThePeerSendsOnCueAreAnswered) {
  ASSERT_TRUE(service_);
  ASSERT_NO_FATAL_FAILURE(start_session());
  advance(5);
  ASSERT_TRUE(eventually([&] { return log_->messages().size() == 2; }));
  // The first ping answered; the relay's own ping and a WebSocket ping get their pongs.
  feed_->push(Step{.kind = Step::Kind::kText, .data = R"({"type":"pong"})"});
  feed_->push(Step{.kind = Step::Kind::kText, .data = R"({"type":"ping"})"});
  feed_->push(Step{.kind = Step::Kind::kPing, .data = "p1"});
  const std::string pong = relay_c2s_write(PongReplyFrame{});
  ASSERT_TRUE(eventually([&] { return std::ranges::count(log_->messages(), pong) == 1; }));
  ASSERT_TRUE(eventually([&] { return log_->pongs() == std::vector<std::string>{"p1"}; }));
  // Only the pings at 25 and 45 s go unanswered: the session lasts until 60 s.
  advance(40);
  EXPECT_FALSE(ended());
  advance(15);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(end(), (End{End::Kind::kReconnecting, "no pong to 2 consecutive pings"}));
}

std::string esign_request(std::string_view request_id, std::string_view params) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tessary/esign_forward","params":)" +
                           std::string(params) + "}";
  return R"({"type":"http_request","requestId":")" + std::string(request_id) +
         R"(","connectionId":"c_u","method":"POST","body":")" + text::base64_encode(body) + R"("})";
}

std::string sign_params(std::string_view pin) {
  return R"({"op":"sign","body":{"certificateId":"cert-1","content":")" +
         std::string(uyap::kLoginSentence) + R"(","password":")" + std::string(pin) + R"("}})";
}

// The frames the client sent for one request.
std::vector<std::string> frames_for(const std::vector<std::string>& messages,
                                    std::string_view request_id) {
  std::vector<std::string> found;
  for (const std::string& message : messages) {
    auto value = json::parse(message);
    if (value && value->is_object() && value->contains("requestId") &&
        (*value)["requestId"] == request_id) {
      found.push_back(message);
    }
  }
  return found;
}

std::string cancelled_frame(std::string_view request_id) {
  return R"({"type":"http_error","v":1,"requestId":")" + std::string(request_id) +
         R"(","code":"cancelled","message":"cancelled by relay"})";
}

// A cancel while the e-sign road waits (for a permit, for the local signer's answer head, for its
// body) stops the forward before any answer: the relay gets the cancel's http_error alone, and
// no refusal is logged as if the signer had failed.
TEST_F(RelayServiceTest, ACancelAtEveryWaitOfTheEsignRoadGetsOnlyTheCancelsError) {
  ASSERT_TRUE(service_);
  auto signer = test::FakeService::start();
  ASSERT_TRUE(signer.has_value()) << signer.error();
  (*signer)->add_route(test::RouteMatch::exact("GET", "/api/v1/signature/getCertificates"),
                       test::Reply::never_answer());
  (*signer)->add_route(test::RouteMatch::exact("POST", "/api/v1/signature/sign"),
                       test::Reply::chunks(200, {{"{"}, {"}", 30s}}));
  services_->esign = uyap::local_signer_transport((*signer)->origin());
  set_records({testing::uyap_record()});
  test::LogCapture capture({std::string(uyap::kEsignLogTarget), std::string(kRelayLogTarget)});
  ASSERT_NO_FATAL_FAILURE(start_session());

  // Sixteen listings wait for the signer's head and hold every permit.
  for (int i = 0; i < 16; ++i) {
    feed_->push(Step{.kind = Step::Kind::kText,
                     .data = esign_request("l" + std::to_string(i), R"({"op":"certificates"})")});
  }
  ASSERT_TRUE(eventually([&] { return (*signer)->requests().size() == 16; }));
  // A signing waits for a permit.
  feed_->push(Step{.kind = Step::Kind::kText, .data = esign_request("s1", sign_params("1234"))});
  std::this_thread::sleep_for(200ms);
  feed_->push(Step{.kind = Step::Kind::kText, .data = R"({"type":"cancel","requestId":"s1"})"});
  // A listing waits for the head.
  feed_->push(Step{.kind = Step::Kind::kText, .data = R"({"type":"cancel","requestId":"l3"})"});
  ASSERT_TRUE(eventually([&] { return frames_for(log_->messages(), "l3").size() == 1; }));
  // A signing, admitted now that a permit is free, waits for the rest of the signer's body.
  feed_->push(Step{.kind = Step::Kind::kText, .data = esign_request("s2", sign_params("1234"))});
  ASSERT_TRUE(eventually([&] { return (*signer)->requests().size() == 17; }));
  std::this_thread::sleep_for(300ms);
  feed_->push(Step{.kind = Step::Kind::kText, .data = R"({"type":"cancel","requestId":"s2"})"});
  ASSERT_TRUE(eventually([&] { return frames_for(log_->messages(), "s2").size() == 1; }));

  std::this_thread::sleep_for(300ms);
  const auto messages = log_->messages();
  for (const char* id : {"s1", "l3", "s2"}) {
    EXPECT_EQ(frames_for(messages, id), std::vector<std::string>{cancelled_frame(id)}) << id;
  }
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(line.find("uyap_esign refused"), std::string::npos) << line;
  }
  // The cancelled signing counted as an attempt and left the gate free for the next one.
  std::lock_guard lock(services_->uyap->gate_mutex);
  EXPECT_FALSE(services_->uyap->gate.sign_in_flight);
  EXPECT_EQ(services_->uyap->gate.sign_attempts, 1u);
}

// Stopping the relay while the ticket request hangs ends the task without a word about a failed
// ticket: the request was cancelled by us, not refused by the service.
TEST_F(RelayServiceTest, AnAbortDuringASlowTicketRequestIsNotLoggedAsATicketFailure) {
  ASSERT_TRUE(service_);
  test::LogCapture capture({std::string(kRelayLogTarget)});
  service_->add_route(test::RouteMatch::exact("POST", std::string(kTicketPath)),
                      test::Reply::never_answer());
  start_loop();
  ASSERT_TRUE(eventually([&] { return requests_to(kTicketPath).size() == 1; }));
  stop_.cancel();
  task_->abort();  // what the stop watchdog does after its two seconds
  ASSERT_TRUE(eventually([&] { return task_->is_finished(); }));
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(line.find("device-relay ticket failed"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tessary::local_mcp::relay
