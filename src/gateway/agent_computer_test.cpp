/*
 * Runs the agent computer commands against a local fake HTTPS service and checks what goes over
 * the wire as well as what the page gets back. Each test starts a fresh service and a gateway app
 * wired to its port and certificate, signs in where it needs a token, registers the routes it
 * expects, invokes commands as the main page, then reads the recorded requests in order. Uploads
 * carry raw bytes as the payload with their JSON metadata in a header, while fetches take plain
 * JSON arguments. Recorded requests add up over a test, so loops index from the count taken before
 * each round.
 */
#include "gateway/agent_computer.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

// Holds a grant for each command the tests invoke, setup commands included. A test that calls
// another command needs its row here too.
const shell::AclEntry kAcl[] = {
    {"computer_file_bytes", testing::kMainGrant},
    {"computer_put_file", testing::kMainGrant},
    {"computer_set_wallpaper", testing::kMainGrant},
    {"computer_upload_file", testing::kMainGrant},
    {"computer_wallpaper_bytes", testing::kMainGrant},
    {"gateway_init", testing::kMainGrant},
    {"gateway_set_auth", testing::kMainGrant},
};

// Goes through the same serializer the commands use for their failures, so an expected error is
// compared as the exact text the page receives.
std::string gateway_err(const GatewayError& error) { return gateway_error_serialize(error); }

// Copies by length, not up to a terminator, so zero bytes inside the text survive.
shell::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class AgentComputerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service has to be up first: its certificate and its port are both needed to build the
    // injection the gateway is created with.
    service_ = testing::start_service();
    ASSERT_NE(service_, nullptr);
    ClientInjection injection{testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    gateway_ = std::make_unique<GatewayApp>(std::move(injection), kAcl);
  }
  // Order matters: the origins are configured first and the token second, and API commands answer
  // not_initialized until both are in place. Neither step sends a request, so the tests count only
  // their own traffic.
  void sign_in() {
    ASSERT_EQ(gateway_->init(service_->port()), ok("null"));
    ASSERT_EQ(gateway_->call("gateway_set_auth", R"({"token":"tok-1"})"), ok("null"));
  }
  // The path is matched in its encoded form and without the query: a route for ".../files/upload"
  // also answers ".../files/upload?path=p".
  void route(std::string method, std::string path, test::Reply reply) {
    service_->add_route(test::RouteMatch::exact(std::move(method), std::move(path)),
                        std::move(reply));
  }
  // The payload is taken up entirely by the file's bytes, so the command's arguments travel as
  // JSON text in the "x-tessary-upload" header.
  shell::InvokeResponse upload(std::string command, shell::Bytes body, std::string meta) {
    shell::headless::InvokeOptions options;
    options.headers.push_back({"x-tessary-upload", std::move(meta)});
    return shell::testing::await(gateway_->page("main")->invoke(
        std::move(command), shell::Payload::bytes(std::move(body)), std::move(options)));
  }
  std::vector<test::RequestRecord> requests() const { return service_->requests(); }

  // Declared before the gateway so that it is destroyed after it: the gateway shuts down while the
  // service it may still be connected to exists.
  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<GatewayApp> gateway_;
};

