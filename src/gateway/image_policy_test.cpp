/*
 * Tests the image host rule and the redirect policy as plain functions, then through a real image
 * client that talks to a TLS fake service. The fixture starts the service and gives it a chain of
 * redirects between the blob hosts, plus one that leads away from them. Each fetch builds a new
 * client and turns the outcome into a short string, so a test compares statuses and errors in the
 * same way.
 */
#include "gateway/image_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/deployment.hpp"
#include "gateway/gateway_clients.hpp"
#include "gateway/gateway_test_support.hpp"

namespace tessary::gateway {
namespace {

// Text that does not parse counts as refused, like a host that is not on the list.
bool allowed(std::string_view text) {
  const auto url = net::Url::parse(text);
  return url && image_host_allowed(*url);
}

TEST(ImageHostAllowed, OnlyHttpsOnTheTwoBlobHosts) {
  EXPECT_TRUE(allowed("https://blob.tessary.app/a.png"));
  EXPECT_TRUE(allowed("https://blob.dev.tessary.app:8443/a.png?x=1#f"));
  EXPECT_TRUE(allowed("https://BLOB.Tessary.APP/a.png"));
  EXPECT_TRUE(allowed("HTTPS://user:pw@blob.tessary.app/"));
  EXPECT_FALSE(allowed("http://blob.tessary.app/a.png"));
  EXPECT_FALSE(allowed("https://api.tessary.app/a.png"));
  // The whole host is compared, so an allowed name that is only the beginning of a longer one does
  // not match.
  EXPECT_FALSE(allowed("https://blob.tessary.app.evil.example/a.png"));
  EXPECT_FALSE(allowed("https://127.0.0.1/a.png"));
  EXPECT_FALSE(allowed("https://[::1]/a.png"));
  EXPECT_FALSE(allowed("file:///a.png"));
}

TEST(ImageRedirectPolicy, FollowsThreeAllowedRedirectsAndStopsElsewhere) {
  using Action = net::http::RedirectDecision::Action;
  auto decide = [](std::size_t followed, std::string to) {
    return image_redirect_policy(
               {302, "https://blob.tessary.app/a", std::move(to), followed, false})
        .action;
  };
  EXPECT_EQ(decide(0, "https://blob.dev.tessary.app/b"), Action::kFollow);
  // With two already followed, this is the third redirect, the last one the limit lets through.
  EXPECT_EQ(decide(2, "https://blob.tessary.app/c"), Action::kFollow);
  EXPECT_EQ(decide(0, "https://api.tessary.app/b"), Action::kStop);
  EXPECT_EQ(decide(0, "http://blob.tessary.app/b"), Action::kStop);
  // The target is an allowed host, so only the count can make this one fail.
  const auto fourth = image_redirect_policy(
      {302, "https://blob.tessary.app/c", "https://blob.tessary.app/d", 3, false});
  EXPECT_EQ(fourth.action, Action::kFail);
  EXPECT_EQ(fourth.message, "too many redirects");
}

class ImageClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = testing::start_service();
    // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise use a
    // null service.
    ASSERT_NE(service_, nullptr);
    // /hop/N redirects to /hop/N-1 on the other blob host; /hop/0 is the picture.
    for (int n = 0; n <= 4; ++n) {
      test::Reply reply;
      if (n == 0) {
        reply = test::Reply::text(200, "PNG", "image/png");
      } else {
        reply.status = 302;
        // Even n points at kImageBlobHost and odd n at kDevImageBlobHost. A fetch of /hop/3 thus
        // goes to /hop/2 on the dev host, /hop/1 on kImageBlobHost and /hop/0 on the dev host.
        const auto host = n % 2 == 0 ? config::kImageBlobHost : config::kDevImageBlobHost;
        reply.headers = {{"location", testing::origin(host, service_->port()) + "/hop/" +
                                          std::to_string(n - 1)}};
      }
      service_->add_route(test::RouteMatch::exact("GET", "/hop/" + std::to_string(n)), reply);
    }
    test::Reply away;
    away.status = 302;
    away.headers = {{"location", testing::origin(config::kApiHost, service_->port()) + "/x"}};
    service_->add_route(test::RouteMatch::exact("GET", "/away"), away);
  }

