/*
 * Feeds JSON-RPC texts to esign_forward and checks the reply, the requests that reached the
 * transport and the gate's counters. EsignTest runs against ScriptedTransport, so a test can
 * choose the signer's answer or hold it back, and on a manual clock, so that windows pass without
 * waiting. The gate in state_ persists over the calls of one test, which is how the limits, the
 * lock and the in-flight rule come to light. LocalSignerTest then sends SignerRequest values
 * through local_signer_transport to a fake HTTP service and checks what arrives and which replies
 * are accepted.
 */
#include "uyap/esign.hpp"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/cancel.hpp"
#include "base/async/manual_clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "base/json/reader.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/log_capture.hpp"

namespace tessary::uyap {
namespace {

using async::testing::eventually;
using boost::asio::awaitable;

// "ş" is two bytes: one character.
std::string chars(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "\xC5\x9F";
  return text;
}

json::Value sign_body(std::string certificate = "cert-1", std::string pin = "1234",
                      std::string content = std::string(kLoginSentence)) {
  return json::Value{{"certificateId", certificate}, {"password", pin}, {"content", content}};
}

std::string request_text(const json::Value& params, json::Value id = 7) {
  json::Value request = {{"jsonrpc", "2.0"}, {"method", std::string(kEsignMethod)}};
  if (!id.is_null()) request["id"] = id;
  if (!params.is_null()) request["params"] = params;
  return request.dump();
}

std::string sign_request(json::Value body = sign_body()) {
  return request_text({{"op", "sign"}, {"body", std::move(body)}});
}
const std::string kListRequest = request_text({{"op", "certificates"}});

// A transport that answers from a script, or waits for its gate when `hold` is set.
class ScriptedTransport {
 public:
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::string> seen;  // method, path and body of each request
  // Has status 200 and signed data, so a signing under the default answer counts as a success and
  // puts sign_attempts back to 0.
  std::expected<SignerReply, std::string> answer = SignerReply{200, R"({"signedData":"c2ln"})"};
  std::optional<async::CancelReceiver> hold;

  EsignTransport transport() {
    // The closure holds a bare this and its coroutine reads it after suspending, so both the
    // ScriptedTransport and the returned closure must outlive the request.
    return
        [this](const SignerRequest& request) -> awaitable<std::expected<SignerReply, std::string>> {
          // Taken before the call counts: a test changes `hold` once it has seen the count.
          const std::optional<async::CancelReceiver> held = hold;
          ++calls;
          {
            // The lock has its own block so that it is released before the co_await below; a
            // coroutine may resume on another thread, and a std::mutex must be unlocked by the
            // thread that locked it.
            std::lock_guard lock(mutex);
            seen.push_back(request.method + " " + request.path + " " +
                           (request.body ? std::string(request.body->view()) : ""));
          }
          if (held) co_await held->wait();
          co_return answer;
        };
  }
};

class EsignTest : public ::testing::Test {
 protected:
  ~EsignTest() override { runtime_.stop(); }

  // The reply body parsed, or null when the method declined.
  json::Value call(std::string body, const EsignTransport& transport) {
    auto reply = runtime_.block_on(esign_forward(body, state_, transport));
    if (!reply) return nullptr;
    // Refusals also come as HTTP 200. The signer's own status sits inside result, so a 401 from it
    // does not fail here.
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers, (HeaderList{{"content-type", "application/json"}}));
    auto value = json::parse(reply->body);
    EXPECT_TRUE(value.has_value());
    return value ? *value : json::Value();
  }
  json::Value call(std::string body) { return call(std::move(body), signer_.transport()); }

  static std::string code_of(const json::Value& reply) {
    // Gives a text that matches no code, so an unexpected result fails an EXPECT_EQ with the reply
    // printed, and lets an EXPECT_NE against a code pass.
    if (!reply.is_object() || !reply.contains("error")) return "no error: " + reply.dump();
    EXPECT_EQ(reply["error"]["code"], -32000);
    return reply["error"]["message"].get<std::string>();
  }
  // Returns a copy taken under the gate's mutex, since a signing may be changing the gate on a
  // runtime thread at that moment.
  EsignGate gate() {
    std::lock_guard lock(state_.gate_mutex);
    return state_.gate;
  }

