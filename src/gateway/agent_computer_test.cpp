#include "gateway/agent_computer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/deployment.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_test_support.hpp"

namespace tessary::gateway {
namespace {

using shell::testing::err;
using shell::testing::ok;
using testing::GatewayApp;

const std::string kWord(kWordDocumentType);

const shell::AclEntry kAcl[] = {
    {"computer_file_bytes", testing::kMainGrant},
    {"computer_put_file", testing::kMainGrant},
    {"computer_set_wallpaper", testing::kMainGrant},
    {"computer_upload_file", testing::kMainGrant},
    {"computer_wallpaper_bytes", testing::kMainGrant},
    {"gateway_init", testing::kMainGrant},
    {"gateway_set_auth", testing::kMainGrant},
};

std::string gateway_err(const GatewayError& error) { return gateway_error_serialize(error); }

shell::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class AgentComputerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = testing::start_service();
    ASSERT_NE(service_, nullptr);
    ClientInjection injection{testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    gateway_ = std::make_unique<GatewayApp>(std::move(injection), kAcl);
  }
  void sign_in() {
    ASSERT_EQ(gateway_->init(service_->port()), ok("null"));
    ASSERT_EQ(gateway_->call("gateway_set_auth", R"({"token":"tok-1"})"), ok("null"));
  }
  void route(std::string method, std::string path, test::Reply reply) {
    service_->add_route(test::RouteMatch::exact(std::move(method), std::move(path)),
                        std::move(reply));
  }
  shell::InvokeResponse upload(std::string command, shell::Bytes body, std::string meta) {
    shell::headless::InvokeOptions options;
    options.headers.push_back({"x-tessary-upload", std::move(meta)});
    return shell::testing::await(gateway_->page("main")->invoke(
        std::move(command), shell::Payload::bytes(std::move(body)), std::move(options)));
  }
  std::vector<test::RequestRecord> requests() const { return service_->requests(); }

  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<GatewayApp> gateway_;
};

TEST_F(AgentComputerTest, WallpaperIsPutWithItsTypeAndFetchedBackAsBytes) {
  sign_in();
  route("PUT", "/v2/agents/a%2Fb%20c/computer/wallpaper",
        test::Reply::text(200, "not json at all"));
  const std::string image("\x00\xFFpng\x00", 6);
  route("GET", "/v2/agents/a%2Fb%20c/computer/wallpaper",
        test::Reply::text(200, image, "image/png"));

  EXPECT_EQ(upload("computer_set_wallpaper", bytes_of(image),
                   R"({"agentId":"a/b c","contentType":"image/png"})"),
            ok("null"));
  const auto fetched = gateway_->call("computer_wallpaper_bytes", R"({"agentId":"a/b c"})");
  ASSERT_EQ(fetched.kind, shell::InvokeResponse::Kind::kOkBytes) << fetched.json_text;
  EXPECT_EQ(fetched.bytes, bytes_of(image));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].header("content-type"), "image/png");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].body, image);
  for (const auto& record : sent) {
    EXPECT_EQ(record.header_count("x-tessary-ui-age"), 0u) << record.target;
  }
}

