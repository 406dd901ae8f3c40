/*
 * Checks the sign-in helpers as plain functions first, then runs the begin and complete commands
 * through an app whose client is routed to a local TLS service standing in for the token host. A
 * flow test registers the token reply, calls begin, reads the state out of the returned URL and
 * hands a pasted code to complete. The pending sign-in is shared by the whole process, so the
 * fixture empties it before and after each test. Answers are mostly compared as exact text, so
 * member order and error wording count.
 */
#include "claude_auth/claude_auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "config/deployment.hpp"
#include "gateway/gateway_test_support.hpp"
#include "platform/headless/recording_opener.hpp"

namespace tessary::claude_auth {
namespace {

using shell::testing::err;
using shell::testing::ok;

// Expected errors pass through the shell's own sentence function, so the cases hold the raw
// message and not its final form.
std::string sentence(std::string_view text) { return shell::error_sentence(text); }

// Sets an environment variable for one scope.
class EnvSetting {
 public:
  // Copies the old value at once, because a later setenv may change the memory that getenv points
  // to.
  EnvSetting(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // Null removes the variable, while "" sets it to an empty value; the client id test needs
    // both.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Settings of one name may overlap: destructors run in reverse order, so the later one puts back
  // the earlier one's value before that one restores the original.
  ~EnvSetting() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, so the name must outlive the object; the string literals used here do.
  const char* name_;
  // Empty when the variable was not set, which makes the destructor remove it instead of leaving
  // it empty.
  std::optional<std::string> old_;
};

TEST(ClaudeAuthPieces, ChallengeIsTheRfcExample) {
  // The hash is taken over the verifier's characters as they stand, not over decoded bytes. Its 32
  // bytes become 43 characters once the padding is dropped.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(ClaudeAuthPieces, TheClientIdComesFromTheEnvironmentAtEveryUse) {
  {
    EnvSetting unset("TESSARY_CLAUDE_CLIENT_ID", nullptr);
    EXPECT_EQ(claude_client_id(), config::kClaudeDefaultClientId);
  }
  // An empty value counts as set and does not fall back to the default.
  EnvSetting empty("TESSARY_CLAUDE_CLIENT_ID", "");
  EXPECT_EQ(claude_client_id(), "");
  EnvSetting other("TESSARY_CLAUDE_CLIENT_ID", "a b/\xC3\xA9");
  EXPECT_EQ(claude_client_id(), "a b/\xC3\xA9");
  // The space becomes %20 and not "+", and the accented letter is escaped byte by byte as %C3%A9.
  // Comparing the whole URL also fixes the order of the keys.
  EXPECT_EQ(claude_authorize_url(claude_client_id(), "CH", "ST"),
            "https://" + std::string(config::kClaudeAuthorizeHost) +
                "/cai/oauth/authorize?code=true&client_id=a%20b%2F%C3%A9&response_type=code"
                "&redirect_uri=https%3A%2F%2F" +
                std::string(config::kClaudeTokenHost) +
                "%2Foauth%2Fcode%2Fcallback&scope=user%3Ainference&code_challenge=CH"
                "&code_challenge_method=S256&state=ST");
}

TEST(ClaudeAuthPieces, TheTokenBodyHoldsThePendingStateInKeyOrder) {
  // The braces fill PendingSignIn by position, verifier first and state second; swapping those two
  // string fields would still compile but exchange the values.
  EXPECT_EQ(json::to_json(token_request_body("the-code", "cid", {"VER", "PENDING"})),
            R"({"client_id":"cid","code":"the-code","code_verifier":"VER","expires_in":31536000,)"
            R"("grant_type":"authorization_code","redirect_uri":"https://)" +
                std::string(config::kClaudeTokenHost) +
                R"(/oauth/code/callback","state":"PENDING"})");
}

TEST(ClaudeAuthPieces, PastedTextSplitsAtTheFirstHash) {
  struct Case {
    std::string pasted;
    std::string code;
    // No value means there was no "#" at all, while "abc#" gives an empty state.
    std::optional<std::string> state;
  };
  // In "a b # s#t" only the first "#" splits, so the state keeps the second. The ideographic space
  // is three bytes long, and its literal is closed before the "a" because a hex escape would take
  // that letter as another digit.
  const std::vector<Case> cases = {
      {" \n abc#st \r\n", "abc", "st"},
      {"abc", "abc", std::nullopt},
      {"abc#", "abc", ""},
      {"\xE3\x80\x80"
       "a b # s#t \xE3\x80\x80",
       "a b", "s#t"},
      {" \t ", "", std::nullopt},
      {"#abc", "", "abc"},
  };
  for (const auto& c : cases) {
    const auto split = pasted_code_split(c.pasted);
    EXPECT_EQ(split.code, c.code) << c.pasted;
    EXPECT_EQ(split.state, c.state) << c.pasted;
  }
}

TEST(ClaudeAuthPieces, StatusTextsFollowTheReasonPhrases) {
  EXPECT_EQ(http_status_text(400), "400 Bad Request");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(599), "599");
}

TEST(ClaudeAuthPieces, ResultKeepsItsOrderSplitsScopesAndSaturatesTheExpiry) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 1000 + 3600 gives 4600. The scope text is cut at runs of white space, so the double space
  // leaves no empty entry.
  EXPECT_EQ(
      sign_in_result_json({"at", "rt", 3600,
                           "a  b\xE3\x80\x80"
                           "c"},
                          1000),
      R"({"access_token":"at","refresh_token":"rt","expires_at":4600,"scopes":["a","b","c"]})");
  // Without a scope in the reply the requested scope is reported; the next case shows that an
  // empty scope gives an empty list instead.
  EXPECT_EQ(sign_in_result_json({"at", std::nullopt, std::nullopt, std::nullopt}, 1000),
            R"({"access_token":"at","refresh_token":null,"expires_at":null,)"
            R"("scopes":["user:inference"]})");
  // Adding 1000 to the largest number would wrap round to 999; the sum stays at the maximum.
  EXPECT_EQ(sign_in_result_json({"at", std::nullopt, kMax, ""}, 1000),
            R"({"access_token":"at","refresh_token":null,"expires_at":18446744073709551615,)"
            R"("scopes":[]})");
}