  async::ManualClock clock_;
  UyapState state_{&clock_};
  ScriptedTransport signer_;
  async::Runtime runtime_{2, 1};
};

struct ParamsCase {
  const char* name;
  json::Value params;
  std::string code;
};

class EsignParamsTest : public EsignTest, public ::testing::WithParamInterface<ParamsCase> {};

TEST_P(EsignParamsTest, RefusesWithTheFirstFailingCheckAndSendsNothing) {
  test::LogCapture log({std::string(kEsignLogTarget)});
  const json::Value reply = call(request_text(GetParam().params));
  EXPECT_EQ(code_of(reply), GetParam().code);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(signer_.calls, 0);
  EXPECT_EQ(gate().sign_attempts, 0u);
  // The comparison covers the whole log of this target: one line with the code alone, so no PIN,
  // certificate id or other request text may be added to it.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO app_lib::uyap::esign: uyap_esign refused "
                                                  "code=" +
                                                  GetParam().code});
}

std::string one_off() {
  std::string content(kLoginSentence);
  // Picks whichever of the two letters is not there already, so the text differs in one byte and
  // keeps its length; a check of the length alone would let it through.
  content[10] = content[10] == 'A' ? 'B' : 'A';
  return content;
}

// Two cases carry several faults and so fix the order of the checks: an extra member wins over a
// bad op, and wrong content wins over an empty certificate id and PIN. The others hold one fault
// each.
INSTANTIATE_TEST_SUITE_P(
    Checks, EsignParamsTest,
    ::testing::Values(
        ParamsCase{"NoParams", nullptr, "bad_params"},
        ParamsCase{"ParamsNotObject", "x", "bad_params"},
        ParamsCase{"ExtraMemberBeforeBadOp", {{"op", "nope"}, {"extra", 1}}, "unknown_param"},
        ParamsCase{"OpMissing", json::Value::object(), "unknown_op"},
        ParamsCase{"OpNotString", {{"op", 5}}, "unknown_op"},
        ParamsCase{"CertificatesWithNullBody",
                   {{"op", "certificates"}, {"body", nullptr}},
                   "unexpected_body"},
        ParamsCase{"SignWithoutBody", {{"op", "sign"}}, "bad_body"},
        ParamsCase{"SignBodyArray", {{"op", "sign"}, {"body", json::Value::array()}}, "bad_body"},
        ParamsCase{"UnknownBodyKey",
                   {{"op", "sign"},
                    {"body",
                     [] {
                       auto body = sign_body();
                       body["pin"] = "1";
                       return body;
                     }()}},
                   "unknown_body_key"},
        ParamsCase{"ContentOneCharacterOff",
                   {{"op", "sign"}, {"body", sign_body("c", "1", one_off())}},
                   "content_not_login_sentence"},
        ParamsCase{"ContentBeforeCertificate",
                   {{"op", "sign"}, {"body", sign_body("", "", "x")}},
                   "content_not_login_sentence"},
        ParamsCase{"CertificateIdOf257Characters",
                   {{"op", "sign"}, {"body", sign_body(chars(257))}},
                   "bad_certificate_id"},
        ParamsCase{
            "EmptyCertificateId", {{"op", "sign"}, {"body", sign_body("")}}, "bad_certificate_id"},
        ParamsCase{
            "PinOf65Characters", {{"op", "sign"}, {"body", sign_body("c", chars(65))}}, "bad_pin"},
        ParamsCase{"PinNotText",
                   {{"op", "sign"},
                    {"body",
                     [] {
                       auto body = sign_body();
                       body["password"] = 1234;
                       return body;
                     }()}},
                   "bad_pin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EsignTest, LongestCertificateIdAndPinPassAndTheSignerBodyKeepsItsOrder) {
  // Each character takes two bytes, so this id has 512 bytes and the PIN 128. Both pass, which
  // shows that the limits of 256 and 64 count characters.
  const std::string id = chars(256);
  const std::string pin = chars(64);
  const json::Value reply = call(sign_request(sign_body(id, pin)));
  EXPECT_EQ(reply["result"]["status"], 200);
  ASSERT_EQ(signer_.seen.size(), 1u);
  // sign_body gives password before content, while the signer gets certificateId, content,
  // password. The comparison is on exact text, so a change of key order or spacing fails.
  EXPECT_EQ(signer_.seen[0], "POST /api/v1/signature/sign {\"certificateId\":\"" + id +
                                 "\",\"content\":\"" + std::string(kLoginSentence) +
                                 "\",\"password\":\"" + pin + "\"}");
}

TEST_F(EsignTest, TheSizeLimitIsJudgedBeforeParsing) {
  std::string at_limit = kListRequest;
  at_limit.append(kEsignBodyLimit - at_limit.size(), ' ');
  EXPECT_EQ(call(at_limit)["result"]["status"], 200);

  // Not JSON at all, and over the limit: refused, not declined.
  std::string over = std::string(kEsignMethod) + std::string(kEsignBodyLimit, 'x');
  over.resize(kEsignBodyLimit + 1);
  const json::Value reply = call(over);
  EXPECT_EQ(code_of(reply), "too_large");
  EXPECT_TRUE(reply["id"].is_null());
  EXPECT_EQ(signer_.calls, 1);
}

// Each text mentions a method name, but not as the method member of a JSON object: in broken JSON,
// inside params, and as an array element. Declining means no reply at all, which call() turns into
// null.
TEST_F(EsignTest, DeclinesWhatIsNotTheEsignMethod) {
  EXPECT_TRUE(call("not json " + std::string(kEsignMethod)).is_null());
  EXPECT_TRUE(call(R"({"method":"tools/call","params":{"x":"tessary/esign_forward"}})").is_null());
  EXPECT_TRUE(call(R"(["tessary/esign_forward"])").is_null());
  EXPECT_EQ(signer_.calls, 0);
}

TEST_F(EsignTest, AnswersTheAgentsStatusAndBodyAsAResultWithANullIdWhenNoneWasGiven) {
  signer_.answer = SignerReply{401, "wrong \xFF pin"};
  const json::Value reply = call(request_text({{"op", "certificates"}}, nullptr));
  EXPECT_TRUE(reply["id"].is_null());
  EXPECT_EQ(reply["jsonrpc"], "2.0");
  // The byte FF cannot occur in UTF-8, so it comes back as EF BF BD, the replacement character
  // U+FFFD, and the reply stays valid JSON.
  EXPECT_EQ(reply["result"], (json::Value{{"body", "wrong \xEF\xBF\xBD pin"}, {"status", 401}}));
  signer_.answer = SignerReply{500, ""};
  EXPECT_EQ(call(sign_request())["result"]["status"], 500);
  EXPECT_EQ(gate().sign_attempts, 1u);
}

TEST_F(EsignTest, ThirtyListingsAWindowThenANewWindowAfterSixtySeconds) {
  for (int i = 0; i < 30; ++i) ASSERT_EQ(call(kListRequest)["result"]["status"], 200) << i;
  clock_.advance(std::chrono::seconds(59));
  EXPECT_EQ(code_of(call(kListRequest)), "rate_limited");
  EXPECT_EQ(signer_.calls, 30);
  // 59 + 1 = 60 seconds: the new window opens at the full minute, not after it.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(call(kListRequest)["result"]["status"], 200);
  EXPECT_EQ(gate().window_count, 1u);
}

TEST_F(EsignTest, TwoSigningsWithoutSignedDataLockSigningButNotListing) {
  // Status 200 does not suffice: with an empty signedData the signing remains a failed attempt,
  // the first of two.
  signer_.answer = SignerReply{200, R"({"data":{"signedData":""}})"};
  call(sign_request());
  signer_.answer = std::unexpected(std::string("signer_unreachable"));
  EXPECT_EQ(code_of(call(sign_request())), "signer_unreachable");
  // The count is now 2, so the third signing is refused before the transport; calls stays at 2.
  EXPECT_EQ(code_of(call(sign_request())), "locked");
  EXPECT_EQ(signer_.calls, 2);
  signer_.answer = SignerReply{200, "[]"};
  EXPECT_EQ(call(kListRequest)["result"]["status"], 200);
}

TEST_F(EsignTest, SignedDataResetsTheAttempts) {
  signer_.answer = SignerReply{401, "{}"};
  call(sign_request());
  signer_.answer = SignerReply{200, R"({"data":{"signedData":"c2ln"}})"};
  call(sign_request());
  EXPECT_EQ(gate().sign_attempts, 0u);
  signer_.answer = SignerReply{401, "{}"};
  call(sign_request());
  // Attempts run 1, 0, 1, so this signing is let through. Without the reset the count would have
  // been 2 and the code locked.
  EXPECT_NE(code_of(call(sign_request())), "locked");
}

TEST_F(EsignTest, ASecondSigningWhileOneWaitsIsRefusedAndNotCounted) {
  auto [release, released] = async::make_cancel_signal();
  signer_.hold = released;
  auto first = async::testing::start(runtime_.make_strand(), [this]() -> awaitable<void> {
    std::string body = sign_request();
    co_await esign_forward(body, state_, signer_.transport());
  });
  // Once the call is counted the first request has its own copy of hold, so clearing the member
  // below frees later requests without letting the first go.
  ASSERT_TRUE(eventually([&] { return signer_.calls == 1; }));
  signer_.hold.reset();
  EXPECT_EQ(code_of(call(sign_request())), "sign_in_flight");
  // This is the waiting signing: it is counted before its answer comes, and the refused one adds
  // nothing.
  EXPECT_EQ(gate().sign_attempts, 1u);
  EXPECT_EQ(call(kListRequest)["result"]["status"], 200);  // listings overlap a signing
  release.cancel();
  ASSERT_TRUE(eventually([&] { return first->done(); }));
  EXPECT_FALSE(gate().sign_in_flight);
  EXPECT_EQ(gate().sign_attempts, 0u);
}

TEST_F(EsignTest, ADroppedSigningCountsAndReleasesTheGate) {
  // Nothing cancels this signal, so the transport cannot answer and the signing can end only by
  // being dropped.
  auto [never_sender, never] = async::make_cancel_signal();
  signer_.hold = never;
  auto [drop, dropped] = async::make_cancel_signal();
  auto exchange = async::testing::start(runtime_.make_strand(), [&, dropped]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    std::string body = sign_request();
    // The || operator ends when one side completes and cancels the other, so drop.cancel()
    // abandons esign_forward in the middle of its wait for the signer.
    co_await (esign_forward(body, state_, signer_.transport()) || dropped.wait());
  });
  ASSERT_TRUE(eventually([&] { return signer_.calls == 1; }));
  EXPECT_TRUE(gate().sign_in_flight);
  drop.cancel();
  ASSERT_TRUE(eventually([&] { return exchange->done(); }));
  // The gate must open on cancellation too, or every later signing would be refused with
  // sign_in_flight.
  EXPECT_FALSE(gate().sign_in_flight);
  // The request had already reached the transport, so the attempt still counts towards the lock.
  EXPECT_EQ(gate().sign_attempts, 1u);
}

TEST(EsignSignedData, NeedsStatus200AndANonEmptyText) {
  EXPECT_TRUE(esign_signed_data_read(200, R"({"signedData":"x"})"));
  EXPECT_TRUE(esign_signed_data_read(200, R"({"data":{"signedData":"x"}})"));
  EXPECT_FALSE(esign_signed_data_read(201, R"({"signedData":"x"})"));
  EXPECT_FALSE(esign_signed_data_read(200, R"({"signedData":""})"));
  EXPECT_FALSE(esign_signed_data_read(200, R"({"data":"x","signedData":1})"));
  EXPECT_FALSE(esign_signed_data_read(200, "signedData"));
}

// The real signer call against the fake service as the local agent.
class LocalSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = test::FakeService::start();
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = std::move(*service);
  }
  ~LocalSignerTest() override { runtime_.stop(); }

  std::expected<SignerReply, std::string> send(SignerRequest request, std::string origin) {
    EsignTransport transport = local_signer_transport(std::move(origin));
    // Transport and request are parameters rather than captures, so the coroutine frame owns them
    // until the reply is there.
    return runtime_.block_on(
        [](EsignTransport transport,
           SignerRequest request) -> awaitable<std::expected<SignerReply, std::string>> {
          co_return co_await transport(request);
        }(std::move(transport), std::move(request)));
  }
  std::expected<SignerReply, std::string> send(SignerRequest request) {
    return send(std::move(request), service_->origin());
  }

  std::unique_ptr<test::FakeService> service_;
  async::Runtime runtime_{2, 1};
};

