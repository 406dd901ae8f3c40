/*
 * Drives the vault commands through the app's IPC calls against a fake HTTPS service, with a test
 * clock and a test clipboard. A test sets a script for the service's next answers, prepares a key,
 * reveals with it, then compares the reply text and the request bodies the service recorded. The
 * script and the bodies are shared between the test and the route handler, so a mutex guards both.
 * Time moves when a test advances the clock, which lets it stand between a deadline and the later
 * timer.
 */
#include "agent_vault/vault_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "agent_vault/vault_test_support.hpp"
#include "base/unix_time.hpp"

namespace tessary::agent_vault {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::testing::err;
using shell::testing::ok;
using testing::VaultApp;

constexpr std::string_view kOrg = "org_1";
constexpr std::string_view kAgent = "agent_1";
constexpr std::string_view kItem = "vit_abcdefgh";
constexpr std::string_view kPlaintext = R"({"obj":{"b":1,"a":true},"pin":1234,"pw":"hunter2"})";

// The expected error as compact text with its members sorted by name, for example
// {"kind":"other","status":500}. The status appears only when the error came from a service
// answer; a local refusal has none.
std::string error(std::string_view kind, std::optional<int> status = std::nullopt) {
  json e = {{"kind", kind}};
  if (status) e["status"] = *status;
  return e.dump();
}

// How the fake service answers a reveal.
struct RevealScript {
  int status = 200;
  // Sent with each status other than 200 and 204.
  std::string error_body;
  std::string plaintext{kPlaintext};
  std::optional<std::string> key_id;  // the envelope's keyId and context key; default the prepId
  std::string item{kItem};            // the item the envelope is sealed for
  bool wrap = true;                   // {"data": {"sealed": ...}}
  bool repeat_member = false;         // the envelope names "v" twice
};

RevealScript answering(int status, std::string body = "") {
  RevealScript s;
  s.status = status;
  s.error_body = std::move(body);
  return s;
}
// Starts from the script of a successful reveal and lets the caller spoil one part of it.
RevealScript changed(const std::function<void(RevealScript&)>& change) {
  RevealScript s;
  change(s);
  return s;
}

class VaultCommandsTest : public ::testing::Test {
 public:
  void SetUp() override {
    service_ = gateway::testing::start_service();
    // A fatal check, since the route below needs the service.
    ASSERT_NE(service_, nullptr);
    service_->add_route(test::RouteMatch::when([](const test::RequestRecord& r) {
                          return r.method == "POST" && r.path().ends_with("/reveal");
                        }),
                        [this](const test::RequestRecord& r) { return reveal_reply(r); });
    app_ = make_app(testing::test_signer_tables());
  }

  // With init false the app is never told its origins, which is the state before gateway_init. The
  // signer tables are a parameter so that a test can leave the host without a pinned signer.
  std::unique_ptr<VaultApp> make_app(VaultSignerTables tables, bool init = true) {
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    auto app = std::make_unique<VaultApp>(std::move(injection), std::move(tables));
    if (init) {
      const json args = {{"authUrl", gateway::testing::origin(config::kAuthHost, service_->port())},
                         {"apiUrl", gateway::testing::origin(config::kApiHost, service_->port())}};
      EXPECT_EQ(app->call("gateway_init", args), ok("null"));
    }
    return app;
  }

  test::Reply reveal_reply(const test::RequestRecord& r) {
    RevealScript script;
    {
      // The script is copied and the body recorded under the lock, and the slower sealing runs
      // after it is released. The body is recorded before the status is looked at, so refused
      // requests count in bodies() too.
      std::lock_guard lock(mutex_);
      script = script_;
      bodies_.push_back(r.body);
    }
    if (script.status == 204) {
      test::Reply reply;
      reply.status = 204;
      return reply;
    }
    if (script.status != 200) {
      return test::Reply::text(script.status, script.error_body, "application/json");
    }
    const json body = json::parse(r.body);
    // Normally the envelope answers to the id the client sent, which is its prepId. A scripted
    // key_id breaks that link while the rest stays valid.
    const std::string key_id = script.key_id.value_or(body["recipientKeyId"].get<std::string>());
    json envelope = testing::seal_reveal(body["recipientPublicKey"], script.plaintext, kOrg, kAgent,
                                         script.item, key_id);
    std::string sealed = envelope.dump();
    // A JSON object in memory cannot hold a name twice, so the repeat is spliced into the text:
    // substr(1) drops the opening brace and the new prefix supplies one with an extra "v".
    if (script.repeat_member) sealed = R"({"v":1,)" + sealed.substr(1);
    const std::string reply =
        script.wrap ? R"({"data":{"sealed":)" + sealed + "}}" : R"({"sealed":)" + sealed + "}";
    return test::Reply::text(200, reply, "application/json");
  }

