/*
 * Runs the fetch_image command through a GatewayApp wired to a local fake service and checks the
 * JSON that comes back. The fixture starts the service first, because the app's client injection
 * is built from the service's certificate and port. Replies are registered by path, URLs name a
 * blob host with the service's port, and results are compared with ok() of a data URL or err() of
 * a serialized GatewayError. The requests the service recorded show what was sent, or that nothing
 * was.
 */
#include "gateway/image_proxy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text/base64.hpp"
#include "config/deployment.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_test_support.hpp"

namespace tessary::gateway {
namespace {

using shell::testing::err;
using shell::testing::ok;
using testing::GatewayApp;

const shell::AclEntry kAcl[] = {
    {"fetch_image", testing::kMainGrant},
    {"gateway_init", testing::kMainGrant},
    {"gateway_set_auth", testing::kMainGrant},
};

// Yields the whole serialized error, so a test that compares with it pins the error kind as well
// as the wording.
std::string invalid(const std::string& message) {
  return gateway_error_serialize(GatewayError::invalid_argument(message));
}

// Without a content type the header is left out altogether, and an empty body adds no piece, so a
// caller can ask for chunked framing and push its own pieces afterwards.
test::Reply typed(std::optional<std::string> content_type, std::string body,
                  test::Framing framing = test::Framing::kContentLength) {
  test::Reply reply;
  if (content_type) reply.headers.push_back({"content-type", *content_type});
  if (!body.empty()) reply.body.push_back({std::move(body)});
  reply.framing = framing;
  return reply;
}

class ImageProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = testing::start_service();
    ASSERT_NE(service_, nullptr);
    ClientInjection injection{testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    gateway_ = std::make_unique<GatewayApp>(std::move(injection), kAcl);
  }
  // The port must be the fake service's, since it is the one given to the injection; the host
  // decides whether the proxy accepts the URL.
  std::string blob(std::string_view path, std::string_view host = config::kImageBlobHost) const {
    return testing::origin(host, service_->port()) + std::string(path);
  }
  void route(std::string path, test::Reply reply) {
    service_->add_route(test::RouteMatch::exact("GET", std::move(path)), std::move(reply));
  }
  shell::InvokeResponse fetch(const std::string& url) {
    return gateway_->call("fetch_image", R"({"url":)" + testing::json_quote(url) + "}");
  }
  static shell::InvokeResponse data_url(std::string_view type, std::string_view bytes) {
    return ok(
        testing::json_quote("data:" + std::string(type) + ";base64," + text::base64_encode(bytes)));
  }

  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<GatewayApp> gateway_;
};

// The three refused URLs differ from an accepted one in one way each: the scheme, a host that is
// not a blob host, and a bare address.
TEST_F(ImageProxyTest, OnlyHttpsUrlsOnTheBlobHostsAreFetched) {
  const std::vector<std::string> refused = {
      "http://" + std::string(config::kImageBlobHost) + "/a.png",
      blob("/a.png", config::kApiHost),
      "https://127.0.0.1:" + std::to_string(service_->port()) + "/a.png",
  };
  for (const auto& url : refused) {
    EXPECT_EQ(fetch(url), err(invalid("image host not allowed: " + url)));
  }
  // Only the prefix is compared, as the rest of the message is the parser's own text.
  const auto unparsable = fetch("not a url");
  EXPECT_NE(unparsable.json_text.find("invalid image url: "), std::string::npos)
      << unparsable.json_text;
  // Has to stand before the successful fetch below, which does reach the service; it proves the
  // refusals happen before anything is sent.
  EXPECT_TRUE(service_->requests().empty());

  route("/a.png", typed("image/png", "PNG"));
  // The host is matched without regard to case, and a query neither blocks the fetch nor keeps the
  // route for "/a.png" from answering.
  const std::string upper = testing::origin("BLOB.Tessary.App", service_->port()) + "/a.png?v=2";
  EXPECT_EQ(fetch(upper), data_url("image/png", "PNG"));
}

// The prefix is compared with case, so "IMAGE/png" is refused, while parameters after the type are
// carried into the data URL unchanged. A value with a control character is treated like a missing
// one, which is why both messages show empty quotes.
TEST_F(ImageProxyTest, TheContentTypeMustBeginWithImage) {
  route("/svg", typed("image/svg+xml; charset=utf-8", "<svg/>"));
  route("/caps", typed("IMAGE/png", "x"));
  route("/octets", typed("application/octet-stream", "x"));
  route("/none", typed(std::nullopt, "x"));
  route("/control", typed("image/png\x01", "x"));
  route("/empty", typed("image/gif", ""));

  EXPECT_EQ(fetch(blob("/svg")), data_url("image/svg+xml; charset=utf-8", "<svg/>"));
  // An empty image is no error: the data URL simply ends after the comma.
  EXPECT_EQ(fetch(blob("/empty")), ok(R"("data:image/gif;base64,")"));
  const std::string refusal = "proxied response is not an image (content-type: '";
  EXPECT_EQ(fetch(blob("/caps")), err(invalid(refusal + "IMAGE/png')")));
  EXPECT_EQ(fetch(blob("/octets")), err(invalid(refusal + "application/octet-stream')")));
  EXPECT_EQ(fetch(blob("/none")), err(invalid(refusal + "')")));
  EXPECT_EQ(fetch(blob("/control")), err(invalid(refusal + "')")));
}

// The limit is inclusive: 8388608 bytes pass and 8388609 fail. A declared length lets the message
// name the exact size, while a chunked body can only be reported as exceeding the limit.
TEST_F(ImageProxyTest, TheSizeLimitHoldsForDeclaredAndChunkedBodies) {
  const std::string full(kImageSizeLimit, 'p');
  route("/full", typed("image/png", full));
  route("/over", typed("image/png", full + "p"));
  test::Reply chunked = typed("image/png", "", test::Framing::kChunked);
  // Nine pieces of 1048576 bytes make 9437184; eight would be exactly the limit, so the ninth
  // crosses it.
  for (int i = 0; i < 9; ++i) chunked.body.push_back({std::string(std::size_t{1} << 20, 'c')});
  route("/chunked", chunked);

  EXPECT_EQ(fetch(blob("/full")), data_url("image/png", full));
  EXPECT_EQ(fetch(blob("/over")), err(invalid("image too large: 8388609 bytes")));
  EXPECT_EQ(fetch(blob("/chunked")), err(invalid("image too large: exceeds 8388608 bytes")));
}

TEST_F(ImageProxyTest, FailedRepliesAndRedirects) {
  route("/missing", test::Reply::text(404, "no such blob"));
  // A redirect to a host that is not a blob host is not followed: the 302 itself becomes the http
  // error, with its body "moved".
  test::Reply away;
  away.status = 302;
  away.headers = {{"location", testing::origin(config::kApiHost, service_->port()) + "/x"}};
  away.body.push_back({"moved"});
  route("/away", away);
  test::Reply script = away;
  script.headers = {{"location", "javascript:alert(1)"}};
  route("/script", script);
  // Builds a chain in which /hop/n redirects to /hop/(n-1) and /hop/0 holds the image. Odd n
  // points to the dev blob host and even n to the main one, so /hop/3 passes through both hosts in
  // its three redirects.
  for (int n = 0; n <= 4; ++n) {
    test::Reply reply = typed("image/webp", "W");
    if (n > 0) {
      reply = test::Reply{};
      reply.status = 302;
      const auto host = n % 2 == 0 ? config::kImageBlobHost : config::kDevImageBlobHost;
      reply.headers = {{"location", blob("/hop/" + std::to_string(n - 1), host)}};
    }
    route("/hop/" + std::to_string(n), reply);
  }

  EXPECT_EQ(fetch(blob("/missing")),
            err(gateway_error_serialize(GatewayError::http(404, "no such blob"))));
  EXPECT_EQ(fetch(blob("/away")), err(gateway_error_serialize(GatewayError::http(302, "moved"))));
  EXPECT_EQ(fetch(blob("/script")), err(gateway_error_serialize(GatewayError::http(302, "moved"))));
  EXPECT_EQ(fetch(blob("/hop/3")), data_url("image/webp", "W"));
  // Four redirects are one too many, and the failure is a network error instead of the http error
  // that a refused target gives.
  const auto fourth = fetch(blob("/hop/4"));
  EXPECT_NE(fourth.json_text.find(R"("kind":"network")"), std::string::npos) << fourth.json_text;
  EXPECT_NE(fourth.json_text.find("error following redirect for url ("), std::string::npos)
      << fourth.json_text;
}

// Signs in first, so that a token and a device id exist that could leak into the image request.
TEST_F(ImageProxyTest, SendsNoCredentials) {
  ASSERT_EQ(gateway_->init(service_->port(), "dev-1"), ok("null"));
  ASSERT_EQ(gateway_->call("gateway_set_auth", R"({"token":"tok-1"})"), ok("null"));
  route("/a.png", typed("image/png", "PNG"));
  ASSERT_EQ(fetch(blob("/a.png")), data_url("image/png", "PNG"));
  const auto seen = service_->requests();
  // Guards the index below and shows that signing in sent nothing to the service itself.
  ASSERT_EQ(seen.size(), 1u);
  for (const auto* name : {"authorization", "x-tessary-device", "x-tessary-client-caps",
                           "x-tessary-ui-age", "cookie"}) {
    EXPECT_EQ(seen[0].header_count(name), 0u) << name;
  }
}

}  // namespace
}  // namespace tessary::gateway
