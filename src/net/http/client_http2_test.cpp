/*
 * Checks against a real nghttpd server over TLS that the request profile negotiates HTTP/2 and
 * that the stream profile does not. One coroutine fetches a small file through the client it is
 * given and reduces the outcome to an optional version, which both halves of the test compare.
 */
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "net/http/client.hpp"
#include "net/http/client_harness.hpp"
#include "support/fake_service/nghttpd.hpp"
#include "support/fake_service/test_pki.hpp"

namespace tessary::net::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpVersionNegotiation, RequestProfileSpeaksHttp2AndStreamProfileStaysOnHttp11) {
  const auto program = test::find_program("nghttpd");
  if (!program) GTEST_SKIP() << "nghttpd is not installed (Debian package nghttp2-server)";
  const auto pki = test::make_test_pki();
  ASSERT_TRUE(pki.has_value()) << pki.error();
  test::Nghttpd server(*program, *pki, {{"hello.txt", "hello over h2"}});
  ASSERT_TRUE(server.running());
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/hello.txt";

  ClientHarness harness;
  Client& request_client = harness.client(request_client_profile(), {.ca_pem = pki->ca_cert_pem});
  auto fetch = [&](Client& client) -> boost::asio::awaitable<std::optional<HttpVersion>> {
    Request request;
    request.url = url;
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::nullopt;
    auto body = co_await response->read_all(1 << 20);
    // Here kUnknown marks a wrong or unreadable body, which keeps it apart from nullopt, the
    // result when no response came at all.
    if (!body || *body != "hello over h2") co_return HttpVersion::kUnknown;
    co_return response->version();
  };
  EXPECT_EQ(harness.run(fetch(request_client)), HttpVersion::kHttp2);

  // nghttpd closes connections that do not offer h2, so the stream profile gets no HTTP/2
  // answer: either an error or (were the server lenient) HTTP/1.1.
  Client& stream_client = harness.client(stream_client_profile(), {.ca_pem = pki->ca_cert_pem});
  const auto stream_version = harness.run(fetch(stream_client));
  EXPECT_NE(stream_version, HttpVersion::kHttp2);
  // A refused connection gives nullopt and passes both checks; an answer with a damaged body gives
  // kUnknown and fails here.
  EXPECT_NE(stream_version, HttpVersion::kUnknown);
}

}  // namespace
}  // namespace tessary::net::http
