/*
 * Runs the WebSocket client against a Python server in a separate process, over TLS on the
 * loopback address, and checks both ends of the conversation. One helper serves both tests: it
 * writes a generated certificate and key to a temporary folder, starts the server from a second
 * thread and drives the client as a coroutine. What the client receives is checked inside the
 * coroutine; what the server saw is checked afterwards, from the JSON it printed.
 */
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/test_support.hpp"
#include "net/websocket/client.hpp"
#include "support/fake_service/test_pki.hpp"
#include "support/source_paths.hpp"
#include "support/subprocess.hpp"

namespace tessary::net::websocket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Debian's interpreter, which has python3-websockets (the first python3 on PATH may not).
constexpr const char* kPython = "/usr/bin/python3";

// Port 0 lets the kernel pick an unused port, which is read back from the bound acceptor. The
// acceptor closes on return, so the server process can bind the same number.
std::uint16_t free_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement, before the server is
  // started to read the file.
  std::ofstream(path, std::ios::binary) << text;
}

// Sizes around each frame-length encoding and past the 131,072-byte write buffer, odd sizes
// among them; the empty one last ends the server's loop.
std::vector<std::string> binary_messages() {
  std::vector<std::string> messages;
  // 125 is the largest length held in the header's first length field; 126 and 65,535 take the
  // 16-bit form, 65,536 the 64-bit one.
  for (const std::size_t size : {1u, 125u, 126u, 65'535u, 65'536u, 131'073u, 300'007u, 0u}) {
    std::string message(size, '\0');
    // The cast keeps the low byte: for size 126 the first bytes are 126 and 1 (257 mod 256). As
    // 131 is odd, the pattern repeats only every 256 bytes, so shifted data changes the digest.
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<char>(i * 131 + size);
    messages.push_back(std::move(message));
  }
  return messages;
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  std::string hex;
  for (const unsigned char byte : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// With Asio's TLS stream, or with the client's own on a context of one thread.
void talk_to_an_independent_server(bool single_threaded) {
  auto pki = test::make_test_pki();
  ASSERT_TRUE(pki) << pki.error();
  // The process id keeps concurrent test runs apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("ws-interop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  write_file(dir / "cert.pem", pki->server_cert_pem);
  write_file(dir / "key.pem", pki->server_key_pem);
  const std::uint16_t port = free_port();

  test::ProcessResult server;
  // Running the server blocks until it exits, so it gets its own thread. `server` is written there
  // and must not be read before the join.
  std::thread peer([&] {
    server = test::run_process(
        kPython, {kPython, test::source_dir() + "/src/net/websocket/interop_server.py",
                  std::to_string(port), (dir / "cert.pem").string(), (dir / "key.pem").string()});
  });

  asio::io_context context;
  auto outcome = async::testing::start(context, [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    ClientInjections injections;
    injections.ca_pem = pki->ca_cert_pem;
    Client client(executor, injections);
    ConnectOptions options;
    options.headers.push_back({"authorization", "Bearer interop"});
    options.single_threaded = single_threaded;
    const std::string url = "wss://localhost:" + std::to_string(port) + "/v2/view?screen=1";
    std::expected<Connection, Error> connection = std::unexpected(Error{});
    // The server needs a moment to listen.
    for (int attempt = 0; attempt < 100; ++attempt) {
      connection = co_await client.connect(url, options);
      // Only transport errors are retried; another kind ends the loop at once. The pauses add up
      // to at most ten seconds.
      if (connection || connection.error().kind != ErrorKind::kTransport) break;
      asio::steady_timer pause(executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    // The ASSERT macros expand to a plain `return`, which a coroutine cannot contain, hence the
    // recorded failure and the `co_return`.
    if (!connection) ADD_FAILURE() << connection.error().message;
    if (!connection) co_return;
    auto first = co_await connection->read();
    auto second = co_await connection->read();
    auto third = co_await connection->read();  // answers the ping on the way
    EXPECT_TRUE(first && first->kind == MessageKind::kText && first->data == "frag-mented");
    // The explicit length 3 matters: the literal starts with a NUL and would otherwise give an
    // empty string.
    EXPECT_TRUE(second && second->kind == MessageKind::kBinary &&
                second->data == std::string("\x00\x01\x02", 3));
    EXPECT_TRUE(third && third->data == "pong seen");
    const std::string hello = "hello from the client";
    auto written = co_await connection->write_text(hello, 5s);
    EXPECT_TRUE(written);
    for (const std::string& message : binary_messages()) {
      auto sent = co_await connection->write_binary(message);
      EXPECT_TRUE(sent) << sent.error().message;
    }
    const std::string reason = "done";
    auto closed = co_await connection->close(1000, reason, 5s);
    EXPECT_TRUE(closed) << closed.error().message;
  });
  // The conversation must finish before the join, and the join must precede removing the folder
  // the server reads its key from.
  context.run();
  peer.join();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(outcome->succeeded()) << outcome->what();
  ASSERT_EQ(server.exit_code, 0) << server.err;
  // With exceptions off, malformed output gives a discarded value, which the object check rejects
  // while printing the raw text.
  const auto log = nlohmann::json::parse(server.out, nullptr, false);
  ASSERT_TRUE(log.is_object()) << server.out;
  EXPECT_FALSE(log.contains("error")) << log.dump();
  // An absent key yields the default, so it shows up as a mismatch.
  EXPECT_EQ(log.value("path", ""), "/v2/view?screen=1");
  EXPECT_EQ(log.value("authorization", ""), "Bearer interop");
  EXPECT_EQ(log.value("pong", false), true);
  EXPECT_EQ(log.value("received", ""), "hello from the client");
  // Every length encoding, a frame larger than the client's write buffer, and the mask's phase
  // carried from one write of it to the next.
  nlohmann::json expected = nlohmann::json::array();
  for (const std::string& message : binary_messages()) {
    // Each entry is a [size, digest] array; order counts in the comparison.
    expected.push_back({message.size(), sha256_hex(message)});
  }
  EXPECT_EQ(log.value("binary", nlohmann::json()), expected);
  EXPECT_EQ(log.value("close_code", 0), 1000);
  EXPECT_EQ(log.value("close_reason", ""), "done");
}

TEST(WebSocketInterop, TalksToAnIndependentServerOverTls) { talk_to_an_independent_server(false); }

TEST(WebSocketInterop, TalksToAnIndependentServerOverItsOwnTlsOnOneThread) {
  talk_to_an_independent_server(true);
}

}  // namespace
}  // namespace tessary::net::websocket