const shell::AclEntry kAcl[] = {
    {"claude_auth_begin", gateway::testing::kMainGrant},
    {"claude_auth_complete", gateway::testing::kMainGrant},
};

class ClaudeAuthFlowTest : public ::testing::Test {
 protected:
  // Also called by hand for each case of the failure test, so it must replace the service, the app
  // and the pending sign-in completely.
  void SetUp() override {
    pending_sign_in_reset();
    test::FakeServiceOptions options;
    options.tls = true;
    options.extra_names = {std::string(config::kClaudeTokenHost)};
    auto service = test::FakeService::start(std::move(options));
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = std::move(*service);
    gateway::ClientInjection injection;
    injection.clients.ca_pem = service_->ca_pem();
    // Connections meant for the token host on port 443 go to the service's local port, so requests
    // and error texts keep the real host name.
    injection.clients.connect_to.push_back(
        {std::string(config::kClaudeTokenHost), 443, "127.0.0.1", service_->port()});
    app_ = std::make_unique<gateway::testing::GatewayApp>(
        std::move(injection), kAcl, [this](shell::Builder& builder) {
          // Converted to the interface type that the begin command takes; the fixture keeps the
          // recording type to read the URLs and to set a failure.
          builder.manage(std::shared_ptr<platform::Opener>(opener_));
        });
  }
  void TearDown() override { pending_sign_in_reset(); }

  void token_reply(test::Reply reply) {
    service_->add_route(test::RouteMatch::exact("POST", "/v1/oauth/token"), std::move(reply));
  }
  // Begins a sign-in and returns the state that its URL carries.
  std::string begin() {
    const auto answer = app_->call("claude_auth_begin");
    EXPECT_EQ(answer.kind, shell::InvokeResponse::Kind::kOkJson) << answer.json_text;
    const auto at = answer.json_text.find("&state=");
    EXPECT_NE(at, std::string::npos);
    // Skips the 7 characters of "&state=" and takes the 43 of the state, which is the last key of
    // the URL.
    return answer.json_text.substr(at + 7, 43);
  }
  shell::InvokeResponse complete(std::string_view code) {
    return app_->call("claude_auth_complete",
                      R"({"code":)" + gateway::testing::json_quote(code) + "}");
  }

  // Fixes the client id, so the expected request body does not depend on the machine's
  // environment.
  EnvSetting client_id_{"TESSARY_CLAUDE_CLIENT_ID", "cid"};
  std::shared_ptr<platform::headless::RecordingOpener> opener_ =
      std::make_shared<platform::headless::RecordingOpener>();
  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<gateway::testing::GatewayApp> app_;
};

