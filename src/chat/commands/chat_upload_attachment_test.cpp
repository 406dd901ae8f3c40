/*
 * Runs the attachment upload command against a local fake service, from the page's invoke call to
 * the bytes that arrive. The fixture starts the service, builds an app that is pointed at it and
 * manages an upload manager, and leaves signing in to the test. A test registers its replies
 * first, then uploads, then compares the command's answer and the recorded requests. Covered are
 * the request's shape, the optional size, the order of the failures and an upload that goes on
 * through a cancel of all uploads.
 */
#include "chat/commands/chat_upload_attachment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/clock.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_test_support.hpp"
#include "platform/headless/counting_power.hpp"
#include "uploads/upload_manager.hpp"

namespace tessary::chat {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayError;
using shell::testing::err;
using shell::testing::ok;

// Commands granted to the test page: the one under test, the two that set up the gateway, and the
// cancel that the last test calls.
const shell::AclEntry kAcl[] = {
    {"chat_upload_attachment", gateway::testing::kMainGrant},
    {"gateway_init", gateway::testing::kMainGrant},
    {"gateway_set_auth", gateway::testing::kMainGrant},
    {"uploads_cancel_all", gateway::testing::kMainGrant},
};

constexpr std::string_view kRoute = "/v2/chat/attachments/stream";
// A complete upload record, used where the test is not about the ids.
constexpr std::string_view kMeta =
    R"({"conversationId":"c-1","filename":"a.txt","contentType":"text/plain"})";

std::string gateway_err(const GatewayError& error) {
  return gateway::gateway_error_serialize(error);
}

// Member order matters here: power_ comes before manager_, whose initializer takes it, and
// gateway_ comes after service_, so the app is destroyed before the service it talks to.
class ChatUploadAttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = gateway::testing::start_service();
    // A fatal assertion, because the lines below dereference the service.
    ASSERT_NE(service_, nullptr);
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    gateway_ = std::make_unique<gateway::testing::GatewayApp>(
        std::move(injection), kAcl, [this](shell::Builder& builder) {
          // The manager is a member rather than a local, so the test holds its own reference
          // beside the app's.
          builder.manage(manager_);
          builder.manage(std::make_shared<uploads::SetUploadRoots>());
        });
  }
  // Address first, token second. Without the token an upload still answers not_initialized, as the
  // failure test shows.
  void sign_in() {
    ASSERT_EQ(gateway_->init(service_->port()), ok("null"));
    ASSERT_EQ(gateway_->call("gateway_set_auth", R"({"token":"tok-1"})"), ok("null"));
  }
  void answer(test::Reply reply) { answer_in_turn({std::move(reply)}); }
  // The n-th request gets the n-th reply (the last one again after the list).
  void answer_in_turn(std::vector<test::Reply> replies) {
    // Shared, so that copies of the handler count on together; atomic, so that requests served on
    // other threads do not lose a count.
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    service_->add_route(test::RouteMatch::exact("PUT", std::string(kRoute)),
                        [count, replies = std::move(replies)](const test::RequestRecord&) {
                          // With four replies, requests 0 to 3 take their own and a fifth takes
                          // index min(4, 3) = 3. The list must not be empty, or size() - 1 would
                          // wrap around.
                          return replies[std::min(count->fetch_add(1), replies.size() - 1)];
                        });
  }
  // Returns without waiting, so that a test can act while the upload travels; upload() below is
  // the same call with the wait added.
  std::future<shell::InvokeResponse> start(shell::Payload body, std::string meta) {
    shell::headless::InvokeOptions options;
    options.headers.push_back({"x-tessary-upload", std::move(meta)});
    return gateway_->page("main")->invoke("chat_upload_attachment", std::move(body),
                                          std::move(options));
  }
  shell::InvokeResponse upload(std::string_view bytes, std::string meta = std::string(kMeta)) {
    return shell::testing::await(
        start(shell::Payload::bytes({bytes.begin(), bytes.end()}), std::move(meta)));
  }

  platform::CountingPower power_;
  std::shared_ptr<uploads::UploadManager> manager_ =
      std::make_shared<uploads::UploadManager>(async::system_clock(), power_);
  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<gateway::testing::GatewayApp> gateway_;
};

// The reply has its keys in another order and one key too many, so the expected answer shows that
// the record is rewritten and not passed on. In the upload header the file name is itself
// percent-encoded: "%C3%A9" is decoded once and encoded again for the query. Without the decoding
// the address would hold "%25C3".
TEST_F(ChatUploadAttachmentTest, TheFileGoesInOnePutAndTheStoredRecordComesBack) {
  sign_in();
  answer(test::Reply::text(
      200,
      R"({"r2Key":"k/1","sizeBytes":5,"id":"at-1","extra":[1],"contentType":"text/plain",)"
      R"("filename":"a.txt"})",
      "application/json"));
  // Blanks, "&", "=", "/" and non-ASCII letters cannot add or cut a query key.
  EXPECT_EQ(upload("hello", R"({"conversationId":"c 1&x=y","filename":"r/%C3%A9 %C3%A9.txt",)"
                            R"("contentType":"text/plain; charset=utf-8"})"),
            ok(R"({"id":"at-1","filename":"a.txt","contentType":"text/plain","sizeBytes":5,)"
               R"("r2Key":"k/1"})"));
  const auto sent = service_->requests();
  // Fatal, since the lines below index the first request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target,
            "/v2/chat/attachments/stream?conversationId=c%201%26x%3Dy&filename=r%2F%C3%A9%20%C3%"
            "A9.txt");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sent[0].header("content-length"), "5");
  EXPECT_EQ(sent[0].body, "hello");
}

