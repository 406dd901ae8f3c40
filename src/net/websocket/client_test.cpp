/*
 * Drives the WebSocket client over loopback, mostly against a scripted fake service and in two
 * tests against a bare TCP listener. A test sets up its peer first, then hands run() a coroutine
 * that connects, reads or writes on the test's own thread, and looks at the peer's records once
 * run() has returned. Tests that pass GetParam() to read_all() go through both read() and
 * read_bytes(), which read_one() turns into the same Message type so that the expectations are
 * shared. Checks inside coroutines never use the ASSERT macros, whose plain return does not
 * compile there.
 */
#include "net/websocket/client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async/test_support.hpp"
#include "support/fake_service/fake_service.hpp"

namespace tessary::net::websocket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeService;
using test::Reply;
using test::RouteMatch;
using test::WebSocketLog;
using test::WebSocketScript;
using test::WebSocketStep;
using Kind = WebSocketStep::Kind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Runs `body` to its end on a fresh io_context in this thread.
template <typename Body>
void run(Body body) {
  // run() below returns only when the context has no work left, so coroutines that a body spawns
  // detached must finish too, or the test hangs.
  asio::io_context context;
  auto outcome = async::testing::start(context, std::move(body));
  context.run();
  // A failed ASSERT leaves only this function: the calling test goes on to its checks after run().
  ASSERT_TRUE(outcome->succeeded()) << outcome->what();
}

// Returns null after recording a failure, which is why callers assert on the pointer before using
// it. The ASSERT macros cannot be used in here, since the function returns a value.
std::unique_ptr<FakeService> start_service(test::FakeServiceOptions options = {}) {
  auto started = FakeService::start(std::move(options));
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

std::string ws_url(const FakeService& service, std::string_view target) {
  std::string url = service.url(target);
  return (service.tls() ? "wss" : "ws") + url.substr(url.find(':'));
}

// The outcome of read_all(): either the last message is the peer's close and error is empty, or
// error is set and messages holds what came before it.
struct Read {
  std::vector<Message> messages;
  std::optional<Error> error;
};

// How a test reads: a copy out of the read buffer, or straight into the message's own bytes.
enum class ReadWay { kCopy, kBytes };

asio::awaitable<std::expected<Message, Error>> read_one(Connection& connection, ReadWay way) {
  if (way == ReadWay::kCopy) co_return co_await connection.read();
  auto message = co_await connection.read_bytes();
  if (!message) co_return std::unexpected(std::move(message.error()));
  // The bytes are copied into a string here, so embedded zero bytes survive and both ways of
  // reading compare alike.
  co_return Message{message->kind, std::string(message->data.begin(), message->data.end()),
                    message->close_code, std::move(message->close_reason)};
}

// Reads until the peer's close or an error.
asio::awaitable<Read> read_all(Connection& connection, ReadWay way = ReadWay::kCopy) {
  Read out;
  while (true) {
    auto message = co_await read_one(connection, way);
    if (!message) {
      out.error = message.error();
      co_return out;
    }
    // Copied rather than moved, because the message's kind is still needed on the next line.
    out.messages.push_back(*message);
    if (message->kind == MessageKind::kClose) co_return out;
  }
}

// Each TEST_P on this fixture runs once for each ReadWay.
class WebSocketClientRead : public ::testing::TestWithParam<ReadWay> {};
INSTANTIATE_TEST_SUITE_P(Ways, WebSocketClientRead,
                         ::testing::Values(ReadWay::kCopy, ReadWay::kBytes), [](const auto& info) {
                           // Becomes the end of the test's name, as in
                           // Ways/WebSocketClientRead.SendsHeadersAndReadsTextBinaryAndTheClose/Copied.
                           return info.param == ReadWay::kCopy ? "Copied" : "IntoBytes";
                         });

TEST_P(WebSocketClientRead, SendsHeadersAndReadsTextBinaryAndTheClose) {
  auto service = start_service();
  ASSERT_TRUE(service);
  auto log = std::make_shared<WebSocketLog>();
  WebSocketScript script;
  script.on_open = {"hello"};
  // The explicit length keeps the leading zero byte; from the bare literal the string would be
  // empty.
  script.steps = {{Kind::kBinary, std::string("\x00\xff\x01", 3)},
                  {Kind::kClose, "going away", 4001, 50ms}};
  script.log = log;
  service->add_route(RouteMatch::exact("GET", "/v2/ws"), script);
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Client client(executor);
    ConnectOptions options;
    options.headers.push_back({"authorization", "Bearer t0k"});
    // The route is registered for the path alone, while the recorded target must still carry the
    // query.
    const std::string url = ws_url(*service, "/v2/ws?gate=a_1");
    auto connection = co_await client.connect(url, options);
    // Two ifs stand in for an ASSERT: record the failure, then leave with co_return before the
    // missing connection is used.
    if (!connection) ADD_FAILURE() << connection.error().message;
    if (!connection) co_return;
    const std::string payload("\x02\x00", 2);
    auto written = co_await connection->write_binary(payload, 10s);
    EXPECT_TRUE(written);
    const Read read = co_await read_all(*connection, GetParam());
    EXPECT_EQ(read.messages.size(), 3u);
    // The indexing below needs exactly three messages: the on_open text, the binary step and the
    // close.
    if (read.messages.size() != 3u) co_return;
    EXPECT_EQ(read.messages[0].kind, MessageKind::kText);
    EXPECT_EQ(read.messages[0].data, "hello");
    EXPECT_EQ(read.messages[1].kind, MessageKind::kBinary);
    EXPECT_EQ(read.messages[1].data, std::string("\x00\xff\x01", 3));
    EXPECT_EQ(read.messages[2].kind, MessageKind::kClose);
    EXPECT_EQ(read.messages[2].close_code, 4001);
    EXPECT_EQ(read.messages[2].close_reason, "going away");
  });
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v2/ws?gate=a_1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer t0k");
  // The service must have received both bytes, the trailing zero included.
  EXPECT_THAT(log->messages(), ElementsAre(std::string("\x02\x00", 2)));
}

