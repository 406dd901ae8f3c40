/*
 * Runs the gateway against a real nghttpd server and checks which HTTP version each of an
 * endpoint's two clients ends up speaking. The gateway is initialised through its own command, and
 * the api endpoint is then copied out of its state. One coroutine fetches the same small file
 * through either client and reports the version of the reply.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "config/deployment.hpp"
#include "gateway/gateway_origins.hpp"
#include "gateway/gateway_test_support.hpp"
#include "support/fake_service/nghttpd.hpp"
#include "support/fake_service/test_pki.hpp"

namespace tessary::gateway {
namespace {

using namespace std::chrono_literals;

TEST(GatewayHttpVersions, TheRequestClientNegotiatesH2AndTheStreamClientStaysOnHttp11) {
  const auto program = test::find_program("nghttpd");
  if (!program) GTEST_SKIP() << "nghttpd is not installed (Debian package nghttp2-server)";
  const auto names = testing::service_host_names();
  const auto pki = test::make_test_pki(names);
  ASSERT_TRUE(pki.has_value()) << pki.error();
  test::Nghttpd server(*program, *pki, {{"hello.json", R"({"over":"h2"})"}});
  ASSERT_TRUE(server.running());

  testing::GatewayApp gateway({testing::injections_for(pki->ca_cert_pem, {server.port()}), {}});
  ASSERT_EQ(gateway.init(server.port()), shell::testing::ok("null"));
  GatewayEndpoint api;
  {
    // The result of try_read lives only in this block, so the endpoints are no longer held when
    // the requests run; the copy in api is what they use.
    auto endpoints = gateway.state().endpoints->try_read();
    ASSERT_TRUE(endpoints.has_value() && (*endpoints)->has_value());
    api = (**endpoints)->api;
  }
  auto fetch = [&](net::http::Client& client)
      -> boost::asio::awaitable<std::optional<net::http::HttpVersion>> {
    net::http::Request request;
    request.url = api.base + "/hello.json";
    auto response = co_await client.send(std::move(request));
    // A failed send gives nullopt and a wrong body gives kUnknown, so the last check can tell a
    // refused connection from a server that answered with something else.
    if (!response) co_return std::nullopt;
    auto body = co_await response->read_all(1 << 20);
    if (!body || *body != R"({"over":"h2"})") co_return net::http::HttpVersion::kUnknown;
    co_return response->version();
  };
  EXPECT_EQ(gateway.runtime().block_on(fetch(*api.client)), net::http::HttpVersion::kHttp2);
  // nghttpd refuses connections that do not offer h2: the stream client fails (or, were the
  // server lenient, would get HTTP/1.1), and never speaks HTTP/2.
  const auto stream_version = gateway.runtime().block_on(fetch(*api.stream_client));
  EXPECT_NE(stream_version, net::http::HttpVersion::kHttp2);
  EXPECT_NE(stream_version, net::http::HttpVersion::kUnknown);
}

}  // namespace
}  // namespace tessary::gateway
