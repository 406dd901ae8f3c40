#include "support/fake_service/fake_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_service/sse_event.hpp"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A plain TCP client that writes exact bytes, so the log can be checked against what was sent.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `until` is in the received text, the peer closes, or the time is up.
  std::string read_until(std::string_view until, std::chrono::milliseconds limit = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    std::string out = std::move(received_);
    received_.clear();
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

std::unique_ptr<FakeService> start_service(FakeServiceOptions options = {}) {
  auto started = FakeService::start(std::move(options));
  EXPECT_TRUE(started.has_value()) << started.error();
  return started ? std::move(*started) : nullptr;
}

TEST(FakeServiceLog, KeepsMethodTargetAndHeadersExactlyAsSent) {
  auto service = start_service();
  ASSERT_TRUE(service);
  service->add_route(RouteMatch::exact("get", "/items"), Reply::text(200, "ok"));
  RawClient client(service->port());
  ASSERT_TRUE(client.connected());
  client.send(
      "get /items?x=1 HTTP/1.1\r\nHost: a\r\nX-Second: 2\r\nx-first: 1\r\nX-Second: 3\r\n"
      "Content-Length: 3\r\n\r\nabc");
  EXPECT_THAT(client.read_until("ok"), HasSubstr("HTTP/1.1 200"));
  ASSERT_TRUE(service->wait_for_completed(1, 3s));

  const RequestRecord record = service->requests().at(0);
  EXPECT_EQ(record.method, "get");
  EXPECT_EQ(record.target, "/items?x=1");
  EXPECT_EQ(record.route, 0);
  ASSERT_EQ(record.headers.size(), 5u);
  EXPECT_EQ(record.headers[1].name, "X-Second");
  EXPECT_EQ(record.headers[2].name, "x-first");
  EXPECT_EQ(record.headers[3].value, "3");
  EXPECT_EQ(record.header_count("x-second"), 2u);
  EXPECT_EQ(record.body, "abc");
  EXPECT_EQ(record.body_size, 3u);
  EXPECT_EQ(record.body_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(record.body_complete);
  ASSERT_TRUE(record.completed.has_value());
  EXPECT_LE(record.arrived, *record.completed);
}

TEST(FakeServiceRoutes, MatchByMethodPathPrefixAndPredicateElse404) {
  auto service = start_service();
  ASSERT_TRUE(service);
  service->add_route(RouteMatch::exact("GET", "/exact"), Reply::text(200, "exact"));
  service->add_route(RouteMatch::starts_with("", "/files/"), Reply::text(200, "prefix"));
  service->add_route(
      RouteMatch::when([](const RequestRecord& r) { return r.header("x-pick").has_value(); }),
      Reply::text(200, "predicate"));
  service->add_route(RouteMatch::exact("POST", "/echo"),
                     [](const RequestRecord& r) { return Reply::text(201, "got " + r.body); });

  struct Case {
    std::string request;
    std::string expect;
  } cases[] = {
      {"GET /exact?q HTTP/1.1\r\nHost: a\r\n\r\n", "exact"},
      {"POST /exact HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "404"},
      {"PUT /files/a/b HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "prefix"},
      {"GET /other HTTP/1.1\r\nHost: a\r\nX-Pick: 1\r\n\r\n", "predicate"},
      {"GET /other HTTP/1.1\r\nHost: a\r\n\r\n", "404"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "got hi"},
  };
  for (const Case& c : cases) {
    RawClient client(service->port());
    client.send(c.request);
    EXPECT_THAT(client.read_until(c.expect), HasSubstr(c.expect)) << c.request;
  }
}

TEST(FakeServiceConnections, KeepAliveServesManyRequestsOnOneConnection) {
  auto service = start_service();
  ASSERT_TRUE(service);
  service->add_route(RouteMatch::starts_with("GET", "/"), Reply::text(200, "fine"));
  RawClient client(service->port());
  for (int i = 0; i < 3; ++i) {
    client.send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_THAT(client.read_until("fine"), HasSubstr("Content-Length: 4"));
  }
  ASSERT_TRUE(service->wait_for_completed(3, 3s));
  const auto log = service->requests();
  EXPECT_EQ(log[0].connection_id, log[2].connection_id);
  EXPECT_EQ(service->connections_accepted(), 1u);
}

TEST(FakeServiceReplies, ChunkedPiecesArriveWithTheirDelays) {
  auto service = start_service();
  ASSERT_TRUE(service);
  service->add_route(RouteMatch::exact("GET", "/slow"),
                     Reply::chunks(200, {{"one"}, {"two", 200ms}}));
  RawClient client(service->port());
  const auto start = std::chrono::steady_clock::now();
  client.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string first = client.read_until("one\r\n");
  EXPECT_THAT(first, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("two")));
  EXPECT_THAT(client.read_until("0\r\n\r\n"), HasSubstr("3\r\ntwo\r\n0\r\n\r\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(FakeServiceReplies, CloseResetAndTruncationEndTheConnection) {
  auto service = start_service();
  ASSERT_TRUE(service);
  service->add_route(RouteMatch::exact("GET", "/close"), Reply::close_connection());
  service->add_route(RouteMatch::exact("GET", "/reset"), Reply::reset_connection());
  Reply cut = Reply::text(200, "part");
  cut.content_length = 100;
  cut.ending = Ending::kReset;
  service->add_route(RouteMatch::exact("GET", "/cut"), cut);
  for (const char* path : {"/close", "/reset", "/cut"}) {
    RawClient client(service->port());
    client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string got = client.read_until("never");
    EXPECT_TRUE(client.closed()) << path;
    if (std::string_view(path) == "/cut") {
      EXPECT_THAT(got, HasSubstr("Content-Length: 100"));
    } else {
      EXPECT_EQ(got, "") << path;
    }
  }
}

TEST(FakeServiceReplies, StopsReadingTheBodyAfterTheLimit) {
  auto service = start_service();
  ASSERT_TRUE(service);
  Reply reply = Reply::text(413, "enough");
  reply.stop_reading_after = 10;
  service->add_route(RouteMatch::exact("POST", "/upload"), reply);
  RawClient client(service->port());
  client.send("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" +
              std::string(100, 'x'));
  EXPECT_THAT(client.read_until("enough"), HasSubstr("413"));
  ASSERT_TRUE(service->wait_for_completed(1, 3s));
  const RequestRecord record = service->requests().at(0);
  EXPECT_EQ(record.body_size, 10u);
  EXPECT_FALSE(record.body_complete);
}

TEST(FakeServiceReplies, NeverAnswerHoldsUntilStop) {
  auto service = start_service();
  ASSERT_TRUE(service);
  service->add_route(RouteMatch::exact("GET", "/hang"), Reply::never_answer());
  RawClient client(service->port());
  client.send("GET /hang HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(client.read_until("x", 300ms), "");
  EXPECT_FALSE(client.closed());
  service->stop();
  client.read_until("x", 2s);
  EXPECT_TRUE(client.closed());
}

TEST(FakeServiceConcurrency, CountsPeakConcurrentRequestsPerRoute) {
  auto service = start_service();
  ASSERT_TRUE(service);
  Reply slow = Reply::text(200, "done");
  slow.head_delay = 300ms;
  const std::size_t route = service->add_route(RouteMatch::exact("GET", "/slow"), slow);
  RawClient a(service->port());
  RawClient b(service->port());
  a.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  b.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(a.read_until("done"), HasSubstr("200"));
  EXPECT_THAT(b.read_until("done"), HasSubstr("200"));
  EXPECT_EQ(service->peak_concurrency(route), 2u);
}

TEST(FakeServiceSse, WritesEventsAndHoldsTheStreamUntilReleased) {
  EXPECT_EQ(sse_event("a\nb", "update", "7"), "event: update\nid: 7\ndata: a\ndata: b\n\n");
  auto service = start_service();
  ASSERT_TRUE(service);
  SseScript script;
  script.events = {{sse_event("first")}, {sse_event("second"), 50ms}};
  service->add_route(RouteMatch::exact("GET", "/events"), script);
  RawClient client(service->port());
  client.send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string head = client.read_until("data: second\n\n");
  EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(head, HasSubstr("data: first"));
  EXPECT_EQ(client.read_until("0\r\n\r\n", 300ms), "");  // still open
  service->release_streams();
  EXPECT_EQ(client.read_until("0\r\n\r\n"), "0\r\n\r\n");
}

TEST(FakeServiceWebSocket, AcceptsSendsGreetingAndEchoes) {
  auto service = start_service();
  ASSERT_TRUE(service);
  WebSocketScript script;
  script.on_open = {"hello"};
  script.close_after = 1;
  service->add_route(RouteMatch::exact("GET", "/ws"), script);
  RawClient client(service->port());
  client.send(
      "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string handshake = client.read_until("hello");
  EXPECT_THAT(handshake, HasSubstr("101"));
  EXPECT_THAT(handshake, HasSubstr("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  EXPECT_THAT(handshake, HasSubstr(std::string("\x81\x05hello")));
  // A masked text frame "hi" with a zero mask.
  client.send(std::string("\x81\x82\0\0\0\0hi", 8));
  const std::string echo = client.read_until(std::string("\x88", 1));
  EXPECT_THAT(echo, HasSubstr(std::string("\x81\x02hi")));
  EXPECT_THAT(echo, HasSubstr(std::string("\x88\x02\x03\xe8", 4)));  // close, code 1000
}

TEST(FakeServiceWebSocket, RefusesOrSendsWhatTheTestFeeds) {
  auto service = start_service();
  ASSERT_TRUE(service);
  WebSocketScript refused;
  refused.refuse = Reply::text(403, "not you");
  service->add_route(RouteMatch::exact("GET", "/no"), refused);
  auto feed = std::make_shared<WebSocketFeed>();
  WebSocketScript fed;
  fed.feed = feed;
  service->add_route(RouteMatch::exact("GET", "/fed"), fed);
  const std::string upgrade_rest =
      " HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

  RawClient no(service->port());
  no.send("GET /no" + upgrade_rest);
  const std::string refusal = no.read_until("not you");
  EXPECT_THAT(refusal, HasSubstr("HTTP/1.1 403"));

  RawClient client(service->port());
  client.send("GET /fed" + upgrade_rest);
  EXPECT_THAT(client.read_until("\r\n\r\n"), HasSubstr("101"));
  feed->push({.kind = WebSocketStep::Kind::kText, .data = "a"});
  feed->push({.kind = WebSocketStep::Kind::kBinary, .data = "b"});
  feed->push({.kind = WebSocketStep::Kind::kPing, .data = "p"});
  feed->push({.kind = WebSocketStep::Kind::kClose, .data = "bye", .close_code = 4002});
  const std::string frames = client.read_until("bye");
  EXPECT_THAT(frames, HasSubstr("\x81\x01" "a\x82\x01" "b\x89\x01p\x88\x05\x0f\xa2" "bye"));
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST(FakeServiceTls, ServesTheGeneratedCertificateForEveryName) {
  auto service = start_service({.tls = true, .extra_names = {"api.tessary.app"}});
  ASSERT_TRUE(service);
  ASSERT_THAT(service->ca_pem(), HasSubstr("BEGIN CERTIFICATE"));
  service->add_route(RouteMatch::exact("GET", "/hello"), Reply::text(200, "secure"));
  const std::string resolve = "api.tessary.app:" + std::to_string(service->port()) + ":127.0.0.1";
  for (const std::string& url :
       {service->url("/hello"), service->url_for_host("localhost", "/hello"),
        service->url_for_host("api.tessary.app", "/hello")}) {
    CURL* curl = curl_easy_init();
    curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, service->ca_file().c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << url;
    EXPECT_EQ(body, "secure");
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolves);
  }
}

}  // namespace
}  // namespace tessary::test