TEST(WebSocketClient, AnswersPingsWithTheirPayloadAndShowsThemToTheCallback) {
  auto service = start_service();
  ASSERT_TRUE(service);
  auto log = std::make_shared<WebSocketLog>();
  WebSocketScript script;
  script.steps = {{Kind::kPing, "p-1"}, {Kind::kText, "after"}, {Kind::kClose, "", 1000, 50ms}};
  script.log = log;
  service->add_route(RouteMatch::exact("GET", "/ws"), script);
  // Declared outside the coroutine so that it outlives the connection whose callback appends to
  // it.
  std::vector<std::string> pings;
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Client client(executor);
    const std::string url = ws_url(*service, "/ws");
    auto connection = co_await client.connect(url);
    if (!connection) ADD_FAILURE() << connection.error().message;
    if (!connection) co_return;
    // Installed before the first read: control frames are seen as they are read, so a later call
    // could miss the ping.
    connection->set_control_callback([&](ControlKind kind, std::string_view payload) {
      // The callback sees close frames as well, hence the filter. The payload is only a view, so
      // it is copied into the vector.
      if (kind == ControlKind::kPing) pings.emplace_back(payload);
    });
    const Read read = co_await read_all(*connection);
    // The text and the close. The ping is not among them, as control frames other than the close
    // are not returned by a read.
    EXPECT_EQ(read.messages.size(), 2u);
    if (read.messages.size() != 2u) co_return;
    EXPECT_EQ(read.messages[0].data, "after");
  });
  EXPECT_THAT(pings, ElementsAre("p-1"));
  // The service may record the pong only after the client has finished, so the log is polled for
  // up to five seconds.
  EXPECT_TRUE(async::testing::eventually([&] { return log->pongs().size() == 1; }, 5s));
  EXPECT_THAT(log->pongs(), ElementsAre("p-1"));
}