// Absent and null both read as no size, and the key is then left out of the answer. -1 and 1.5 do
// not fit an unsigned whole number, so the entire record is refused although the status is 200.
TEST_F(ChatUploadAttachmentTest, TheAnswersSizeIsLeftOutWhenAbsentOrNullAndMustBeUnsigned) {
  sign_in();
  struct Case {
    const char* size_member;
    bool ok;
  };
  const std::vector<Case> cases = {{"", true},
                                   {R"(,"sizeBytes":null)", true},
                                   {R"(,"sizeBytes":-1)", false},
                                   {R"(,"sizeBytes":1.5)", false}};
  std::vector<test::Reply> replies;
  // Replies are queued in the order of the cases, and each upload below is awaited before the next
  // starts, so case n meets reply n.
  for (const Case& c : cases) {
    replies.push_back(test::Reply::text(
        200, std::string(R"({"id":"i","filename":"f","contentType":"t","r2Key":"k")") +
                 c.size_member + "}"));
  }
  answer_in_turn(std::move(replies));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size_member);
    const auto reply = upload("x");
    if (c.ok) {
      EXPECT_EQ(reply, ok(R"({"id":"i","filename":"f","contentType":"t","r2Key":"k"})"));
    } else {
      // Only the kind is compared; the exact wording of the parse error is left open.
      EXPECT_FALSE(reply.ok());
      EXPECT_NE(reply.json_text.find(R"("kind":"serialization")"), std::string::npos)
          << reply.json_text;
    }
  }
}

// The upload header is examined before the gateway state, so its errors appear even without an
// endpoint. After that come the missing endpoint, the missing token and last the service's own
// refusals.
TEST_F(ChatUploadAttachmentTest, FailuresInTheirOrder) {
  const std::string not_initialized = gateway_err(GatewayError::not_initialized());
  EXPECT_NE(upload("x", "{}").json_text.find(R"("kind":"serialization")"), std::string::npos);
  // A header value with raw non-ASCII bytes is reported as a missing header, not as a malformed
  // record.
  EXPECT_EQ(upload("x", "{\"filename\":\"\xC3\xA9\"}"),
            err(gateway_err(GatewayError::invalid_argument("missing x-tessary-upload header"))));
  // The header is valid now, so the missing endpoint comes to light; after init the missing token
  // gives the same error.
  EXPECT_EQ(upload("x"), err(not_initialized));
  ASSERT_EQ(gateway_->init(service_->port()), ok("null"));
  EXPECT_EQ(upload("x"), err(not_initialized));
  ASSERT_EQ(gateway_->call("gateway_set_auth", R"({"token":"tok-1"})"), ok("null"));
  // None of the calls so far reached the service.
  EXPECT_TRUE(service_->requests().empty());

  struct Case {
    test::Reply reply;
    std::string error;
  };
  // 204 with nothing to read is no stored record; other statuses carry the body as lossy text.
  std::vector<Case> cases;
  cases.push_back({test::Reply::text(204, ""), "serialization"});
  cases.push_back(
      {test::Reply::text(413, "too big"), gateway_err(GatewayError::http(413, "too big"))});
  // The byte FF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  cases.push_back({test::Reply::text(500, "bad \xFF"),
                   gateway_err(GatewayError::http(500, "bad \xEF\xBF\xBD"))});
  std::vector<test::Reply> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  answer_in_turn(std::move(replies));
  for (const Case& c : cases) {
    const auto reply = upload("");
    EXPECT_FALSE(reply.ok());
    if (c.error == "serialization") {
      EXPECT_NE(reply.json_text.find(R"("kind":"serialization")"), std::string::npos)
          << reply.json_text;
    } else {
      EXPECT_EQ(reply.json_text, c.error);
    }
  }
  // An empty body is a zero-byte file, not a refusal.
  EXPECT_EQ(service_->requests().at(0).header("content-length"), "0");
}

// The slow reply keeps the upload open while all uploads are cancelled. The command does not
// register with the manager, so the cancel must leave it alone and the stored record must still
// arrive.
TEST_F(ChatUploadAttachmentTest, ASignOutHandOverDoesNotStopAnUploadUnderWay) {
  sign_in();
  test::Reply slow = test::Reply::text(
      201, R"({"id":"i","filename":"f","contentType":"t","r2Key":"k"})", "application/json");
  // Holds the answer back long enough for the cancel to fall before it.
  slow.head_delay = 500ms;
  answer(slow);
  auto reply = start(shell::Payload::bytes(shell::Bytes(3 << 20, 'z')), std::string(kMeta));
  // Polls for at most 100 times 10 ms, about a second, until the service has seen the request;
  // cancelling earlier would not prove anything about an upload under way.
  for (int i = 0; i < 100 && service_->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(service_->requests().empty()) << "the request is on its way";
  EXPECT_TRUE(gateway_->call("uploads_cancel_all", "{}").ok());
  EXPECT_EQ(shell::testing::await(std::move(reply)),
            ok(R"({"id":"i","filename":"f","contentType":"t","r2Key":"k"})"));
  // 3 << 20 is 3,145,728 bytes: the body arrived whole and was not cut short by the cancel.
  EXPECT_EQ(service_->requests().at(0).body_size, 3u << 20);
}

}  // namespace
}  // namespace tessary::chat
