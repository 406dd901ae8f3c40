/*
 * Tests how the gateway's origins are checked, configured once and then used for requests. The URL
 * table and the capability header are checked by direct calls, while the fixture tests go through
 * the IPC commands against a fake service started anew for each test. Those tests run gateway_init
 * first and then look at the reported bases or at the request the service recorded. As one app
 * accepts only one configuration, a test that needs another device id builds another app.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/ui_last_seen.hpp"
#include "config/deployment.hpp"
#include "gateway/gateway_clients.hpp"
#include "gateway/gateway_test_support.hpp"

namespace tessary::gateway {
namespace {

using shell::testing::err;
using shell::testing::ok;
using testing::GatewayApp;
using testing::json_quote;

// The JSON object the page receives when a command refuses an argument, ready to be wrapped in
// err().
std::string invalid_argument(const std::string& message) {
  return gateway_error_serialize(GatewayError::invalid_argument(message));
}

TEST(GatewayUrlCheck, ChecksParseHostListThenScheme) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://api.tessary.app", ""},
      {"https://auth.dev.tessary.app:8443/base/path?q=1#f", ""},
      {"HTTPS://API.TESSARY.APP/", ""},
      {"https://user:pw@auth.tessary.app", ""},
      {"not a url", "invalid upstream url 'not a url': relative URL without a base"},
      {"https://api.tessary.app:99999",
       "invalid upstream url 'https://api.tessary.app:99999': invalid port number"},
      {"file:///etc/hosts", "upstream url has no host: file:///etc/hosts"},
      // The host is checked first, whatever the scheme.
      {"http://evil.example/x", "upstream host not allowed: evil.example"},
      {"https://API.tessary.app.evil.example",
       "upstream host not allowed: api.tessary.app.evil.example"},
      {"https://127.0.0.1", "upstream host not allowed: 127.0.0.1"},
      {"http://api.tessary.app", "upstream url must use https: http://api.tessary.app"},
      {"wss://api.tessary.app", "upstream url must use https: wss://api.tessary.app"},
      // Accepted by the checks above, but the HTTP client would go elsewhere or send otherwise.
      {"https://api.tessary.app\\@evil.example/",
       "invalid upstream url 'https://api.tessary.app\\@evil.example/': the HTTP client would "
       "read it differently (a backslash)"},
      {"https://evil.example@x@api.tessary.app/",
       "invalid upstream url 'https://evil.example@x@api.tessary.app/': the HTTP client would "
       "read it differently (more than one '@' before the host)"},
      {"https:api.tessary.app",
       "invalid upstream url 'https:api.tessary.app': the HTTP client would read it differently "
       "(the scheme is not followed by exactly two slashes)"},
      {"https://%61pi.tessary.app",
       "invalid upstream url 'https://%61pi.tessary.app': the HTTP client would read it "
       "differently (the host is not written as \"api.tessary.app\")"},
      {"https://api.tessary.app/a\tb",
       "invalid upstream url 'https://api.tessary.app/a\tb': the HTTP client would read it "
       "differently (a control character, space or non-ASCII byte)"},
  };
  for (const auto& c : cases) {
    const auto checked = gateway_url_check(c.url);
    if (c.error.empty()) {
      // The display text is evaluated only when the expectation fails, so checked.error() is not
      // touched on an accepted URL.
      EXPECT_TRUE(checked.has_value()) << c.url << ": " << gateway_error_display(checked.error());
    } else {
      ASSERT_FALSE(checked.has_value()) << c.url;
      EXPECT_EQ(checked.error(), GatewayError::invalid_argument(c.error)) << c.url;
    }
  }
}

TEST(ClientCaps, AllEighteenInOrderWithoutSpaces) {
  // One comparison of the whole value fixes spelling, order and the bare comma between names, so
  // adding a capability means extending this string and the count in the test's name.
  EXPECT_EQ(client_caps_header_value(),
            "relay-files,dm-reply-by-conversation,memory-proposals,no-remote-images,"
            "no-remote-loads,report-v1,report-v2,report-v2-chunked,report-v2-run-total,"
            "report-v2-rows,confirm-stream,confirm-park,intake-async-route,typed-composer-intake,"
            "ui-catalog,memory-markers,ui-open-agent-chat,ui-catalog-spaces");
}

class GatewayInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = testing::start_service();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use service_
    // without checking it for null.
    ASSERT_NE(service_, nullptr);
    service_->add_route(test::RouteMatch::exact("GET", "/ping"),
                        test::Reply::text(200, "{}", "application/json"));
  }

  // The clients get the service's CA certificate and port, because the origins keep the real host
  // names and only the port leads to the fake service.
  GatewayApp make_app() {
    return GatewayApp({testing::injections_for(service_->ca_pem(), {service_->port()}), {}});
  }
  std::string api() const { return testing::origin(config::kApiHost, service_->port()); }
  std::string auth() const { return testing::origin(config::kAuthHost, service_->port()); }
  // Both URLs are quoted as JSON strings, so a test may pass one with characters that need
  // escaping. The device id is left out, which the command accepts.
  std::string init_args(const std::string& auth_url, const std::string& api_url) const {
    return R"({"authUrl":)" + json_quote(auth_url) + R"(,"apiUrl":)" + json_quote(api_url) + "}";
  }
  // The headers of the last request the service saw.
  test::RequestRecord last_request() const {
    const auto requests = service_->requests();
    // An ASSERT needs a function returning void, so this records the failure and the next line
    // falls back to an empty record instead of calling back() on an empty vector.
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? test::RequestRecord{} : requests.back();
  }

  std::unique_ptr<test::FakeService> service_;
};

TEST_F(GatewayInitTest, TrailingSlashesAreTrimmedAndTheSameOriginsAgainChangeNothing) {
  GatewayApp gateway = make_app();
  EXPECT_EQ(gateway.call("gateway_get_base_urls"), ok("null"));
  // One slash and three slashes are both trimmed, so the bases reported afterwards equal auth()
  // and api().
  EXPECT_EQ(gateway.call("gateway_init", init_args(auth() + "/", api() + "///")), ok("null"));
  const std::string bases =
      R"({"auth":)" + json_quote(auth()) + R"(,"api":)" + json_quote(api()) + "}";
  EXPECT_EQ(gateway.call("gateway_get_base_urls"), ok(bases));
  // The stored bases are the trimmed ones, so the plain URLs count as the same configuration and
  // the answer is success again.
  EXPECT_EQ(gateway.call("gateway_init", init_args(auth(), api())), ok("null"));
  EXPECT_EQ(gateway.call("gateway_get_base_urls"), ok(bases));
}

// Only the api origin differs in the second call, and that is enough to refuse it. The development
// host passes the URL check, so the refusal comes from the comparison with the stored bases.
TEST_F(GatewayInitTest, ADifferentSecondConfigurationIsRefusedAndNothingMoves) {
  GatewayApp gateway = make_app();
  ASSERT_EQ(gateway.call("gateway_init", init_args(auth(), api())), ok("null"));
  // The whole answer is kept so that the last line can show that neither base changed after two
  // refused calls.
  const auto bases = gateway.call("gateway_get_base_urls");
  const std::string other_api = testing::origin(config::kDevApiHost, service_->port());
  EXPECT_EQ(gateway.call("gateway_init", init_args(auth(), other_api)),
            err(invalid_argument("gateway origin already configured; refusing to repoint")));
  // Checks still run once configured, and report their own message.
  EXPECT_EQ(gateway.call("gateway_init", init_args(auth(), "https://")),
            err(invalid_argument("invalid upstream url 'https://': empty host")));
  EXPECT_EQ(gateway.call("gateway_get_base_urls"), bases);
}

TEST_F(GatewayInitTest, FailedChecksLeaveTheGatewayUnconfigured) {
  GatewayApp gateway = make_app();
  // The auth URL is checked first; a foreign host over http reports the host.
  EXPECT_EQ(gateway.call("gateway_init", init_args("http://evil.example", "http://x")),
            err(invalid_argument("upstream host not allowed: evil.example")));
  // The auth URL is good here and only the api URL fails. The bases must still be null afterwards,
  // since a half-configured gateway is not allowed.
  EXPECT_EQ(gateway.call("gateway_init", init_args(auth(), "http://api.tessary.app")),
            err(invalid_argument("upstream url must use https: http://api.tessary.app")));
  EXPECT_EQ(gateway.call("gateway_get_base_urls"), ok("null"));
  // A missing key is answered before the command body runs, so the error is a plain JSON string
  // and not an object with a "kind".
  EXPECT_EQ(gateway.call("gateway_init", R"({"authUrl":"https://auth.tessary.app"})"),
            err(R"("command gateway_init missing required key apiUrl")"));
}

TEST_F(GatewayInitTest, UpperCaseSchemeAndHostPassAndTheBaseKeepsItsLetters) {
  GatewayApp gateway = make_app();
  const std::string port = std::to_string(service_->port());
  const std::string shouting = "HTTPS://API.TESSARY.APP:" + port + "/Base/";
  ASSERT_EQ(gateway.call("gateway_init", init_args(auth(), shouting)), ok("null"));
  EXPECT_EQ(gateway.call("gateway_get_base_urls"),
            ok(R"({"auth":)" + json_quote(auth()) + R"(,"api":"HTTPS://API.TESSARY.APP:)" + port +
               R"(/Base"})"));
  // The path belongs to the base, and the request reaches it.
  service_->add_route(test::RouteMatch::exact("GET", "/Base/ping"),
                      test::Reply::text(200, "[1]", "application/json"));
  EXPECT_EQ(gateway.call("gateway_request", R"({"host":"api","method":"GET","path":"ping"})"),
            ok("[1]"));
  EXPECT_EQ(last_request().target, "/Base/ping");
}

// An empty id is a valid header value and is sent as an empty header, which differs from sending
// none. An id with a line feed cannot be a header value, so it is dropped while gateway_init still
// succeeds.
TEST_F(GatewayInitTest, DeviceIdIsSentVerbatimOrLeftOutWhenItIsNoHeaderValue) {
  struct Case {
    std::optional<std::string> device_id;
    std::optional<std::string> header;
  } cases[] = {
      {"device-1 with\ttab", "device-1 with\ttab"},
      {"", ""},
      {"line\nfeed", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs its own app, because a second gateway_init with the same origins would keep
    // the first device id.
    GatewayApp gateway = make_app();
    ASSERT_EQ(gateway.init(service_->port(), c.device_id), ok("null"));
    ASSERT_EQ(gateway.call("gateway_request", R"({"host":"auth","method":"GET","path":"/ping"})"),
              ok("{}"));
    const auto request = last_request();
    EXPECT_EQ(request.header("x-tessary-device"), c.header) << c.device_id.value_or("(none)");
    // The count confirms that the header appears once at the most, which the lookup by name alone
    // does not show.
    EXPECT_EQ(request.header_count("x-tessary-device"), c.header ? 1u : 0u);
  }
}

// The second call names the same origins, so it returns success before any client is built, and
// the clients made with "first" stay in use.
TEST_F(GatewayInitTest, ALaterDeviceIdIsIgnored) {
  GatewayApp gateway = make_app();
  ASSERT_EQ(gateway.init(service_->port(), "first"), ok("null"));
  ASSERT_EQ(gateway.init(service_->port(), "second"), ok("null"));
  ASSERT_EQ(gateway.call("gateway_request", R"({"host":"api","method":"GET","path":"/ping"})"),
            ok("{}"));
  EXPECT_EQ(last_request().header("x-tessary-device"), "first");
}

}  // namespace
}  // namespace tessary::gateway