TEST(WebSocketClient, ClosesWithACodeAndReasonOrWithoutACode) {
  for (const std::optional<std::uint16_t> code :
       {std::optional<std::uint16_t>(4000), std::optional<std::uint16_t>()}) {
    // A fresh service and log for each case, so that the log's single close belongs to the case at
    // hand.
    auto service = start_service();
    ASSERT_TRUE(service);
    auto log = std::make_shared<WebSocketLog>();
    WebSocketScript script;
    // The peer sends nothing of its own, which leaves the client to begin the closing handshake.
    script.steps = {{Kind::kSilence}};
    script.log = log;
    service->add_route(RouteMatch::exact("GET", "/ws"), script);
    run([&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      Client client(executor);
      const std::string url = ws_url(*service, "/ws");
      auto connection = co_await client.connect(url);
      if (!connection) ADD_FAILURE() << connection.error().message;
      if (!connection) co_return;
      const std::string reason = "bye";
      auto closed = co_await connection->close(code, reason, 10s);
      EXPECT_TRUE(closed) << closed.error().message;
    });
    ASSERT_TRUE(async::testing::eventually([&] { return log->closes().size() == 1; }, 5s));
    if (code) {
      EXPECT_THAT(log->closes(), ElementsAre(Pair(4000, "bye")));
    } else {
      // Without a code the frame has no payload at all, since a reason can only follow a code. So
      // "bye" is not sent, and the log shows 0 and an empty reason.
      EXPECT_THAT(log->closes(), ElementsAre(Pair(0, "")));
    }
  }
}

// Messages far larger than one read of the socket arrive whole and in order, however they are
// read: a connection that wipes its reads hands out bytes of their own too.
TEST_P(WebSocketClientRead, LargeMessagesArriveWholeAlsoWhenReadsAreWiped) {
  auto service = start_service();
  ASSERT_TRUE(service);
  // 1,572,871 bytes: under the default message limit of 2,097,152, and not a multiple of any power
  // of two, so the last piece is a partial one.
  std::string large(1536 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...). As 251 is an odd prime, a piece lost or
  // moved by a power-of-two size would not match.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const std::string text(70'000, 't');
  WebSocketScript script;
  script.steps = {
      {Kind::kBinary, large}, {Kind::kText, text}, {Kind::kBinary, "z"}, {Kind::kClose, "", 1000}};
  service->add_route(RouteMatch::exact("GET", "/ws"), script);
  // Both connections use the same route, so the script must play from its start for each of them.
  for (const bool wipe : {false, true}) {
    run([&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      Client client(executor);
      ConnectOptions options;
      options.wipe_reads = wipe;
      auto connection = co_await client.connect(ws_url(*service, "/ws"), options);
      if (!connection) ADD_FAILURE() << connection.error().message;
      if (!connection) co_return;
      const Read read = co_await read_all(*connection, GetParam());
      EXPECT_FALSE(read.error);
      EXPECT_EQ(read.messages.size(), 4u) << "wipe " << wipe;
      if (read.messages.size() != 4u) co_return;
      EXPECT_EQ(read.messages[0].kind, MessageKind::kBinary);
      // Compared inside EXPECT_TRUE, so that a mismatch does not print a megabyte and a half of
      // binary data.
      EXPECT_TRUE(read.messages[0].data == large) << "wipe " << wipe;
      EXPECT_EQ(read.messages[1].kind, MessageKind::kText);
      EXPECT_TRUE(read.messages[1].data == text);
      EXPECT_EQ(read.messages[2].data, "z");
      EXPECT_EQ(read.messages[3].kind, MessageKind::kClose);
      EXPECT_EQ(read.messages[3].close_code, 1000);
    });
  }
}

