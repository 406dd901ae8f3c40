/*
 * Tests requests end to end: the page's command goes through the gateway's HTTP client to a fake
 * TLS service, and both the answer and the recorded request are compared. The fixture starts one
 * service per test, and an observer on the client notes the time limit of each request. Tests
 * configure the origins with ready_app before calling, except those that check the unconfigured
 * case. Further tests call the header, content type and error body functions directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ui_last_seen.hpp"
#include "config/deployment.hpp"
#include "gateway/gateway_call.hpp"
#include "gateway/gateway_clients.hpp"
#include "gateway/gateway_error_body_read.hpp"
#include "gateway/gateway_send.hpp"
#include "gateway/gateway_test_support.hpp"
#include "gateway/request_headers.hpp"

namespace tessary::gateway {
namespace {

using namespace std::chrono_literals;
using shell::testing::err;
using shell::testing::ok;
using testing::GatewayApp;

std::string error_json(const GatewayError& error) { return gateway_error_serialize(error); }

// An empty body adds no piece at all, so the reply has headers only.
test::Reply reply(int status, std::vector<test::Header> headers, std::string body) {
  test::Reply r;
  r.status = status;
  r.headers = std::move(headers);
  if (!body.empty()) r.body.push_back({std::move(body)});
  return r;
}

class GatewayRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last-seen time is a global shared by all tests in the process. Zero means that no report
    // has arrived, and a value left by another test would change the x-tessary-ui-age header.
    ui_last_seen_secs().store(0);
    service_ = testing::start_service();
    ASSERT_NE(service_, nullptr);
    // The empty method matches whatever method arrives, which lets the same route answer GET, POST
    // and "patch".
    service_->add_route(test::RouteMatch::exact("", "/ping"),
                        test::Reply::text(200, R"({"pong":1})", "application/json"));
  }

  // Takes the ports of further services a test wants to reach and adds the port of the main one.
  // The gateway is left without origins, and ready_app configures them.
  std::unique_ptr<GatewayApp> make_app(std::vector<std::uint16_t> extra_ports = {}) {
    extra_ports.push_back(service_->port());
    ClientInjection injection{testing::injections_for(service_->ca_pem(), extra_ports),
                              [this](const net::http::Request& request) {
                                // The observer may run on another thread than the test that reads
                                // limits_, so both sides lock mutex_. It also captures the
                                // fixture, so the app must not outlive it; the tests keep the app
                                // in a local variable, which is destroyed earlier.
                                std::lock_guard lock(mutex_);
                                limits_.push_back(request.overall_limit);
                              }};
    return std::make_unique<GatewayApp>(std::move(injection));
  }
  std::unique_ptr<GatewayApp> ready_app(std::vector<std::uint16_t> extra_ports = {}) {
    auto gateway = make_app(std::move(extra_ports));
    // A failure is recorded but does not stop the helper, since an ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(gateway->init(service_->port(), "dev-7"), ok("null"));
    return gateway;
  }
  // The absolute URL as it appears in error messages, with the real api host and the port of the
  // fake service.
  std::string url(std::string_view path) const {
    return testing::origin(config::kApiHost, service_->port()) + std::string(path);
  }
  // Returns copies in the order in which the service recorded them, so back() is the latest
  // request for that path.
  std::vector<test::RequestRecord> requests_to(std::string_view path) const {
    std::vector<test::RequestRecord> out;
    for (auto& record : service_->requests()) {
      if (record.path() == path) out.push_back(record);
    }
    return out;
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::optional<std::chrono::milliseconds>> limits() {
    std::lock_guard lock(mutex_);
    return limits_;
  }

  // extra is raw JSON put in after the path, so it has to start with a comma, as in
  // ,"timeoutSecs":45.
  static std::string request_args(std::string_view method, std::string_view path,
                                  std::string_view extra = "") {
    return R"({"host":"api","method":)" + testing::json_quote(method) + R"(,"path":)" +
           testing::json_quote(path) + std::string(extra) + "}";
  }

  std::unique_ptr<test::FakeService> service_;
  std::mutex mutex_;
  std::vector<std::optional<std::chrono::milliseconds>> limits_;
};

TEST_F(GatewayRequestTest, CarriesTheClientsHeadersAndTheBearer) {
  auto gateway = ready_app();
  ASSERT_EQ(gateway->call("gateway_set_auth", R"({"token":"tok-1"})"), ok("null"));
  ASSERT_EQ(gateway->call("gateway_request", request_args("GET", "/ping")), ok(R"({"pong":1})"));

  const auto seen = requests_to("/ping");
  ASSERT_EQ(seen.size(), 1u);
  const auto& request = seen[0];
  // The whole value is compared, so a change of version, system or architecture needs this line
  // changed too.
  EXPECT_EQ(request.header("user-agent"), "tessary-desktop/0.1.674 (windows; aarch64)");
  EXPECT_EQ(request.header("x-tessary-client-caps"), client_caps_header_value());
  EXPECT_EQ(request.header("x-tessary-device"), "dev-7");
  // SetUp stored zero, so no age can be computed and the header says "never" instead of being left
  // out.
  EXPECT_EQ(request.header("x-tessary-ui-age"), "never");
  EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(request.header("accept"), "*/*");
  EXPECT_EQ(request.header_count("x-tessary-client-caps"), 1u);

  // Signed out, the call still goes out, without the bearer.
  ASSERT_EQ(gateway->call("gateway_set_auth", R"({"token":null})"), ok("null"));
  ASSERT_EQ(gateway->call("gateway_request", request_args("GET", "/ping")), ok(R"({"pong":1})"));
  // Both calls went to /ping, and back() picks the second one, made after signing out. The count
  // is checked because an empty bearer header would be wrong as well.
  EXPECT_EQ(requests_to("/ping").back().header_count("authorization"), 0u);
}