  void script(RevealScript s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  // Expects success, so tests of a refused prepare call the command directly.
  json prepare(std::string_view agent = kAgent, std::string_view item = kItem) {
    const auto reply =
        app_->call("agent_vault_reveal_prepare", {{"agentId", agent}, {"itemId", item}});
    EXPECT_EQ(reply.kind, shell::InvokeResponse::Kind::kOkJson) << reply.json_text;
    return json::parse(reply.json_text);
  }
  // The org, agent and item are fixed to the constants. A key prepared for another agent or item
  // therefore does not match these arguments.
  static json reveal_args(const json& prep_id, std::string_view field = "pw") {
    return {{"orgId", kOrg},     {"agentId", kAgent}, {"itemId", kItem}, {"stepUpToken", "step-up"},
            {"prepId", prep_id}, {"field", field}};
  }
  shell::InvokeResponse reveal(const json& args) { return app_->call("agent_vault_reveal", args); }

  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<VaultApp> app_;
  std::mutex mutex_;
  RevealScript script_;
  std::vector<std::string> bodies_;
};

TEST_F(VaultCommandsTest, RevealOpensEveryFieldAndKeepsThemThirtySeconds) {
  const json prepared = prepare();
  const std::string prep_id = prepared["prepId"];
  EXPECT_TRUE(prep_id.starts_with("rk_"));
  // Three characters of prefix and 22 of random id make 25; the reveal's "rvl_" prefix makes its
  // id 26 below.
  EXPECT_EQ(prep_id.size(), 25u);

  // Read before the reveal; the clock stands still until advanced, so hideAt can be compared
  // exactly.
  const std::uint64_t wall = unix_time_millis(app_->clock().system_now());
  const auto reply = reveal(reveal_args(prep_id));
  ASSERT_EQ(reply.kind, shell::InvokeResponse::Kind::kOkJson) << reply.json_text;
  // The order of the members is checked on the raw text, because parsing would lose it.
  EXPECT_TRUE(reply.json_text.starts_with(R"({"revealId":"rvl_)")) << reply.json_text;
  EXPECT_NE(reply.json_text.find(R"(,"fields":{)"), std::string::npos);
  EXPECT_NE(reply.json_text.find(R"(},"hideAt":)"), std::string::npos);
  const json revealed = json::parse(reply.json_text);
  EXPECT_EQ(revealed["revealId"].get<std::string>().size(), 26u);
  // Each field comes back as a string. The number 1234 becomes "1234", and the object becomes
  // compact JSON with its members sorted, so b before a turns into a before b.
  EXPECT_EQ(revealed["fields"],
            json({{"pw", "hunter2"}, {"pin", "1234"}, {"obj", R"({"a":true,"b":1})"}}));
  EXPECT_EQ(revealed["hideAt"], wall + 30'000);

  // What was sent: the four members, and a key whose hash the prepare answered.
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0]);
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body["stepUpToken"], "step-up");
  EXPECT_EQ(body["recipientKeyId"], prep_id);
  EXPECT_EQ(body["field"], "pw");
  EXPECT_EQ(recipient_key_hash(testing::unb64(body["recipientPublicKey"].get<std::string>())),
            prepared["recipientKeyHash"]);
  EXPECT_EQ(service_->requests().back().path(),
            "/v2/agents/agent_1/vault/items/vit_abcdefgh/reveal");