TEST_F(AgentComputerTest, FilesCarryTheirEncodedPathAndTheWordType) {
  sign_in();
  route("PUT", "/v2/agents/ag-1/computer/files/upload",
        test::Reply::text(200, R"( {"b":1, "a":[2]} )", "application/json"));
  route("PUT", "/v2/agents/ag-1/computer/files/content",
        test::Reply::text(200, R"({"sha256":"new"})", "application/json"));
  route("GET", "/v2/agents//computer/files/content", test::Reply::text(200, "plain bytes"));

  EXPECT_EQ(upload("computer_upload_file", bytes_of("hello"),
                   R"({"agentId":"ag-1","path":"x y/z%C3%A9"})"),
            ok(R"( {"b":1, "a":[2]} )"));
  EXPECT_EQ(upload("computer_put_file", bytes_of("docx"),
                   R"({"agentId":"ag-1","path":"d.docx","baseSha256":"ab+/="})"),
            ok(R"({"sha256":"new"})"));
  const auto fetched = gateway_->call("computer_file_bytes", R"({"agentId":"","path":""})");
  EXPECT_EQ(fetched.bytes, bytes_of("plain bytes"));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/v2/agents/ag-1/computer/files/upload?path=x%20y%2Fz%C3%A9");
  EXPECT_EQ(sent[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(sent[0].body, "hello");
  EXPECT_EQ(sent[1].target,
            "/v2/agents/ag-1/computer/files/content?path=d.docx&baseSha256=ab%2B%2F%3D");
  EXPECT_EQ(sent[1].header("content-type"), kWord);
  EXPECT_EQ(sent[2].target, "/v2/agents//computer/files/content?path=");
  EXPECT_EQ(sent[2].header("authorization"), "Bearer tok-1");
}

TEST_F(AgentComputerTest, StatusesOutsideSuccessAreHttpWithTheBody) {
  sign_in();
  route("PUT", "/v2/agents/a/computer/files/content", test::Reply::text(409, "stale base"));
  route("GET", "/v2/agents/a/computer/files/content", test::Reply::text(404, "no such file"));
  route("PUT", "/v2/agents/a/computer/files/upload", test::Reply::text(204, ""));
  route("PUT", "/v2/agents/a/computer/wallpaper", test::Reply::text(204, ""));

  EXPECT_EQ(upload("computer_put_file", {}, R"({"agentId":"a","path":"p","baseSha256":"s"})"),
            err(gateway_err(GatewayError::http(409, "stale base"))));
  EXPECT_EQ(gateway_->call("computer_file_bytes", R"({"agentId":"a","path":"p"})"),
            err(gateway_err(GatewayError::http(404, "no such file"))));
  const std::string upload_url = testing::origin(config::kApiHost, service_->port()) +
                                 "/v2/agents/a/computer/files/upload?path=p";
  EXPECT_EQ(upload("computer_upload_file", {}, R"({"agentId":"a","path":"p"})"),
            err(gateway_err(GatewayError::network("error decoding response body for url (" +
                                                  upload_url + ")"))));
  EXPECT_EQ(upload("computer_set_wallpaper", {}, R"({"agentId":"a","contentType":"image/webp"})"),
            ok("null"));
}

TEST_F(AgentComputerTest, LocalFailuresSendNothing) {
  const std::string not_initialized = gateway_err(GatewayError::not_initialized());
  // Before gateway_init, then initialised but signed out.
  EXPECT_EQ(upload("computer_upload_file", {}, R"({"agentId":"a","path":"p"})"),
            err(not_initialized));
  ASSERT_EQ(gateway_->init(service_->port()), ok("null"));
  EXPECT_EQ(upload("computer_set_wallpaper", {}, R"({"agentId":"a","contentType":"image/png"})"),
            err(not_initialized));
  EXPECT_EQ(gateway_->call("computer_wallpaper_bytes", R"({"agentId":"a"})"), err(not_initialized));
  ASSERT_EQ(gateway_->call("gateway_set_auth", R"({"token":"tok-1"})"), ok("null"));

  for (const std::string type : {"image/gif", "image/jpg", "IMAGE/PNG", "image/png; q=1"}) {
    EXPECT_EQ(
        upload("computer_set_wallpaper", {}, R"({"agentId":"a","contentType":")" + type + "\"}"),
        err(gateway_err(GatewayError::invalid_argument(
            "wallpaper must be jpeg, png or webp, not '" + type + "'"))));
  }
  // The body is judged before the metadata, and the metadata before the type.
  const auto bad_body = shell::testing::await(
      gateway_->page("main")->invoke("computer_set_wallpaper", shell::Payload::json("{}"), {}));
  EXPECT_EQ(bad_body.kind, shell::InvokeResponse::Kind::kErr);
  EXPECT_NE(bad_body.json_text.find("upload body"), std::string::npos) << bad_body.json_text;
  const auto missing = upload("computer_put_file", {}, R"({"agentId":"a","path":"p"})");
  EXPECT_NE(missing.json_text.find("missing field `baseSha256`"), std::string::npos)
      << missing.json_text;
  const auto wrong_shape = upload("computer_put_file", {}, R"(["a","p"])");
  EXPECT_NE(wrong_shape.json_text.find("struct FileSaveMeta with 3 elements"), std::string::npos)
      << wrong_shape.json_text;
  EXPECT_EQ(gateway_->call("computer_file_bytes", R"({"agentId":"a"})").kind,
            shell::InvokeResponse::Kind::kErr);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace tessary::gateway