TEST_F(LocalSignerTest, SignsWithJsonHeadersAndIgnoresAProxy) {
  service_->add_route(test::RouteMatch::exact("POST", "/api/v1/signature/sign"),
                      test::Reply::text(200, R"({"signedData":"c2ln"})", "application/json"));
  const char* old_proxy = std::getenv("http_proxy");
  // Copied because setenv may invalidate the pointer from getenv; old_proxy is later only tested
  // for null.
  const std::string saved = old_proxy ? old_proxy : "";
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  EsignOp op;
  op.kind = EsignOp::Kind::kSign;
  op.certificate_id = "c1";
  op.pin = SecretString("1234");
  auto reply = send(esign_signer_request(op));
  // Restored before the assertions, since a failing ASSERT leaves the function at once and later
  // tests would inherit the proxy.
  if (old_proxy) {
    ::setenv("http_proxy", saved.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"certificateId":"c1","content":")" + std::string(kLoginSentence) +
                                  R"(","password":"1234"})");
  auto header = [&](std::string_view name) {
    for (const auto& h : requests[0].headers) {
      if (h.name == name) return h.value;
    }
    return std::string();
  };
  EXPECT_EQ(header("content-type"), "application/json");
  EXPECT_EQ(header("accept"), "application/json");
}

TEST_F(LocalSignerTest, ReplyCapAndRedirectsAreNotFollowed) {
  service_->add_route(test::RouteMatch::exact("GET", "/api/v1/signature/getCertificates"),
                      test::Reply::text(200, std::string(kSignerReplyLimit, 'a')));
  auto whole = send(SignerRequest{"GET", "/api/v1/signature/getCertificates", std::nullopt});
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->body.size(), kSignerReplyLimit);

  service_->add_route(test::RouteMatch::exact("GET", "/big"),
                      test::Reply::text(200, std::string(kSignerReplyLimit + 1, 'a')));
  EXPECT_EQ(send(SignerRequest{"GET", "/big", std::nullopt}).error(), "signer_reply_too_large");

  test::Reply moved = test::Reply::text(302, "");
  moved.headers.push_back({"Location", "/big"});
  service_->add_route(test::RouteMatch::exact("GET", "/moved"), moved);
  // The target is /big, so following the redirect would end in signer_reply_too_large; a reply
  // with 302 shows it was handed back as it came.
  auto redirect = send(SignerRequest{"GET", "/moved", std::nullopt});
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->status, 302);

  EXPECT_EQ(send(SignerRequest{"PUT", "/x", std::nullopt}).error(), "bad_method");
}

TEST_F(LocalSignerTest, AClosedPortIsUnreachable) {
  // The origin is read while the service still runs; the request then goes to a port that stop()
  // has closed.
  const std::string origin = service_->origin();
  service_->stop();
  EXPECT_EQ(
      send(SignerRequest{"GET", "/api/v1/signature/getCertificates", std::nullopt}, origin).error(),
      "signer_unreachable");
}

}  // namespace
}  // namespace tessary::uyap