  // The status of the final reply, or the error's display text and first cause.
  std::string fetch(std::string_view path) {
    // The injected connection entries are keyed by host and port, so the URL below has to carry
    // the service's own port to reach it.
    auto client = image_client_build(
        runtime_.executor(), testing::injections_for(service_->ca_pem(), {service_->port()}));
    EXPECT_TRUE(client.has_value());
    net::http::Request request;
    request.url = testing::origin(config::kImageBlobHost, service_->port()) + std::string(path);
    auto sent = runtime_.block_on((*client)->send(std::move(request)));
    if (!sent) {
      return sent.error().message + " / " +
             (sent.error().causes.empty() ? "" : sent.error().causes.front());
    }
    return std::to_string(sent->status());
  }

  async::Runtime runtime_{2, 1};
  std::unique_ptr<test::FakeService> service_;
};

TEST_F(ImageClientTest, AtMostThreeRedirectsAreFollowed) {
  EXPECT_EQ(fetch("/hop/3"), "200");
  const std::string from = testing::origin(config::kImageBlobHost, service_->port()) + "/hop/1";
  // The requests are /hop/4, /hop/3, /hop/2 and /hop/1, and the redirect from /hop/1 would be the
  // fourth. The error names the URL that sent it, which is on kImageBlobHost because the even
  // /hop/2 led there.
  EXPECT_EQ(fetch("/hop/4"),
            "error following redirect for url (" + from + ") / too many redirects");
}

TEST_F(ImageClientTest, ARedirectOffTheBlobHostsIsTheAnswer) {
  EXPECT_EQ(fetch("/away"), "302");
  // The 302 alone does not show that the client stayed away from the target; the service's request
  // log does.
  for (const auto& request : service_->requests()) EXPECT_NE(request.path(), "/x");
}

// A target that is no http(s) URL at all is refused by the host check like any other host.
TEST_F(ImageClientTest, ARedirectToAnUnfollowableLocationIsTheAnswer) {
  // Two ways to a stop are covered: a target that does not parse, such as the unclosed bracket,
  // and targets whose scheme is not https.
  const std::vector<std::string> locations = {"javascript:alert(1)", "data:image/png,x",
                                              "http://[bad", "file:///etc/passwd"};
  for (std::size_t i = 0; i < locations.size(); ++i) {
    test::Reply reply;
    reply.status = 301;
    reply.headers = {{"location", locations[i]}};
    service_->add_route(test::RouteMatch::exact("GET", "/odd/" + std::to_string(i)), reply);
  }
  for (std::size_t i = 0; i < locations.size(); ++i) {
    EXPECT_EQ(fetch("/odd/" + std::to_string(i)), "301") << locations[i];
  }
  // One request for each location means that no redirect caused a further request to the service.
  EXPECT_EQ(service_->requests().size(), locations.size());
}

TEST_F(ImageClientTest, SendsTheUserAgentAndNoOtherDefaultHeader) {
  ASSERT_EQ(fetch("/hop/0"), "200");
  const auto seen = service_->requests();
  ASSERT_EQ(seen.size(), 1u);
  // fetch sets no headers of its own, so what the service sees here comes from the client's
  // defaults.
  EXPECT_EQ(seen[0].header("user-agent"), std::string(kUserAgent));
  EXPECT_EQ(seen[0].header_count("x-tessary-client-caps"), 0u);
  EXPECT_EQ(seen[0].header_count("x-tessary-device"), 0u);
  EXPECT_EQ(seen[0].header_count("x-tessary-ui-age"), 0u);
}

}  // namespace
}  // namespace tessary::gateway