// Covers both directions with one image. The PUT must succeed on its status alone, so its route
// answers 200 with text that is not JSON, and the GET must return the bytes untouched.
TEST_F(AgentComputerTest, WallpaperIsPutWithItsTypeAndFetchedBackAsBytes) {
  sign_in();
  // The slash and the space in "a/b c" are escaped to "%2F" and "%20", which keeps the id a single
  // path segment.
  route("PUT", "/v2/agents/a%2Fb%20c/computer/wallpaper",
        test::Reply::text(200, "not json at all"));
  // The explicit length 6 is needed because the data starts with a zero byte; without it the
  // string would be empty. 0xFF also makes it invalid UTF-8, so any detour through text would show
  // up as changed bytes.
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
  // The uneven spacing is deliberate: the expected answer repeats it exactly, which shows that the
  // reply is passed on as received and not parsed and written again.
  route("PUT", "/v2/agents/ag-1/computer/files/upload",
        test::Reply::text(200, R"( {"b":1, "a":[2]} )", "application/json"));
  route("PUT", "/v2/agents/ag-1/computer/files/content",
        test::Reply::text(200, R"({"sha256":"new"})", "application/json"));
  route("GET", "/v2/agents//computer/files/content", test::Reply::text(200, "plain bytes"));

  // The metadata holds "é" already escaped as "%C3%A9". The target shows the same "%C3%A9" and not
  // "%25C3%25A9", so the metadata is unescaped once before the path is encoded for the query.
  EXPECT_EQ(upload("computer_upload_file", bytes_of("hello"),
                   R"({"agentId":"ag-1","path":"x y/z%C3%A9"})"),
            ok(R"( {"b":1, "a":[2]} )"));
  EXPECT_EQ(upload("computer_put_file", bytes_of("docx"),
                   R"({"agentId":"ag-1","path":"d.docx","baseSha256":"ab+/="})"),
            ok(R"({"sha256":"new"})"));
  // Empty values are not refused locally: the empty id leaves an empty segment
  // ("agents//computer") and the empty path is still sent as "path=".
  const auto fetched = gateway_->call("computer_file_bytes", R"({"agentId":"","path":""})");
  EXPECT_EQ(fetched.bytes, bytes_of("plain bytes"));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/v2/agents/ag-1/computer/files/upload?path=x%20y%2Fz%C3%A9");
  EXPECT_EQ(sent[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(sent[0].body, "hello");
  // "+", "/" and "=" are all escaped in the hash. A bare "+" could be read as a space by a server
  // that decodes queries as form data.
  EXPECT_EQ(sent[1].target,
            "/v2/agents/ag-1/computer/files/content?path=d.docx&baseSha256=ab%2B%2F%3D");
  EXPECT_EQ(sent[1].header("content-type"), kWord);
  EXPECT_EQ(sent[2].target, "/v2/agents//computer/files/content?path=");
  EXPECT_EQ(sent[2].header("authorization"), "Bearer tok-1");
}

// An id of only dots must not be read as a dot segment on the way, which would send the bearer
// and the bytes to a parent path.
TEST_F(AgentComputerTest, DotSegmentIdsStayOneSegment) {
  sign_in();
  // A single prefix route answers the PUTs and the GET on whatever path they reach, so a collapsed
  // path would still be recorded and fail on its target instead of on a missing route.
  service_->add_route(test::RouteMatch::starts_with("", "/"),
                      test::Reply::text(200, "{}", "application/json"));
  struct Case {
    std::string id;
    std::string segment;
  };
  // The dot is escaped twice. URL parsers treat "%2E" as a dot segment just like ".", whereas
  // "%252E" decodes to the plain text "%2E" and stays a segment of its own.
  const std::vector<Case> cases = {{".", "%252E"}, {"..", "%252E%252E"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::size_t before = requests().size();
    EXPECT_TRUE(upload("computer_set_wallpaper", bytes_of("png"),
                       R"({"agentId":")" + c.id + R"(","contentType":"image/png"})")
                    .ok());
    EXPECT_TRUE(
        upload("computer_upload_file", bytes_of("f"), R"({"agentId":")" + c.id + R"(","path":"p"})")
            .ok());
    EXPECT_TRUE(
        gateway_->call("computer_file_bytes", R"({"agentId":")" + c.id + R"(","path":"p"})").ok());
    const auto sent = requests();
    ASSERT_EQ(sent.size(), before + 3);
    EXPECT_EQ(sent[before].target, "/v2/agents/" + c.segment + "/computer/wallpaper");
    EXPECT_EQ(sent[before + 1].target, "/v2/agents/" + c.segment + "/computer/files/upload?path=p");
    EXPECT_EQ(sent[before + 2].target,
              "/v2/agents/" + c.segment + "/computer/files/content?path=p");
  }
}

// A PUT is idempotent: when the kept connection it went out on dies before an answer, it is sent
// again, whole body and all, on a fresh connection.
TEST_F(AgentComputerTest, PutsAreSentAgainWhenTheirKeptConnectionDies) {
  struct Case {
    std::string command;
    std::string path;
    std::string meta;
  };
  const std::vector<Case> cases = {
      {"computer_upload_file", "/v2/agents/a/computer/files/upload",
       R"({"agentId":"a","path":"p"})"},
      {"computer_put_file", "/v2/agents/a/computer/files/content",
       R"({"agentId":"a","path":"p","baseSha256":"s"})"},
      {"computer_set_wallpaper", "/v2/agents/a/computer/wallpaper",
       R"({"agentId":"a","contentType":"image/png"})"},
  };
  sign_in();
  route("GET", "/v2/agents/a/computer/wallpaper", test::Reply::text(200, "warm", "image/png"));
  // Shared by the three route handlers, which are kept by the service and may run on its threads,
  // hence the shared pointer and the atomic.
  auto attempts = std::make_shared<std::atomic<int>>(0);
  for (const Case& c : cases) {
    service_->add_route(test::RouteMatch::exact("PUT", c.path),
                        [attempts](const test::RequestRecord&) {
                          // Even counts drop the connection and odd counts answer. Each case uses
                          // exactly two PUTs (0 and 1, then 2 and 3, then 4 and 5), so each one
                          // starts on an even count; an extra or missing attempt would shift the
                          // cases after it.
                          if ((*attempts)++ % 2 == 0) return test::Reply::close_connection();
                          return test::Reply::text(200, "{}", "application/json");
                        });
  }
  const std::string body(200000, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::size_t before = requests().size();
    ASSERT_EQ(gateway_->call("computer_wallpaper_bytes", R"({"agentId":"a"})").kind,
              shell::InvokeResponse::Kind::kOkBytes);  // leaves a kept connection
    const auto answer = upload(c.command, bytes_of(body), c.meta);
    EXPECT_TRUE(answer.ok()) << answer.json_text;
    const auto sent = requests();
    // Three records per case: the warming GET, the PUT whose connection was dropped, and the PUT
    // that was answered.
    ASSERT_EQ(sent.size(), before + 3);
    // Proves the first PUT really went out on the kept connection; the next check proves the
    // second did not.
    EXPECT_EQ(sent[before + 1].connection_id, sent[before].connection_id);
    EXPECT_NE(sent[before + 2].connection_id, sent[before + 1].connection_id);
    // Size and hash together show that the second attempt started again from the first byte
    // instead of continuing where the first one stopped.
    EXPECT_EQ(sent[before + 2].body_size, body.size());
    EXPECT_EQ(sent[before + 2].body_sha256, sent[before + 1].body_sha256);
  }
}

TEST_F(AgentComputerTest, StatusesOutsideSuccessAreHttpWithTheBody) {
  sign_in();
  route("PUT", "/v2/agents/a/computer/files/content", test::Reply::text(409, "stale base"));
  route("GET", "/v2/agents/a/computer/files/content", test::Reply::text(404, "no such file"));
  // The same empty 204 is given to two commands with opposite results: the upload must hand back
  // one JSON value and fails, while the wallpaper command ignores the body and answers null.
  route("PUT", "/v2/agents/a/computer/files/upload", test::Reply::text(204, ""));
  route("PUT", "/v2/agents/a/computer/wallpaper", test::Reply::text(204, ""));

  EXPECT_EQ(upload("computer_put_file", {}, R"({"agentId":"a","path":"p","baseSha256":"s"})"),
            err(gateway_err(GatewayError::http(409, "stale base"))));
  EXPECT_EQ(gateway_->call("computer_file_bytes", R"({"agentId":"a","path":"p"})"),
            err(gateway_err(GatewayError::http(404, "no such file"))));
  // The error names the full URL, query included, so the expected text is built from the service's
  // own port.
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
  // From here on the gateway is signed in, so the failures below cannot come from a missing token.
  ASSERT_EQ(gateway_->call("gateway_set_auth", R"({"token":"tok-1"})"), ok("null"));

  // The type is compared exactly: the "jpg" spelling, upper case and an added parameter are each
  // refused, and the message quotes the type as given.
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
  // Metadata given as an array is matched by position, so two elements fall short of the three
  // fields and the error reports the count, not a field name.
  const auto wrong_shape = upload("computer_put_file", {}, R"(["a","p"])");
  EXPECT_NE(wrong_shape.json_text.find("struct FileSaveMeta with 3 elements"), std::string::npos)
      << wrong_shape.json_text;
  EXPECT_EQ(gateway_->call("computer_file_bytes", R"({"agentId":"a"})").kind,
            shell::InvokeResponse::Kind::kErr);
  // Checked once at the end, so it covers each failure above.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace tessary::gateway