  // The reveal lives for 30 s: a copy finds it before, not after, even before its timer ran.
  const json copy = {{"revealId", revealed["revealId"]}, {"field", "pin"}};
  EXPECT_EQ(app_->call("agent_vault_copy", copy), ok("null"));
  EXPECT_EQ(app_->clipboard().text(), u"1234");
  // The reveal is still live here; only the field name is unknown.
  EXPECT_EQ(app_->call("agent_vault_copy", {{"revealId", revealed["revealId"]}, {"field", "x"}}),
            err(error("other")));
  // At exactly 30 s the deadline has come, while the sweep timer is due 250 ms later. The refusal
  // below therefore comes from the deadline itself.
  app_->advance(30s);
  EXPECT_EQ(app_->call("agent_vault_copy", copy), err(error("other")));
  EXPECT_EQ(app_->vault().live_reveal_count(), 0u);
}

// Each case returns an id that the fixed reveal arguments can no longer use, or never could. The
// answer is the same for all six and carries no status, as the vault refuses without asking the
// service.
TEST_F(VaultCommandsTest, APreparedKeyServesOneRevealForItsAgentAndItemWithinFiveMinutes) {
  struct Case {
    const char* name;
    std::function<std::string(VaultCommandsTest&)> prepare_and_spoil;
    json overrides;
  };
  const std::vector<Case> cases = {
      {"used twice",
       [](VaultCommandsTest& t) {
         const std::string id = t.prepare()["prepId"];
         // The first use must succeed, or the second would prove nothing.
         EXPECT_EQ(t.reveal(reveal_args(id)).kind, shell::InvokeResponse::Kind::kOkJson);
         return id;
       },
       json::object()},
      {"another agent", [](VaultCommandsTest& t) { return t.prepare("agent_2")["prepId"]; },
       json::object()},
      {"another item",
       [](VaultCommandsTest& t) { return t.prepare(kAgent, "vit_zzzzzzzz")["prepId"]; },
       json::object()},
      {"forgotten",
       [](VaultCommandsTest& t) {
         const std::string id = t.prepare()["prepId"];
         EXPECT_EQ(t.app_->call("agent_vault_forget", {{"revealId", id}}), ok("null"));
         return id;
       },
       json::object()},
      {"older than 300 s",
       [](VaultCommandsTest& t) {
         const std::string id = t.prepare()["prepId"];
         // Exactly 300 s is already too late; the timer would sweep only at 300.250 s.
         t.app_->advance(300s);
         return id;
       },
       json::object()},
      {"unknown", [](VaultCommandsTest&) { return std::string("rk_unknown"); }, json::object()},
  };
  for (const auto& c : cases) {
    const std::string id = c.prepare_and_spoil(*this);
    EXPECT_EQ(reveal(reveal_args(id)), err(error("stepUpInvalid"))) << c.name;
  }
}

TEST_F(VaultCommandsTest, AFailedRevealStillConsumesThePreparedKey) {
  script(answering(422, R"({"error":{"code":"STEP_UP_INVALID"}})"));
  const std::string id = prepare()["prepId"];
  // The status 422 shows that this refusal came from the service. The next one has the same kind
  // but no status: the key was gone, even though the service would now answer well.
  EXPECT_EQ(reveal(reveal_args(id)), err(error("stepUpInvalid", 422)));
  script(RevealScript{});
  EXPECT_EQ(reveal(reveal_args(id)), err(error("stepUpInvalid")));

  // A broken orgId is refused before anything is sent, and consumes the key too.
  const std::string next = prepare()["prepId"];
  json args = reveal_args(next);
  args["orgId"] = ".org";
  EXPECT_EQ(reveal(args), err(error("other")));
  EXPECT_EQ(reveal(reveal_args(next)), err(error("stepUpInvalid")));
  // Of the four reveals above only the first reached the service.
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(VaultCommandsTest, ServiceRepliesBecomeVaultErrors) {
  struct Case {
    RevealScript script;
    // An empty text stands for a reveal that succeeds.
    std::string expected;
  };
  // The error code is read at the top level or under "error", and it must match as a whole:
  // "vault_locked_not" is not a lock. A code that is no string leaves the status to decide, so 403
  // with 7 is plain forbidden. An envelope bound to another key id or item fails as crypto, as
  // does a plaintext that is not an object, while a repeated member is refused as other.
  const std::vector<Case> cases = {
      {answering(422, R"({"code":"STEP_UP_REQUIRED"})"), error("stepUpInvalid", 422)},
      {answering(422, R"({"code":"OTHER"})"), error("other", 422)},
      {answering(503), error("unavailable", 503)},
      {answering(500), error("other", 500)},
      {answering(409, R"({"error":{"code":"vault_locked"}})"), error("locked", 409)},
      {answering(409, R"({"code":"vault_locked_not"})"), error("other", 409)},
      {answering(403, R"({"error":{"code":"vault_write_only"}})"), error("writeOnly", 403)},
      {answering(403, R"({"error":{"code":7}})"), error("forbidden", 403)},
      {answering(404), error("notFound", 404)},
      {answering(204), error("other")},
      {changed([](RevealScript& s) { s.key_id = "rk_another"; }), error("crypto")},
      {changed([](RevealScript& s) { s.item = "vit_otheritem"; }), error("crypto")},
      {changed([](RevealScript& s) { s.plaintext = R"(["not","an","object"])"; }), error("crypto")},
      {changed([](RevealScript& s) { s.repeat_member = true; }), error("other")},
      {changed([](RevealScript& s) { s.wrap = false; }), ""},
  };
  for (const auto& c : cases) {
    script(c.script);
    // A fresh key for each case, since the case before has used up its own.
    const auto reply = reveal(reveal_args(prepare()["prepId"]));
    if (c.expected.empty()) {
      EXPECT_EQ(reply.kind, shell::InvokeResponse::Kind::kOkJson) << reply.json_text;
    } else {
      EXPECT_EQ(reply, err(c.expected)) << c.script.status << " " << c.script.error_body;
    }
  }
}

TEST_F(VaultCommandsTest, ArgumentsThatBreakTheirRulesAreRefusedBeforeAnythingIsSent) {
  // Each pair replaces one argument of an otherwise valid reveal.
  for (const auto& [member, value] :
       std::vector<std::pair<std::string, std::string>>{{"field", "Bad-Field"},
                                                        {"field", std::string(65, 'a')},
                                                        {"field", ""},
                                                        {"stepUpToken", ""},
                                                        {"agentId", "-agent"},
                                                        {"itemId", "vit_1234567"}}) {
    json args = reveal_args(prepare()["prepId"]);
    args[member] = value;
    // A prepare for another agent or item is no usable key: the reveal says stepUpInvalid.
    const auto expected =
        member == "agentId" || member == "itemId" ? error("stepUpInvalid") : error("other");
    EXPECT_EQ(reveal(args), err(expected)) << member << "=" << value;
  }
  EXPECT_TRUE(bodies().empty());
  // A missing or mistyped argument is the IPC layer's refusal, not a vault error.
  json args = reveal_args("rk_x");
  // The argument types are checked before the command body runs, so the made-up prepId is never
  // looked up.
  args["stepUpToken"] = 5;
  EXPECT_EQ(reveal(args).json_text,
            json(R"(invalid args `stepUpToken` for command `agent_vault_reveal`: invalid type: )"
                 R"(integer `5`, expected a string)")
                .dump());
}

// Three refusals in the order the prepare checks them: an item id with seven characters after its
// prefix where kItem has eight, then a gateway without origins, then a host for which the empty
// tables pin no signer.
TEST_F(VaultCommandsTest, PrepareNeedsConfiguredOriginsWithAPinnedSigner) {
  EXPECT_EQ(
      app_->call("agent_vault_reveal_prepare", {{"agentId", kAgent}, {"itemId", "vit_1234567"}}),
      err(error("other")));
  auto unconfigured = make_app(testing::test_signer_tables(), /*init=*/false);
  EXPECT_EQ(
      unconfigured->call("agent_vault_reveal_prepare", {{"agentId", kAgent}, {"itemId", kItem}}),
      err(error("unavailable")));
  auto unpinned = make_app({});
  EXPECT_EQ(unpinned->call("agent_vault_reveal_prepare", {{"agentId", kAgent}, {"itemId", kItem}}),
            err(error("intakeUntrusted")));
}

TEST_F(VaultCommandsTest, TimedTasksSweepBothMaps) {
  const std::string id = prepare()["prepId"];
  ASSERT_EQ(reveal(reveal_args(id)).kind, shell::InvokeResponse::Kind::kOkJson);
  prepare();
  // Three timers: one for each prepare and one for the reveal. The first key's timer still runs
  // although its key is used up. Waiting until all three sleep matters, because a task that began
  // its sleep after the advance would count from the later time.
  ASSERT_TRUE(testing::eventually([&] { return app_->clock().pending_sleeps() == 3; }));
  EXPECT_EQ(app_->vault().live_reveal_count(), 1u);
  EXPECT_EQ(app_->vault().prepared_key_count(), 1u);
  // The reveal's timer fires, and its sweep leaves the second key alone, which has 300 s to live.
  app_->advance(30'250ms);
  EXPECT_TRUE(testing::eventually([&] { return app_->vault().live_reveal_count() == 0; }));
  EXPECT_EQ(app_->vault().prepared_key_count(), 1u);
  // 30.250 s and 270 s add up to 300.250 s, the wait of the prepare timers.
  app_->advance(270s);
  EXPECT_TRUE(testing::eventually([&] { return app_->vault().prepared_key_count() == 0; }));
}

TEST_F(VaultCommandsTest, ForgetAlwaysAnswersNull) {
  const std::string id = prepare()["prepId"];
  const json reply = json::parse(reveal(reveal_args(id)).json_text);
  // The second round forgets an id that is already gone and gets the same answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(app_->call("agent_vault_forget", {{"revealId", reply["revealId"]}}), ok("null"));
  }
  EXPECT_EQ(app_->call("agent_vault_forget", {{"revealId", "nothing"}}), ok("null"));
  EXPECT_EQ(app_->call("agent_vault_copy", {{"revealId", reply["revealId"]}, {"field", "pw"}}),
            err(error("other")));
}

TEST_F(VaultCommandsTest, RevealCopyPutsOneFieldOnTheClipboardAndKeepsNothing) {
  const json args = reveal_args(prepare()["prepId"], "pw");
  EXPECT_EQ(app_->call("agent_vault_reveal_copy", args), ok("null"));
  EXPECT_EQ(app_->clipboard().text(), u"hunter2");
  // On Windows a zero under this format name keeps the text out of the clipboard history.
  EXPECT_EQ(app_->clipboard().format_value("CanIncludeInClipboardHistory"), 0u);
  EXPECT_EQ(app_->vault().live_reveal_count(), 0u);

  // A field the item lacks is noticed only after the reveal, so the key is spent and the second
  // call finds none.
  const json missing = reveal_args(prepare()["prepId"], "nothere");
  EXPECT_EQ(app_->call("agent_vault_reveal_copy", missing), err(error("notFound")));
  EXPECT_EQ(app_->call("agent_vault_reveal_copy", missing), err(error("stepUpInvalid")));

  // The reveal itself goes through, but the held clipboard cannot be written and the command
  // answers other.
  app_->clipboard().hold(true);
  EXPECT_EQ(app_->call("agent_vault_reveal_copy", reveal_args(prepare()["prepId"], "pin")),
            err(error("other")));
}

TEST_F(VaultCommandsTest, CopyCodeTakesFourToTenAsciiLettersOrDigits) {
  // Text from elsewhere lies there first, so the check after the loop shows that a refused code
  // leaves the clipboard untouched.
  app_->clipboard().copy_from_elsewhere(u"theirs");
  // In turn: three characters, eleven, a hyphen, a letter outside ASCII and a space. The fourth
  // literal is split because a hex escape runs on through hex digits and would swallow "bcd".
  for (const char* code : {"abc", "abcdefghijk", "Ab-1",
                           "\xc3\x85"
                           "bcd",
                           "ab cd"}) {
    EXPECT_EQ(app_->call("agent_vault_copy_code", {{"code", code}}), err(error("other"))) << code;
  }
  EXPECT_EQ(app_->clipboard().text(), u"theirs");
  // Four characters here and ten below are the two ends of the accepted range.
  EXPECT_EQ(app_->call("agent_vault_copy_code", {{"code", "Ab12"}}), ok("null"));
  EXPECT_EQ(app_->clipboard().text(), u"Ab12");
  EXPECT_EQ(app_->call("agent_vault_copy_code", {{"code", "Z9y8X7w6V5"}}), ok("null"));
  app_->clipboard().hold(true);
  EXPECT_EQ(app_->call("agent_vault_copy_code", {{"code", "Ab12"}}), err(error("other")));
}

}  // namespace
}  // namespace tessary::agent_vault
