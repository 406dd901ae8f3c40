/*
 * Checks picture uploads from the page's call to the bytes that reach a fake service, along with
 * the media type and boundary rules of the multipart code beneath them. The fixture starts the
 * service, then an app whose client is injected with its certificate and port. Uploads pass the
 * metadata in a header beside the body, and the recorded requests are read back by Python's email
 * parser, so the form is judged by an independent reader. Tests call sign_in() or the two steps
 * inside it before an upload can succeed.
 */
#include "gateway/picture_upload.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/deployment.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_test_support.hpp"
#include "net/http/multipart.hpp"

namespace tessary::gateway {
namespace {

using shell::testing::err;
using shell::testing::ok;
using testing::GatewayApp;

const shell::AclEntry kAcl[] = {
    {"agent_upload_avatar", testing::kMainGrant}, {"gateway_init", testing::kMainGrant},
    {"gateway_set_auth", testing::kMainGrant},    {"members_upload_avatar", testing::kMainGrant},
    {"org_upload_logo", testing::kMainGrant},
};

std::string gateway_err(const GatewayError& error) { return gateway_error_serialize(error); }

// What Python's own email parser reads from a multipart body: the number of parts, then for each
// its form name, file name, content type, header names and content, one per line.
std::string python_parts(const std::string& content_type, const std::string& body) {
  const std::string path = ::testing::TempDir() + "picture_upload_body.bin";
  // The parser expects a whole message, so the content type with its boundary is put in front as a
  // header, followed by the blank line that ends the headers.
  std::ofstream(path, std::ios::binary) << "Content-Type: " << content_type << "\r\n\r\n" << body;
  // The content is printed in hex so that binary data cannot disturb the line-by-line output.
  const std::string script =
      "import sys, email.parser, email.policy\n"
      "m = email.parser.BytesParser(policy=email.policy.HTTP).parse(open(sys.argv[1],'rb'))\n"
      "parts = list(m.iter_parts())\n"
      "print(len(parts))\n"
      "for p in parts:\n"
      "  print(p.get_param('name', header='content-disposition'))\n"
      "  print(p.get_filename())\n"
      "  print(p.get_content_type())\n"
      "  print(','.join(k.lower() for k in p.keys()))\n"
      "  print(p.get_payload(decode=True).hex())\n";
  const std::string script_path = ::testing::TempDir() + "picture_upload_parse.py";
  std::ofstream(script_path) << script;
  std::string out;
  // If Python cannot be started the result stays empty, and the comparison in the test fails
  // instead of being skipped.
  if (FILE* pipe = ::popen(("/usr/bin/python3 " + script_path + " " + path).c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
      out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

// The accepted list includes a quoted parameter holding an escaped quote and a bare trailing
// semicolon. The refused one covers missing halves, a parameter without a value, an unclosed
// quote, and spaces or line breaks inside the type.
TEST(MediaType, FollowsTheTokenSlashTokenGrammar) {
  for (const char* good : {"image/png", "image/svg+xml", "application/pdf",
                           "text/plain; charset=utf-8", "text/plain;a=\"q \\\" v\";b=c", "a/b;"}) {
    EXPECT_EQ(net::http::media_type_problem(good), std::nullopt) << good;
  }
  for (const char* bad :
       {"png", "", "/png", "image/", "image/png charset", "image/png; a",
        "image/png; a=", "image/png; a=\"open", "image/p\rng", "image/png\n; a=b", "im age/png"}) {
    EXPECT_NE(net::http::media_type_problem(bad), std::nullopt) << bad;
  }
}

TEST(MultipartForm, TheBoundaryNeverOccursInTheBytes) {
  int draws = 0;
  // The first draw gives the boundary "tessary-1", and "--tessary-1" occurs in the bytes, so it is
  // dropped and the second draw gives "tessary-2".
  const auto form = net::http::multipart_form_file("file", "a.png", "image/png", "x--tessary-1--y",
                                                   [&] { return std::to_string(++draws); });
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=tessary-2");
}

class PictureUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = testing::start_service();
    ASSERT_NE(service_, nullptr);
    ClientInjection injection{testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    gateway_ = std::make_unique<GatewayApp>(std::move(injection), kAcl);
  }
  // Both steps are needed: with the endpoints set but no token, uploads still answer
  // not_initialized.
  void sign_in() {
    ASSERT_EQ(gateway_->init(service_->port()), ok("null"));
    ASSERT_EQ(gateway_->call("gateway_set_auth", R"({"token":"tok-1"})"), ok("null"));
  }
  void route(std::string path, test::Reply reply) {
    service_->add_route(test::RouteMatch::exact("POST", std::move(path)), std::move(reply));
  }
  // The body and the metadata travel separately, so a test can spoil either one alone.
  shell::InvokeResponse upload(std::string command, shell::Payload body, std::string meta) {
    shell::headless::InvokeOptions options;
    options.headers.push_back({"x-tessary-upload", std::move(meta)});
    return shell::testing::await(
        gateway_->page("main")->invoke(std::move(command), std::move(body), std::move(options)));
  }
  static shell::Payload bytes(std::string_view text) {
    return shell::Payload::bytes({text.begin(), text.end()});
  }

  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<GatewayApp> gateway_;
};

TEST_F(PictureUploadTest, OnePartFileReachesTheServiceAndItsReplyComesBack) {
  sign_in();
  // The metadata id "a/b %C3%A9" is first percent-decoded to "a/b é" and then encoded again as one
  // segment, giving "a%2Fb%20%C3%A9". An id passed through undecoded would miss this route.
  route("/v2/agents/a%2Fb%20%C3%A9/avatar",
        test::Reply::text(200, R"({"url":"https://blob/x"})", "application/json"));
  route("/v2/orgs/o-1/logo", test::Reply::text(200, "[1]", "application/json"));
  route("/v2/members/me/avatar", test::Reply::text(200, "{}", "application/json"));
  // No CR or LF: the email parser normalises line ends inside a part.
  const std::string picture("\x89PNG\x00\xFF--\x1A", 9);

  EXPECT_EQ(upload("agent_upload_avatar", bytes(picture),
                   R"({"agentId":"a/b %C3%A9","filename":"me.png","contentType":"image/png"})"),
            ok(R"({"url":"https://blob/x"})"));
  // The JSON escapes put a real quote and a real line feed into the file name; both must arrive
  // percent-encoded, as %22 and %0A.
  EXPECT_EQ(upload("org_upload_logo", bytes("<svg/>"),
                   R"({"orgId":"o-1","filename":"x\"\ny.svg","contentType":"image/svg+xml"})"),
            ok("[1]"));
  // An empty picture is still a valid upload and produces one part with no content.
  EXPECT_EQ(upload("members_upload_avatar", bytes(""),
                   R"({"filename":"e.pdf","contentType":"application/pdf"})"),
            ok("{}"));

  const auto sent = service_->requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& record : sent) {
    EXPECT_EQ(record.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(record.header_count("x-tessary-ui-age"), 0u);
  }
  auto hex = [](std::string_view data) {
    std::string out;
    for (unsigned char c : data) out += fmt::format("{:02x}", c);
    return out;
  };
  // Looks at the raw body, which shows that the picture, with its zero byte and its own "--",
  // stands unchanged between the blank line and the closing boundary.
  EXPECT_NE(sent[0].body.find("\r\n\r\n" + picture + "\r\n--"), std::string::npos);
  EXPECT_EQ(python_parts(*sent[0].header("content-type"), sent[0].body),
            "1\nfile\nme.png\nimage/png\ncontent-disposition,content-type\n" + hex(picture) + "\n");
  // A quote and a line feed in the name cannot end it or start a header of their own.
  EXPECT_EQ(python_parts(*sent[1].header("content-type"), sent[1].body),
            "1\nfile\nx%22%0Ay.svg\nimage/svg+xml\ncontent-disposition,content-type\n" +
                hex("<svg/>") + "\n");
  // The hex of the empty content is an empty line, hence the two line feeds at the end.
  EXPECT_EQ(python_parts(*sent[2].header("content-type"), sent[2].body),
            "1\nfile\ne.pdf\napplication/pdf\ncontent-disposition,content-type\n\n");
}

// Walks through the failures from the earliest check to the latest, repairing one cause at a time,
// so each answer shows which check comes first.
TEST_F(PictureUploadTest, FailuresInTheirOrder) {
  const std::string not_initialized = gateway_err(GatewayError::not_initialized());
  // The type "png" is wrong on purpose: it must stay unreported until the body, the endpoints and
  // the token are all in order.
  const std::string meta = R"({"filename":"a","contentType":"png"})";
  // A bad body is reported before the missing endpoints; a bad type while signed out is
  // not_initialized.
  const auto bad_body = upload("members_upload_avatar", shell::Payload::json("{}"), meta);
  EXPECT_NE(bad_body.json_text.find("upload body"), std::string::npos) << bad_body.json_text;
  EXPECT_EQ(upload("members_upload_avatar", bytes("x"), meta), err(not_initialized));
  ASSERT_EQ(gateway_->init(service_->port()), ok("null"));
  // Initialized but without a token, which gives the same error as no endpoints at all.
  EXPECT_EQ(upload("members_upload_avatar", bytes("x"), meta), err(not_initialized));
  ASSERT_EQ(gateway_->call("gateway_set_auth", R"({"token":"tok-1"})"), ok("null"));
  EXPECT_EQ(upload("members_upload_avatar", bytes("x"), meta),
            err(gateway_err(GatewayError::invalid_argument(
                "invalid content type 'png': " + *net::http::media_type_problem("png")))));
  // The same metadata has no "agentId", so decoding fails before the bad type is looked at.
  const auto wrong = upload("agent_upload_avatar", bytes("x"), meta);
  EXPECT_NE(wrong.json_text.find("missing field `agentId`"), std::string::npos) << wrong.json_text;
  // None of the failures so far may have reached the service; the routes are added only after
  // this.
  EXPECT_TRUE(service_->requests().empty());

  route("/v2/members/me/avatar", test::Reply::text(413, "too big"));
  route("/v2/orgs/o/logo", test::Reply::text(204, ""));
  EXPECT_EQ(
      upload("members_upload_avatar", bytes("x"), R"({"filename":"a","contentType":"image/png"})"),
      err(gateway_err(GatewayError::http(413, "too big"))));
  // A 204 counts as success by its status but has no JSON to hand back, so it ends as a network
  // error.
  const auto no_content = upload("org_upload_logo", bytes("x"),
                                 R"({"orgId":"o","filename":"a","contentType":"image/png"})");
  EXPECT_NE(no_content.json_text.find(R"("kind":"network")"), std::string::npos)
      << no_content.json_text;
}

}  // namespace
}  // namespace tessary::gateway