TEST_P(WebSocketClientRead, RejectsAMessageOverTheLimitWithTheLibraryText) {
  auto service = start_service();
  ASSERT_TRUE(service);
  WebSocketScript script;
  // 3,145,728 bytes against the default limit of 2,097,152. The script then falls silent, so the
  // failure has to come from the client's side and not from a close by the peer.
  script.steps = {{Kind::kBinary, std::string(3 * 1024 * 1024, 'x')}, {Kind::kSilence}};
  service->add_route(RouteMatch::exact("GET", "/ws"), script);
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Client client(executor);
    const std::string url = ws_url(*service, "/ws");
    auto connection = co_await client.connect(url);
    if (!connection) ADD_FAILURE() << connection.error().message;
    if (!connection) co_return;
    const Read read = co_await read_all(*connection, GetParam());
    // Nothing of the oversized message may be delivered, not even its beginning.
    EXPECT_TRUE(read.messages.empty());
    EXPECT_TRUE(read.error);
    if (!read.error) co_return;
    EXPECT_EQ(read.error->kind, ErrorKind::kTransport);
    EXPECT_THAT(read.error->message, HasSubstr("limit"));
  });
}

// A ping that arrives while a frame of ours is half written is answered once the frame is out:
// the library's pong never lands inside it. The peer reads nothing until the ping has been seen,
// so the frame (far larger than what the sockets can hold) is still going out when it is.
TEST(WebSocketClient, APongWaitsForTheFrameBeingWritten) {
  // 25,165,824 bytes, which needs the 64-bit length form in the frame's head.
  constexpr std::size_t kSize = 24u << 20;
  std::string payload(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>(i * 7 % 251);
  // Never run: the peer thread uses only blocking calls on it.
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  // Set on the listener so that the accepted socket starts out with it. A small receive window
  // makes the client's write stall soon after the peer stops reading.
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  const std::uint16_t port = acceptor.local_endpoint().port();
  // Set by the client's callback on the test thread and polled by the peer thread, hence atomic.
  std::atomic<bool> pinged = false;
  std::string got;  // what the peer received after the upgrade
  std::thread peer([&] {
    asio::ip::tcp::socket socket(server_io);
    acceptor.accept(socket);
    const timeval limit{10, 0};
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The stream only refers to the socket. It does the upgrade and sends the ping, while the
    // reads below go to the socket itself and so collect the client's frames exactly as sent,
    // still masked.
    boost::beast::websocket::stream<asio::ip::tcp::socket&> server(socket);
    boost::system::error_code ec;
    server.accept(ec);
    if (ec) return;
    std::array<char, 65536> chunk{};
    const auto read_up_to = [&](std::size_t size) {
      // The size is a total, not an amount to add, and one read may overshoot it: asking for 14
      // bytes can leave thousands in got.
      while (got.size() < size) {
        const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        if (ec) return;
        got.append(chunk.data(), n);
      }
    };
    read_up_to(14);  // the head of our frame: it is on its way
    server.ping("p-1", ec);
    // Waits up to ten seconds (1000 times 10 ms) for the client to see the ping. Reading in the
    // meantime would let the frame drain and defeat the test.
    for (int i = 0; i < 1000 && !pinged; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // time for a pong to go out, were it not held
    // The 9 bytes are the pong: 2 of head, 4 of mask key and 3 of payload.
    read_up_to(14 + kSize + 9);
    // Ends the client's read_all() with an error, which in turn wakes the coroutine waiting on
    // peer_closed.
    socket.close(ec);
  });
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Client client(executor);
    auto connection = co_await client.connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
    if (!connection) ADD_FAILURE() << connection.error().message;
    if (!connection) co_return;
    connection->set_control_callback([&](ControlKind kind, std::string_view) {
      if (kind == ControlKind::kPing) pinged = true;
    });
    // Used as a signal: cancelling it means the reader is done, and its expiry bounds the wait.
    asio::steady_timer peer_closed(executor, 20s);
    // A read has to be outstanding during the long write, because pings are handled inside reads.
    // The reader refers to locals of this coroutine, which therefore waits for it below instead of
    // returning after the write.
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          (void)co_await read_all(*connection);
          peer_closed.cancel();
        },
        asio::detached);
    auto written = co_await connection->write_binary(payload, 20s);
    EXPECT_TRUE(written);
    // If the write ended before the ping was seen, the two never overlapped and the checks on the
    // bytes would prove nothing.
    EXPECT_TRUE(pinged) << "the frame went out before the ping arrived";
    // as_tuple returns the cancellation as a value; as an exception it would make run() report a
    // failure.
    co_await peer_closed.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  // From here on this thread may read got, which the peer thread fills without a lock.
  peer.join();
  // Our binary frame, whole: FIN and opcode 2, the mask bit with a 64-bit length, the key.
  ASSERT_EQ(got.size(), 14 + kSize + 9);
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x82);
  EXPECT_EQ(static_cast<unsigned char>(got[1]), 0x80 | 127);
  std::uint64_t length = 0;
  // The length is big-endian: 24 MiB arrives as 00 00 00 00 01 80 00 00.
  for (int i = 2; i < 10; ++i) length = length << 8 | static_cast<unsigned char>(got[i]);
  EXPECT_EQ(length, kSize);
  // The payload follows the 4-byte key, and byte i is XORed with key byte i % 4. For the binary
  // frame the key is at 10 and the payload at 14.
  const auto unmask = [&](std::size_t key_at, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = got[key_at + 4 + i] ^ got[key_at + i % 4];
    return out;
  };
  EXPECT_TRUE(unmask(10, kSize) == payload) << "the frame's payload was broken into";
  // Then the pong, masked, with the ping's payload.
  const std::size_t pong = 14 + kSize;
  // FIN (0x80) with opcode 10, a pong; the next byte holds the mask bit and the payload length of
  // 3.
  EXPECT_EQ(static_cast<unsigned char>(got[pong]), 0x8A);
  EXPECT_EQ(static_cast<unsigned char>(got[pong + 1]), 0x80 | 3);
  EXPECT_EQ(unmask(pong + 2, 3), "p-1");
}

