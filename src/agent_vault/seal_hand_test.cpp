/*
 * Runs the agent_vault_seal_hand command through a whole VaultApp against a fake service that
 * plays both the api and the auth origin on one port. The route handlers answer with whatever
 * serve() stored last, so a test sets the statement and the keys document first and then calls
 * seal(). Results are judged by opening the envelope with the test's own intake key, by the error
 * JSON, and by the requests the service recorded.
 */
#include "agent_vault/seal_hand.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "agent_vault/vault_test_support.hpp"

namespace tessary::agent_vault {
namespace {

using nlohmann::json;
using shell::testing::err;
using testing::IntakeFields;
using testing::VaultApp;

// The JSON text of an expected error; without a status the member is left out altogether, not
// written as null.
std::string error(std::string_view kind, std::optional<int> status = std::nullopt) {
  json e = {{"kind", kind}};
  if (status) e["status"] = *status;
  return e.dump();
}

class SealHandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service has to run first, since its port and CA certificate go into the app's client
    // injection and into both origins.
    service_ = gateway::testing::start_service();
    ASSERT_NE(service_, nullptr);
    service_->add_route(test::RouteMatch::exact("GET", "/v2/agents/agent_1/vault/intake-key"),
                        [this](const test::RequestRecord&) {
                          std::lock_guard lock(mutex_);
                          return test::Reply::text(statement_status_, statement_,
                                                   "application/json");
                        });
    service_->add_route(test::RouteMatch::exact("GET", "/.well-known/tessary-vault-keys"),
                        [this](const test::RequestRecord&) {
                          std::lock_guard lock(mutex_);
                          return test::Reply::text(200, keys_, "application/json");
                        });
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    app_ = std::make_unique<VaultApp>(std::move(injection), testing::test_signer_tables());
    const json args = {{"authUrl", gateway::testing::origin(config::kAuthHost, service_->port())},
                       {"apiUrl", gateway::testing::origin(config::kApiHost, service_->port())}};
    ASSERT_EQ(app_->call("gateway_init", args), shell::testing::ok("null"));
    // The default is a good statement wrapped in "data", which seal_hand unwraps.
    serve({{"data", testing::intake_statement_json({})}});
  }

  void serve(const json& statement, int status = 200,
             json keys = {{"transitions", json::array()}}) {
    // The handlers take the same lock, so a request sees the statement, status and keys of one
    // serve() call and no mixture.
    std::lock_guard lock(mutex_);
    statement_ = statement.dump();
    statement_status_ = status;
    keys_ = keys.dump();
  }

  static json seal_args() {
    return {
        {"orgId", "org_1"},
        {"agentId", "agent_1"},
        {"itemType", "login"},
        {"binding", {{"z", 1}, {"a", "x/\xc3\xa9"}}},
        {"secret", {{"password", "p\x1f/\xc3\xa9"}, {"nested", {{"b", {1, 2}}, {"a", nullptr}}}}}};
  }
  shell::InvokeResponse seal(const json& args) { return app_->call("agent_vault_seal_hand", args); }

  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<VaultApp> app_;
  // Guards the three members below.
  std::mutex mutex_;
  std::string statement_;
  int statement_status_ = 200;
  std::string keys_;
};

TEST_F(SealHandTest, SealsTheSortedPlaintextToTheVerifiedIntakeKey) {
  const auto reply = seal(seal_args());
  ASSERT_EQ(reply.kind, shell::InvokeResponse::Kind::kOkJson) << reply.json_text;
  // Compared as text because parsing would lose the order of the envelope's members.
  EXPECT_TRUE(reply.json_text.starts_with(
      R"({"v":1,"alg":"xwing768+a256gcm","purpose":"intake","keyId":"ik_1","sessionId":")"))
      << reply.json_text;
  const json envelope = json::parse(reply.json_text);
  EXPECT_EQ(envelope["sessionId"].get<std::string>().size(), 22u);
  EXPECT_EQ(testing::open_intake(envelope, "org_1", "agent_1", ""),
            "{\"binding\":{\"a\":\"x/\xc3\xa9\",\"z\":1},\"secret\":{\"nested\":{\"a\":null,"
            "\"b\":[1,2]},\"password\":\"p\\u001f/\xc3\xa9\"},\"type\":\"login\",\"v\":1}");
  // The statement's signer is pinned: one request, to the api origin.
  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("host"),
            gateway::testing::origin(config::kApiHost, service_->port()).substr(8));
}