TEST_F(ClaudeAuthFlowTest, BeginOpensTheUrlAndCompleteExchangesTheCode) {
  token_reply(test::Reply::text(
      200, R"({"access_token":"AT","refresh_token":"RT","scope":"user:inference x"})",
      "application/json"));
  const std::string state = begin();
  // Copied before complete, which takes the pending sign-in out.
  const auto pending = pending_sign_in_peek();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->state, state);
  EXPECT_EQ(pending->verifier.size(), 43u);
  EXPECT_EQ(pending->verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  ASSERT_EQ(opener_->urls().size(), 1u);
  // The closing "&" makes sure the challenge is the whole value and not just its beginning.
  EXPECT_NE(opener_->urls()[0].find("code_challenge=" + pkce_challenge(pending->verifier) + "&"),
            std::string::npos);

  EXPECT_EQ(complete("  the-code#" + state + "\n"),
            ok(R"({"access_token":"AT","refresh_token":"RT","expires_at":null,)"
               R"("scopes":["user:inference","x"]})"));
  const auto sent = service_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, json::to_json(token_request_body("the-code", "cid", *pending)));
  // Success uses the sign-in up as well, so a second try finds none.
  EXPECT_EQ(complete("the-code"), err(sentence("no sign-in in progress \u2014 start again")));
}

TEST_F(ClaudeAuthFlowTest, EveryFailureUsesTheSignInUp) {
  const std::string used_up = sentence("no sign-in in progress \u2014 start again");
  struct Case {
    std::optional<test::Reply> reply;
    std::string pasted;
    std::string error;
  };
  // Cases without a reply are refused on the pasted text alone. "#abc" shows that the empty code
  // is reported before the wrong state, while "code" and "code#" reach the exchange without a
  // state to compare. The columns point at where reading stopped: 34 is the end of the second
  // access_token key, 21 the closing brace, 22 the stray x, and 25 the bracket closing an array.
  const std::vector<Case> cases = {
      {std::nullopt, " \n\t ", "that code looks empty \u2014 copy it again from the browser"},
      {std::nullopt, "#abc", "that code looks empty \u2014 copy it again from the browser"},
      {std::nullopt, "code#other-state",
       "that code is from a different sign-in \u2014 start again"},
      {test::Reply::text(401, "no"), "code", "token exchange rejected (401 Unauthorized)"},
      {test::Reply::text(200, R"({"access_token":"a","access_token":"b"})"), "code#",
       "token response was not readable: duplicate field `access_token` at line 1 column 34"},
      {test::Reply::text(200, R"({"refresh_token":"r"})"), "code",
       "token response was not readable: missing field `access_token` at line 1 column 21"},
      {test::Reply::text(200, R"({"access_token":"a"} x)"), "code",
       "token response was not readable: trailing characters at line 1 column 22"},
      {test::Reply::text(200, R"(["token",null,60,"s1 s2"])"), "code",
       "token response was not readable: invalid type: sequence, expected struct TokenResponse "
       "at line 1 column 25"},
  };
  for (const auto& c : cases) {
    service_ = nullptr;  // keeps the route list per case short
    SetUp();
    if (c.reply) token_reply(*c.reply);
    begin();
    const auto answer = complete(c.pasted);
    EXPECT_EQ(answer, err(sentence(c.error))) << c.pasted;
    // The same text now gives the other error even when it is blank, so the pending sign-in is
    // looked for before the text is judged.
    EXPECT_EQ(complete(c.pasted), err(used_up)) << c.pasted;
  }
}

// A request that got no answer says why, after the URL it was sent to.
TEST_F(ClaudeAuthFlowTest, AnUnansweredExchangeNamesTheTransportsCause) {
  token_reply(test::Reply::close_connection());
  const std::string state = begin();
  const auto answer = complete("code#" + state);
  ASSERT_EQ(answer.kind, shell::InvokeResponse::Kind::kErr);
  const std::string start = "\"token exchange failed: error sending request for url (https://" +
                            std::string(config::kClaudeTokenHost) + "/v1/oauth/token) <- ";
  // Only the beginning is compared, since the cause after the arrow comes from the transport.
  EXPECT_EQ(answer.json_text.substr(0, start.size()), start) << answer.json_text;
  // The extra 1 is the closing quote of the JSON string, so at least one character of cause must
  // be there.
  EXPECT_GT(answer.json_text.size(), start.size() + 1) << answer.json_text;
}

TEST_F(ClaudeAuthFlowTest, ASecondBeginReplacesTheFirstAndAnOpenerFailureKeepsIt) {
  const std::string first = begin();
  const std::string second = begin();
  EXPECT_NE(first, second);
  // This failure also uses up the second sign-in, so the one found at the end can only come from
  // the begin whose opener failed.
  EXPECT_EQ(complete("code#" + first),
            err(sentence("that code is from a different sign-in \u2014 start again")));

  opener_->fail_with("no browser");
  EXPECT_EQ(app_->call("claude_auth_begin"), err(sentence("no browser")));
  EXPECT_TRUE(pending_sign_in_peek().has_value());
}

}  // namespace
}  // namespace tessary::claude_auth