TEST(WebSocketClient, ReportsARefusedUpgradeWithItsStatusAndBody) {
  auto service = start_service();
  ASSERT_TRUE(service);
  service->add_route(RouteMatch::exact("GET", "/gone"), Reply::text(404, "no such view"));
  service->add_route(RouteMatch::exact("GET", "/busy"), Reply::text(503, "later"));
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Client client(executor);
    for (const auto& [target, status, body] :
         {std::tuple{"/gone", 404, "no such view"}, std::tuple{"/busy", 503, "later"}}) {
      const std::string url = ws_url(*service, target);
      auto connection = co_await client.connect(url);
      if (connection) ADD_FAILURE() << target;
      // Goes on to the other target, so one unexpected success does not hide the second case.
      if (connection) continue;
      EXPECT_EQ(connection.error().kind, ErrorKind::kRefused);
      EXPECT_EQ(connection.error().status, status);
      EXPECT_EQ(connection.error().body, body);
      // The wording is the library's own, so only its presence is checked.
      EXPECT_FALSE(connection.error().message.empty());
    }
  });
}

TEST(WebSocketClient, OneLimitCoversAHandshakeThatNeverAnswers) {
  asio::io_context listener_context;
  // Nobody calls accept(), yet the kernel completes the TCP connection from the listen backlog.
  // The client therefore gets as far as sending its upgrade request and then waits for an answer.
  asio::ip::tcp::acceptor silent(listener_context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Client client(executor);
    const auto started = std::chrono::steady_clock::now();
    ConnectOptions options;
    options.timeout = 200ms;
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    auto connection = co_await client.connect(url, options);
    // Only a lower bound: the limit must not fire early, while a busy machine may make it fire
    // late.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    if (connection) ADD_FAILURE() << "connected to a silent listener";
    if (connection) co_return;
    EXPECT_EQ(connection.error().kind, ErrorKind::kTimeout);
  });
}