// Each call returns only after its reply, so the connection is free again when the next one
// starts. Both the connection ids and the service's own count of accepted connections must show a
// single one.
TEST_F(GatewayRequestTest, SequentialRequestsShareOneConnection) {
  auto gateway = ready_app();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(gateway->call("gateway_request", request_args("GET", "/ping")), ok(R"({"pong":1})"));
  }
  const auto seen = requests_to("/ping");
  ASSERT_EQ(seen.size(), 10u);
  for (const auto& request : seen) EXPECT_EQ(request.connection_id, seen[0].connection_id);
  EXPECT_EQ(service_->connections_accepted(), 1u);
}

// The host stays the same and only the port differs, which already makes it another origin. The
// bearer must not follow there, and neither must the x-tessary headers.
TEST_F(GatewayRequestTest, ARedirectToAnotherPortArrivesWithoutTheServicesHeaders) {
  // The second service shares the first one's certificates, so the CA given to the clients covers
  // both and the redirect can complete over TLS.
  auto other = testing::start_service(service_->pki());
  ASSERT_NE(other, nullptr);
  const std::string landed = testing::origin(config::kApiHost, other->port()) + "/landed";
  service_->add_route(test::RouteMatch::exact("GET", "/hop"),
                      reply(307, {{"location", landed}}, ""));
  other->add_route(test::RouteMatch::exact("GET", "/landed"),
                   test::Reply::text(200, R"({"landed":true})", "application/json"));

  auto gateway = ready_app({other->port()});
  ASSERT_EQ(gateway->call("gateway_set_auth", R"({"token":"secret"})"), ok("null"));
  EXPECT_EQ(gateway->call("gateway_request", request_args("GET", "/hop")),
            ok(R"({"landed":true})"));
  ASSERT_EQ(requests_to("/hop").size(), 1u);
  // The first hop must carry the bearer. Otherwise its absence on the second would prove nothing
  // about the redirect.
  EXPECT_EQ(requests_to("/hop")[0].header("authorization"), "Bearer secret");
  const auto arrived = other->requests();
  ASSERT_EQ(arrived.size(), 1u);
  for (const char* name :
       {"authorization", "x-tessary-client-caps", "x-tessary-device", "x-tessary-ui-age"}) {
    EXPECT_EQ(arrived[0].header_count(name), 0u) << name;
  }
  EXPECT_EQ(requests_to("/hop")[0].header("x-tessary-client-caps"), client_caps_header_value());
}