TEST_F(SealHandTest, AnItemAndAnEmptyBindingAreSealedAsGiven) {
  json args = seal_args();
  // Eight characters after the prefix are accepted; the seven of vit_1234567 are refused further
  // down.
  args["itemId"] = "vit_abcdefgh";
  args["binding"] = json::object();
  const auto reply = seal(args);
  ASSERT_EQ(reply.kind, shell::InvokeResponse::Kind::kOkJson) << reply.json_text;
  // The item id is part of what the envelope is bound to, so opening is given the same one.
  const auto plaintext =
      testing::open_intake(json::parse(reply.json_text), "org_1", "agent_1", "vit_abcdefgh");
  ASSERT_TRUE(plaintext);
  EXPECT_TRUE(plaintext->starts_with(R"({"binding":{},"secret":)")) << *plaintext;
}

TEST_F(SealHandTest, ARotatedSignerIsReachedThroughTheAuthOrigin) {
  // The statement is signed by A, which is not pinned, so the walk has to go from p1 to A over the
  // one transition served here.
  serve(testing::intake_statement_json({}, "A"), 200,
        {{"data", {{"transitions", {testing::rotation_p1_to_a()}}}}});
  const auto reply = seal(seal_args());
  ASSERT_EQ(reply.kind, shell::InvokeResponse::Kind::kOkJson) << reply.json_text;
  const auto requests = service_->requests();
  // The statement comes first and the keys document second, since the statement's signer decides
  // whether the document is needed.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path(), "/.well-known/tessary-vault-keys");
  EXPECT_EQ(requests[1].header("host"),
            gateway::testing::origin(config::kAuthHost, service_->port()).substr(8));
  EXPECT_TRUE(testing::open_intake(json::parse(reply.json_text), "org_1", "agent_1", ""));
}

TEST_F(SealHandTest, UntrustedStatementsAreRefused) {
  struct Case {
    const char* name;
    json statement;
    json keys = {{"transitions", json::array()}};
  };
  IntakeFields expired;
  expired.expires_at = "2020-01-01T00:00:00Z";
  IntakeFields offset;
  // This lies far in the future, so it is the +00:00 spelling in place of Z that gets refused.
  offset.expires_at = "2099-01-01T00:00:00+00:00";
  IntakeFields other_agent;
  other_agent.agent_id = "agent_2";
  json extra = testing::intake_statement_json({});
  extra["note"] = "unsigned";
  // For the signer A case the keys document holds no transitions, so the walk ends where it began,
  // at p1.
  const std::vector<Case> cases = {
      {"expired", testing::intake_statement_json(expired)},
      {"offset", testing::intake_statement_json(offset)},
      {"another agent", testing::intake_statement_json(other_agent)},
      {"extra member", extra},
      {"signer the chain does not reach", testing::intake_statement_json({}, "A")},
      {"not JSON-shaped", json("text")},
  };
  for (const auto& c : cases) {
    serve(c.statement, 200, c.keys);
    EXPECT_EQ(seal(seal_args()), err(error("intakeUntrusted"))) << c.name;
  }
  // A failed request is no verdict on the statement, so the gateway's own kind and status come
  // through.
  serve(json::object(), 404);
  EXPECT_EQ(seal(seal_args()), err(error("notFound", 404)));
}

TEST_F(SealHandTest, ArgumentsThatBreakTheirRulesSendNothing) {
  // Each change breaks one rule of otherwise good arguments; the name of 65 characters is one over
  // the limit.
  const std::vector<std::function<void(json&)>> changes = {
      [](json& a) { a["secret"] = json::object(); },
      [](json& a) { a["secret"]["Upper"] = 1; },
      [](json& a) { a["binding"]["with-dash"] = 1; },
      [](json& a) { a["binding"][std::string(65, 'a')] = 1; },
      [](json& a) { a["itemType"] = "log-in"; },
      [](json& a) { a["itemId"] = "vit_1234567"; },
      [](json& a) { a["orgId"] = "-org"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    json args = seal_args();
    changes[i](args);
    EXPECT_EQ(seal(args), err(error("other"))) << i;
  }
  // The arguments are checked before the first co_await, so none of the refused calls reached the
  // service.
  EXPECT_TRUE(service_->requests().empty());
  // A secret of the wrong JSON type is turned down while the command's arguments are read, hence
  // the different message.
  json args = seal_args();
  args["secret"] = "not an object";
  EXPECT_EQ(seal(args).json_text,
            json("invalid args `secret` for command `agent_vault_seal_hand`: invalid type: string "
                 "\"not an object\", expected a map")
                .dump());
}

TEST_F(SealHandTest, TwoSealsOfTheSameSecretShareNothing) {
  const json first = json::parse(seal(seal_args()).json_text);
  const json second = json::parse(seal(seal_args()).json_text);
  // Equal values here would mean that session, encapsulation or nonce had been reused between two
  // seals.
  for (const char* member : {"sessionId", "kemCt", "nonce", "ct"}) {
    EXPECT_NE(first[member], second[member]) << member;
  }
}

}  // namespace
}  // namespace tessary::agent_vault