TEST(WebSocketClient, RejectsUrlsItCannotOpen) {
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Client client(executor);
    // In turn: a scheme that is not a WebSocket one, no scheme separator, and an IPv6 bracket that
    // is never closed. No listener is set up, as none of these should get as far as a connection.
    for (const char* url : {"https://127.0.0.1/ws", "ws//nothing", "ws://[::1/x"}) {
      auto connection = co_await client.connect(url);
      if (connection) ADD_FAILURE() << url;
      if (!connection) {
        EXPECT_EQ(connection.error().kind, ErrorKind::kBadUrl) << url;
      }
    }
  });
}

// Makes three TLS connections to one service: a good one, one under a name its certificate lacks,
// and one without the CA. Only the name or the CA changes between them, so each failure has a
// single cause.
void verify_the_peer(bool single_threaded) {
  auto service = start_service({.tls = true, .extra_names = {"api.tessary.app"}});
  ASSERT_TRUE(service);
  WebSocketScript script;
  script.on_open = {"secure"};
  script.steps = {{Kind::kClose, "", 1000}};
  service->add_route(RouteMatch::exact("GET", "/ws"), script);
  const std::uint16_t port = service->port();
  run([&]() -> asio::awaitable<void> {
    const std::string named = "wss://api.tessary.app:" + std::to_string(port) + "/ws";
    const std::string other = "wss://other.tessary.app:" + std::to_string(port) + "/ws";
    const auto executor = co_await asio::this_coro::executor;
    ClientInjections injections;
    // Sends both names to loopback while they stay in the URL, so SNI and the host-name check work
    // on the name and no DNS entry is needed.
    injections.connect_to = {{"api.tessary.app", port, "127.0.0.1", port},
                             {"other.tessary.app", port, "127.0.0.1", port}};
    // Copied before the CA is filled in on the next line; in the other order both clients would
    // trust the test CA.
    ClientInjections without_ca = injections;
    injections.ca_pem = service->ca_pem();
    Client trusted(executor, injections);
    ConnectOptions options;
    options.single_threaded = single_threaded;
    auto connection = co_await trusted.connect(named, options);
    if (!connection) ADD_FAILURE() << connection.error().message;
    if (connection) {
      const Read read = co_await read_all(*connection);
      EXPECT_FALSE(read.messages.empty());
      if (!read.messages.empty()) {
        EXPECT_EQ(read.messages[0].data, "secure");
      }
    }
    // A name the certificate does not carry.
    auto wrong_name = co_await trusted.connect(other, options);
    EXPECT_FALSE(wrong_name);
    if (!wrong_name) {
      // A failed check of the peer has no kind of its own and is reported as a transport failure.
      EXPECT_EQ(wrong_name.error().kind, ErrorKind::kTransport);
    }
    // The system roots alone do not know the test CA.
    Client untrusted(executor, without_ca);
    auto unknown = co_await untrusted.connect(named, options);
    EXPECT_FALSE(unknown);
    if (!unknown) {
      // OpenSSL's text, which tells a rejected certificate from any other transport failure.
      EXPECT_THAT(unknown.error().message, HasSubstr("certificate verify failed"));
    }
  });
}

TEST(WebSocketClientTls, VerifiesThePeerAgainstTheInjectedCaAndTheHostName) {
  // With Asio's TLS stream, and with the client's own on this context of one thread.
  for (const bool single_threaded : {false, true}) {
    // Both rounds fail on the same lines of the helper, so the trace names the TLS variant in use.
    SCOPED_TRACE(single_threaded ? "own TLS" : "Asio's TLS");
    verify_the_peer(single_threaded);
  }
}

}  // namespace
}  // namespace tessary::net::websocket