// A 204 is null whatever its content type. JSON replies pass through as the service wrote them, so
// spacing, the final line feed and repeated keys survive. The content type is matched by exact
// letters, so "Application/JSON" is treated as text and arrives as a quoted string. An empty body,
// two values in a row and a Latin-1 byte are not valid JSON and give a network error, while an
// answer outside 200-299 gives an http error with repaired UTF-8.
TEST_F(GatewayRequestTest, RepliesBecomeTheCommandsAnswer) {
  struct Case {
    std::string path;
    test::Reply reply;
    shell::InvokeResponse expected;
  } cases[] = {
      {"/no-content", reply(204, {{"content-type", "application/json"}}, ""), ok("null")},
      {"/charset", reply(200, {{"content-type", "application/json; charset=utf-8"}}, "[1, 2 ,3]\n"),
       ok("[1, 2 ,3]\n")},
      {"/plain", reply(200, {{"content-type", "text/plain"}}, "say \"hi\"\n"),
       ok(R"("say \"hi\"\n")")},
      {"/no-type", reply(200, {}, "raw"), ok(R"("raw")")},
      {"/capitals", reply(200, {{"content-type", "Application/JSON"}}, R"({"a":1})"),
       ok(R"("{\"a\":1}")")},
      {"/repeated", reply(200, {{"content-type", "application/json"}}, R"({"b":1,"a":2,"b":3})"),
       ok(R"({"b":1,"a":2,"b":3})")},
      {"/empty", reply(200, {{"content-type", "application/json"}}, ""),
       err(error_json(
           GatewayError::network("error decoding response body for url (" + url("/empty") + ")")))},
      {"/two", reply(200, {{"content-type", "application/json"}}, "1 2"),
       err(error_json(
           GatewayError::network("error decoding response body for url (" + url("/two") + ")")))},
      {"/latin1", reply(200, {{"content-type", "application/json"}}, "\"caf\xe9\""),
       err(error_json(GatewayError::network("error decoding response body for url (" +
                                            url("/latin1") + ")")))},
      {"/denied", reply(401, {{"content-type", "application/json"}}, R"({"error":"no"})"),
       err(error_json(GatewayError::http(401, R"({"error":"no"})")))},
      {"/broken", reply(500, {}, "bad \xff"),
       err(error_json(GatewayError::http(500, "bad \xEF\xBF\xBD")))},
  };
  for (auto& c : cases) service_->add_route(test::RouteMatch::exact("GET", c.path), c.reply);
  // The routes are in place before the app is made, and one app serves all cases, so an error
  // reply must not disturb the calls after it.
  auto gateway = ready_app();
  for (const auto& c : cases) {
    EXPECT_EQ(gateway->call("gateway_request", request_args("GET", c.path)), c.expected) << c.path;
  }
}

// A reply is read into memory only up to 64 MiB; past that the call fails and the connection
// that carried it is dropped.
TEST_F(GatewayRequestTest, RepliesLargerThanTheLimitAreRefused) {
  const std::string mebibyte(std::size_t{1} << 20, ' ');
  auto huge = [&](int status, std::string content_type) {
    test::Reply r = reply(status, {{"content-type", std::move(content_type)}}, "");
    // 65 pieces of 1 MiB make 65 MiB, one more than the limit. Chunked framing announces no total
    // length, so the client finds out only while reading.
    r.body.assign(65, test::BodyPiece{mebibyte});
    r.framing = test::Framing::kChunked;
    r.ending = test::Ending::kHang;  // the rest never comes: the call must not wait for it
    return r;
  };
  service_->add_route(test::RouteMatch::exact("GET", "/huge-json"), huge(200, "application/json"));
  service_->add_route(test::RouteMatch::exact("GET", "/huge-text"), huge(200, "text/plain"));
  // The error reply fails with a network error and not an http one, because its body could not be
  // read to the end.
  service_->add_route(test::RouteMatch::exact("GET", "/huge-error"), huge(500, "text/plain"));
  auto gateway = ready_app();
  for (const char* path : {"/huge-json", "/huge-text", "/huge-error"}) {
    // 64 MiB over TLS takes a while under the sanitizers.
    auto reply = gateway->page("main")->invoke("gateway_request",
                                               shell::Payload::json(request_args("GET", path)));
    // The wait is bounded, so a call that never finishes fails the test here instead of blocking
    // in get().
    ASSERT_EQ(reply.wait_for(120s), std::future_status::ready) << path;
    EXPECT_EQ(reply.get(), err(error_json(GatewayError::network(
                               "error decoding response body for url (" + url(path) + ")"))))
        << path;
    // The app must stay usable after the refusal. The ping has to arrive on a new connection, as
    // the old one still has unread body in it.
    EXPECT_EQ(gateway->call("gateway_request", request_args("GET", "/ping")), ok(R"({"pong":1})"));
    EXPECT_NE(requests_to("/ping").back().connection_id, requests_to(path).back().connection_id)
        << "the connection that carried " << path << " is not reused";
  }
}

// Many calls at once from two windows: each is answered once, with its own reply, in its own
// window.
TEST_F(GatewayRequestTest, ConcurrentCallsFromTwoWindowsGetTheirOwnReplies) {
  service_->add_route(
      test::RouteMatch::starts_with("GET", "/echo/"), [](const test::RequestRecord& record) {
        // The service answers with the path it was asked for, so a reply delivered to the wrong
        // caller shows up as a different string.
        return test::Reply::text(200, testing::json_quote(record.path()), "application/json");
      });
  auto gateway = ready_app();
  constexpr int kCallers = 8;  // per window
  constexpr int kCalls = 60;   // per caller
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (std::string_view window : {"main", "source"}) {
    for (int caller = 0; caller < kCallers; ++caller) {
      // window and caller are copied because the loops change them while the thread runs. The rest
      // is captured by reference, which holds because the threads are joined before those
      // variables go away.
      callers.emplace_back([&, window, caller] {
        auto page = gateway->page(window);
        for (int i = 0; i < kCalls; ++i) {
          const std::string path = "/echo/" + std::string(window) + "/" + std::to_string(caller) +
                                   "/" + std::to_string(i);
          auto reply =
              page->invoke("gateway_request", shell::Payload::json(request_args("GET", path)));
          // The future is waited on first, so a lost reply counts as wrong after 30 s, and get()
          // is called only when the result is there.
          if (reply.wait_for(30s) != std::future_status::ready ||
              reply.get() != ok(testing::json_quote(path))) {
            ++wrong;
          }
        }
      });
    }
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  // Two windows with 8 callers of 60 calls each make 960 requests. More would mean that a call was
  // repeated, fewer that one was lost.
  EXPECT_EQ(service_->requests().size(), std::size_t{2 * kCallers * kCalls}) << "each sent once";
}

// The stored base has no trailing slash, so "ping" and "/ping" both give "/ping", and an empty
// path gives "/".
TEST_F(GatewayRequestTest, PathsJoinTheBaseWithOneSlash) {
  service_->add_route(test::RouteMatch::exact("GET", "/"), test::Reply::text(200, "root"));
  auto gateway = ready_app();
  EXPECT_EQ(gateway->call("gateway_request", request_args("GET", "ping")), ok(R"({"pong":1})"));
  EXPECT_EQ(gateway->call("gateway_request", request_args("GET", "/ping")), ok(R"({"pong":1})"));
  EXPECT_EQ(gateway->call("gateway_request", request_args("GET", "")), ok(R"("root")"));
  const auto all = service_->requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].target, "/ping");
  EXPECT_EQ(all[1].target, "/ping");
  EXPECT_EQ(all[2].target, "/");
}

// The body is written anew from the parsed value, so {"b":[1,2],"a":"x"} goes out with its keys
// sorted. A null body counts as none and brings no content type. The method keeps its letters, so
// "patch" is not turned into capitals, but a space or an empty method is refused.
TEST_F(GatewayRequestTest, MethodsGoOutAsWrittenAndBodiesAsJson) {
  auto gateway = ready_app();
  EXPECT_EQ(gateway->call("gateway_request",
                          request_args("POST", "/ping", R"(,"body":{"b":[1,2],"a":"x"})")),
            ok(R"({"pong":1})"));
  EXPECT_EQ(gateway->call("gateway_request", request_args("patch", "/ping", R"(,"body":null)")),
            ok(R"({"pong":1})"));
  EXPECT_EQ(gateway->call("gateway_request", request_args("GE T", "/ping")),
            err(error_json(GatewayError::invalid_argument(
                "invalid http method 'GE T': invalid HTTP method"))));
  EXPECT_EQ(gateway->call("gateway_request", request_args("", "/ping")),
            err(error_json(
                GatewayError::invalid_argument("invalid http method '': invalid HTTP method"))));
  // An unknown host is refused while the arguments are read, so the error is a plain string and
  // not a gateway error object.
  EXPECT_EQ(gateway->call("gateway_request", R"({"host":"web","method":"GET","path":"/"})"),
            err(R"("invalid args `host` for command `gateway_request`: unknown variant `web`, )"
                R"(expected `auth` or `api`")"));

  const auto seen = requests_to("/ping");
  // Five calls were made and two arrived, so the three refused ones never reached the service.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":"x","b":[1,2]})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].method, "patch");
  EXPECT_EQ(seen[1].body_size, 0u);
  EXPECT_EQ(seen[1].header_count("content-type"), 0u);
}

TEST_F(GatewayRequestTest, WithoutConfiguredOriginsNothingIsSent) {
  auto gateway = make_app();
  EXPECT_EQ(gateway->call("gateway_request", request_args("GET", "/ping")),
            err(R"({"kind":"not_initialized"})"));
  // The service was reachable, so an empty list shows that the call stopped before sending.
  EXPECT_TRUE(service_->requests().empty());
}

// A missing or null value gives 30 s. 0 is raised to 1 s, 1 and 45 are kept, and both 121 and the
// largest 64-bit value are lowered to 120 s. That last value would overflow if it were turned into
// milliseconds before being clamped.
TEST_F(GatewayRequestTest, TheTimeLimitDefaultsTo30sAndIsClampedTo1To120) {
  auto gateway = ready_app();
  for (const char* extra : {"", R"(,"timeoutSecs":null)", R"(,"timeoutSecs":0)",
                            R"(,"timeoutSecs":1)", R"(,"timeoutSecs":45)", R"(,"timeoutSecs":121)",
                            R"(,"timeoutSecs":18446744073709551615)"}) {
    ASSERT_EQ(gateway->call("gateway_request", request_args("GET", "/ping", extra)),
              ok(R"({"pong":1})"))
        << extra;
  }
  const std::vector<std::optional<std::chrono::milliseconds>> expected = {30s, 30s,  1s,  1s,
                                                                          45s, 120s, 120s};
  // The limits come from the observer and are compared in call order, so no test time is spent
  // waiting for them to run out.
  EXPECT_EQ(limits(), expected);
  // A negative number is refused while the arguments are read, before there is any limit to clamp.
  EXPECT_EQ(gateway->call("gateway_request", request_args("GET", "/ping", R"(,"timeoutSecs":-1)")),
            err(R"("invalid args `timeoutSecs` for command `gateway_request`: invalid value: )"
                R"(integer `-1`, expected u64")"));
}

TEST_F(GatewayRequestTest, AStalledServerEndsInANetworkErrorAtTheTimeLimit) {
  service_->add_route(test::RouteMatch::exact("GET", "/stall"), test::Reply::never_answer());
  auto gateway = ready_app();
  const auto start = std::chrono::steady_clock::now();
  const auto answer =
      gateway->call("gateway_request", request_args("GET", "/stall", R"(,"timeoutSecs":0)"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer, err(error_json(GatewayError::network(
                        "error sending request for url (" + url("/stall") +
                        ") <- operation timed out: the request took longer than 1000 ms"))));
  // The lower bound leaves 100 ms for timer differences. The upper one is far below the default of
  // 30 s, so a call that ignored the argument would fail here.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 8s);
}

TEST_F(GatewayRequestTest, ARefusedConnectionIsANetworkErrorWithoutAStatus) {
  auto gateway = ready_app();
  // Taken before the service stops, so that the expected message does not depend on asking a
  // stopped service for its port.
  const std::string target = url("/ping");
  service_->stop();
  const auto answer = gateway->call("gateway_request", request_args("GET", "/ping"));
  ASSERT_EQ(answer.kind, shell::InvokeResponse::Kind::kErr);
  const std::string sent = R"({"kind":"network","message":"error sending request for url ()" +
                           target + ") <- Failed to connect to 127.0.0.1 port ";
  // Only the start of the message and the closing reason are compared, because the text between
  // them holds the port and may hold a duration.
  EXPECT_EQ(answer.json_text.substr(0, sent.size()), sent) << answer.json_text;
  EXPECT_NE(answer.json_text.find("Couldn't connect to server"), std::string::npos);
}

TEST(UiAgeHeader, NeverBeforeTheFirstReportThenWholeSecondsSinceIt) {
  ui_last_seen_secs().store(0);
  EXPECT_EQ(ui_age_header_value(), "never");
  // Zero means that there was no report, so the result is "never" and not an age of 1700000000
  // seconds.
  EXPECT_EQ(ui_age_header_value_at(1'700'000'000), "never");
  ui_last_seen_secs().store(1'700'000'000);
  EXPECT_EQ(ui_age_header_value_at(1'700'000'000), "0");
  EXPECT_EQ(ui_age_header_value_at(1'700'000'042), "42");
  // The current time is before the report here. The age stays at "0" instead of going negative or
  // wrapping round.
  EXPECT_EQ(ui_age_header_value_at(1'600'000'000), "0");  // the clock went back
  // Puts the global back, as this test has no fixture to reset it and later tests expect "never".
  ui_last_seen_secs().store(0);
}

// "application/json" is 16 bytes long, so what follows does not matter and "application/jsonx"
// passes too. A shorter text, a capital or a leading space fails. The last case starts correctly
// but holds bytes outside ASCII, and the value as a whole is then refused.
TEST(ContentTypeIsJson, TheFirst16BytesSayApplicationJson) {
  EXPECT_TRUE(content_type_is_json("application/json"));
  EXPECT_TRUE(content_type_is_json("application/json;\tcharset=utf-8"));
  EXPECT_TRUE(content_type_is_json("application/jsonx"));
  EXPECT_FALSE(content_type_is_json(std::nullopt));
  EXPECT_FALSE(content_type_is_json("application/jso"));
  EXPECT_FALSE(content_type_is_json("Application/json"));
  EXPECT_FALSE(content_type_is_json(" application/json"));
  EXPECT_FALSE(content_type_is_json("application/json; name=\xc3\xa9"));
}

// Setting a name twice keeps both values, so "x-a" appears as "1" and then "2", and callers must
// not expect a replacement. The bearer is marked sensitive without being asked, while plain
// headers are not.
TEST(HeaderOperations, AppendKeepAndMarkSensitive) {
  net::http::Request request;
  request = request_header_set(std::move(request), "x-a", "1");
  request = request_header_owned_set(std::move(request), "x-a", std::string("2"));
  request = request_header_sensitive_set(std::move(request), "x-key", "k", true);
  request = bearer_auth_apply(std::move(request), "t");
  ASSERT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers[0].value, "1");
  EXPECT_EQ(request.headers[1].value, "2");
  EXPECT_TRUE(request.headers[2].sensitive);
  EXPECT_EQ(request.headers[3].name, "authorization");
  EXPECT_EQ(request.headers[3].value, "Bearer t");
  EXPECT_TRUE(request.headers[3].sensitive);
  EXPECT_FALSE(request.headers[0].sensitive);
}

TEST_F(GatewayRequestTest, ABadHeaderValueFailsAtSendingAsANetworkError) {
  auto gateway = ready_app();
  // The token is accepted as it is, line feed included. It is turned down only when a request
  // tries to put it into a header.
  ASSERT_EQ(gateway->call("gateway_set_auth", R"({"token":"a\nb"})"), ok("null"));
  const auto answer = gateway->call("gateway_request", request_args("GET", "/ping"));
  EXPECT_EQ(answer,
            err(error_json(GatewayError::network("error sending request for url (" + url("/ping") +
                                                 R"() <- invalid header "authorization")"))));
  // The request fails as a whole. It is not sent without the header, which would look to the
  // service like a signed-out call.
  EXPECT_TRUE(requests_to("/ping").empty());
}

class ErrorBodyReadTest : public GatewayRequestTest {
 protected:
  // Calls the function directly instead of through an IPC command, and blocks the test thread
  // until the coroutine has finished on the app's runtime.
  std::expected<json::Value, GatewayApiError> read(GatewayApp& gateway, std::string path) {
    return gateway.runtime().block_on(
        gateway_error_body_read(gateway.app(), "GET", std::move(path), std::nullopt));
  }
};

// A "data" member replaces the whole reply even when it is null, and a reply without one stays
// whole. In errors a message that is not a string falls back to the default text while the code is
// kept. A body without an "error" object is read as if it were that object, and one that is not
// JSON leaves just the status.
TEST_F(ErrorBodyReadTest, UnwrapsDataAndReadsTheErrorEnvelope) {
  const std::vector<test::Header> json_type = {{"content-type", "application/json"}};
  struct Case {
    std::string path;
    test::Reply reply;
    std::expected<json::Value, GatewayApiError> expected;
  } cases[] = {
      {"/data-null", reply(200, json_type, R"({"data":null,"meta":1})"), json::Value(nullptr)},
      {"/data", reply(200, json_type, R"({"data":[1],"meta":1})"), json::Value::array({1})},
      {"/whole", reply(200, json_type, R"({"x":1})"), json::Value::object({{"x", 1}})},
      {"/text", reply(200, {}, "plain"), json::Value("plain")},
      {"/none", reply(204, {}, ""), json::Value(nullptr)},
      {"/bad-json", reply(200, json_type, "{"),
       std::unexpected(GatewayApiError{
           GatewayApiError::Kind::kFailed, 0, std::nullopt,
           "network error: error decoding response body for url (" + url("/bad-json") + ")"})},
      {"/forbidden",
       reply(403, json_type, R"({"error":{"code":"forbidden","message":"not yours"}})"),
       std::unexpected(
           GatewayApiError{GatewayApiError::Kind::kApi, 403, "forbidden", "not yours"})},
      {"/code-only", reply(409, json_type, R"({"error":{"code":"conflict","message":7}})"),
       std::unexpected(GatewayApiError{GatewayApiError::Kind::kApi, 409, "conflict",
                                       "request failed with http 409"})},
      {"/flat", reply(400, json_type, R"({"message":"flat"})"),
       std::unexpected(GatewayApiError{GatewayApiError::Kind::kApi, 400, std::nullopt, "flat"})},
      {"/oops", reply(500, {}, "oops"),
       std::unexpected(GatewayApiError{GatewayApiError::Kind::kApi, 500, std::nullopt,
                                       "request failed with http 500"})},
  };
  for (auto& c : cases) service_->add_route(test::RouteMatch::exact("GET", c.path), c.reply);
  auto gateway = ready_app();
  // A token is needed here, because without one these calls would stop before sending.
  ASSERT_EQ(gateway->call("gateway_set_auth", R"({"token":"tok"})"), ok("null"));
  for (const auto& c : cases) EXPECT_EQ(read(*gateway, c.path), c.expected) << c.path;
  EXPECT_EQ(requests_to("/data")[0].header("authorization"), "Bearer tok");
}

// Two stages are checked: first without origins, then with origins but without a token. Both give
// the same default error, so callers cannot tell them apart, and the service must have seen
// neither call.
TEST_F(ErrorBodyReadTest, NeedsOriginsAndATokenBeforeSendingAnything) {
  const std::expected<json::Value, GatewayApiError> not_initialized =
      std::unexpected(GatewayApiError{});
  auto gateway = make_app();
  EXPECT_EQ(read(*gateway, "/ping"), not_initialized);
  ASSERT_EQ(gateway->init(service_->port()), ok("null"));
  EXPECT_EQ(read(*gateway, "/ping"), not_initialized);
  EXPECT_TRUE(service_->requests().empty());
}

}  // namespace
}  // namespace tessary::gateway
