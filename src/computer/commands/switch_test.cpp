/*
 * Tests the switch command and its record helpers at three levels. Plain tests check the record
 * builder and the replacement rule. SwitchTest runs the command with an in-process API callback
 * that records requests and returns preset replies, so a test can look at the answer, the book,
 * the store and the requests together. SwitchRaceTest swaps that callback for the gateway talking
 * to a fake service, holds one request there, lets a second change land, then opens the gate and
 * checks which change won.
 */
#include "computer/commands/switch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/task_handle.hpp"
#include "base/json/reader.hpp"
#include "computer/commands/commands_test_support.hpp"
#include "computer/commands/status.hpp"
#include "computer/tools/tool_names.hpp"
#include "gateway/gateway_error_body_read.hpp"
#include "local_mcp/api_service_test_support.hpp"
#include "local_mcp/device_connections.hpp"
#include "local_mcp/relay_records.hpp"
#include "platform/device_name.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/log_capture.hpp"

namespace tessary::computer {
namespace {

using ApiResult = std::expected<json::Value, gateway::GatewayApiError>;
using testing::kPersonA;
using testing::kPersonB;

// Fixture whose API callback stands in for the service; tests steer it through the reply fields
// and the hook before calling `set`.
class SwitchTest : public testing::CommandsFixture {
 protected:
  SwitchTest() {
    local_mcp::LocalMcpEnvironment env = environment();
    env.version = "0.1.674";
    env.device_id = [this]() -> std::optional<std::string> { return device_id_; };
    // Each request adds one entry to `calls_` and one to `bodies_`, with null for a missing body,
    // so the same index in both means the same request. The hook runs before the reply is chosen,
    // that is, while the switch call is still waiting for its registration or revoke.
    env.api = [this](std::string method, std::string path,
                     std::optional<json::Value> body) -> boost::asio::awaitable<ApiResult> {
      calls_.push_back(method + " " + path);
      bodies_.push_back(body.value_or(nullptr));
      if (during_call_) during_call_();
      co_return method == "DELETE" ? delete_reply_ : reply_;
    };
    mcp_ = std::make_shared<local_mcp::LocalMcpState>(std::move(env));
  }
  // Stops the relay while the members captured by the callbacks through `this` still exist.
  ~SwitchTest() override { local_mcp::relay_stop(*mcp_); }

  // Gives the status JSON on success, or "error " followed by the error text, whose own quotation
  // marks stay in it.
  std::string set(bool enabled, std::string org = "org-1") {
    auto outcome = block_on(computer_use_set_enabled(enabled, std::move(org), mcp_, computer_));
    return outcome ? outcome->json_text : "error " + outcome.error();
  }
  std::optional<local_mcp::ServerRecord> record() {
    return block_on(local_mcp::local_mcp_find_server(*mcp_, std::string(kBuiltinComputerId)));
  }
  void store(local_mcp::ServerRecord record) {
    block_on(local_mcp::builtin_server_add(*mcp_, std::move(record)));
  }
  // The name "Old", device "dev-0" and connection "dc-old" differ from what a switch call would
  // write, so a test can tell a kept record from a new one.
  local_mcp::ServerRecord stored_record(std::string_view person, std::optional<std::string> org) {
    local_mcp::ServerRecord record = builtin_computer_server_record_of(
        "dev-0", person, "Old", json::Value::array(), std::chrono::system_clock::now());
    record.org_id = std::move(org);
    record.connection_id = "dc-old";
    return record;
  }
  bool person_enabled(std::string_view person) {
    return policy_book_person_enabled(*computer_, std::string(person));
  }

  // The defaults make both directions succeed: a device id is ready, a registration yields dc-1
  // and a revoke is accepted.
  std::optional<std::string> device_id_ = "dev-1";
  ApiResult reply_ = json::Value{{"connectionId", "dc-1"}};
  ApiResult delete_reply_ = json::Value::object();
  std::function<void()> during_call_;
  std::vector<std::string> calls_;
  std::vector<json::Value> bodies_;
};

constexpr std::string_view kPost = "POST /v2/members/me/integrations/device-connections";

TEST(ComputerRecord, NamesAndDiffers) {
  EXPECT_EQ(computer_display_name(std::nullopt), "Computer");
  EXPECT_EQ(computer_display_name("***"), "Computer");
  EXPECT_EQ(computer_display_name("  Ada's-PC_2 (work) "), "Computer on Ada's-PC_2 work");
  // What remains of the name is 7 + 1 + 6 + 1 + 9 = 24 characters, with the "Computer on " prefix
  // on top; letters outside ASCII come through whole.
  EXPECT_EQ(computer_display_name("Çalışma Masası Bilgisayarı Uzun"),
            "Computer on Çalışma Masası Bilgisaya");

  // The second definition has a number for a name and lacks description and schema, to reach the
  // fallbacks of the tool summary.
  const json::Value definitions = json::Value::array(
      {{{"name", "list_apps"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}},
       {{"name", 7}, {"annotations", {{"readOnlyHint", true}}}}});
  // Time zero makes `added_at` a fixed text that can be compared.
  const local_mcp::ServerRecord record = builtin_computer_server_record_of(
      "dev-1", "p", "Computer on Desk", definitions, std::chrono::system_clock::from_time_t(0));
  EXPECT_EQ(record.id, "lm_builtin_computer");
  EXPECT_EQ(record.url, "builtin://computer");
  EXPECT_EQ(record.transport, local_mcp::ServerTransport::kBuiltIn);
  EXPECT_EQ(record.status, local_mcp::ServerStatus::kReady);
  EXPECT_EQ(record.human_id, "p");
  EXPECT_EQ(record.account_label, "Computer on Desk");
  EXPECT_EQ(record.external_account_id, "computer@dev-1");
  EXPECT_EQ(record.server_name, "computer");
  EXPECT_EQ(record.server_version, "0.1.674");
  EXPECT_EQ(record.added_at, "1970-01-01T00:00:00Z");
  // A newly built record belongs to a person but not yet to an organisation or a connection.
  EXPECT_FALSE(record.org_id || record.connection_id || record.relay_token);
  ASSERT_EQ(record.tools.size(), 2u);
  EXPECT_EQ(record.tools[0],
            (local_mcp::ToolSummary{"list_apps", "d", json::Value{{"type", "object"}},
                                    json::Value(nullptr)}));
  EXPECT_EQ(record.tools[1], (local_mcp::ToolSummary{"", std::nullopt, json::Value(nullptr),
                                                     json::Value{{"readOnlyHint", true}}}));

  // Changes one field at a time: organisation unset, then equal, then different, then another
  // person, and last no person at all, which differs although the organisation matches.
  local_mcp::ServerRecord other = record;
  EXPECT_FALSE(builtin_record_differs(other, "p", "org-1"));
  other.org_id = "org-1";
  EXPECT_FALSE(builtin_record_differs(other, "p", "org-1"));
  EXPECT_TRUE(builtin_record_differs(other, "p", "org-2"));
  EXPECT_TRUE(builtin_record_differs(other, "q", "org-1"));
  other.human_id.reset();
  EXPECT_TRUE(builtin_record_differs(other, "p", "org-1"));
}

TEST_F(SwitchTest, TurningOnAddsRegistersAndThenEnables) {
  sign_in(kPersonA, "org-1");
  const json::Value reply = *json::parse(set(true));
  EXPECT_EQ(reply["enabled"], true);
  EXPECT_EQ(reply["connected"], true);
  EXPECT_EQ(reply["connectedOrgId"], "org-1");
  EXPECT_EQ(reply["saved"], true);
  EXPECT_TRUE(person_enabled(kPersonA));
  ASSERT_EQ(calls_, std::vector<std::string>{std::string(kPost)});
  const json::Value& body = bodies_.at(0);
  EXPECT_EQ(body["externalAccountId"], "computer@dev-1");
  // Computed from the machine's own device name, so the expectation holds wherever the test runs.
  EXPECT_EQ(body["displayLabel"], computer_display_name(platform::device_name()));
  // The registration must carry the whole catalogue in the order of `kToolNames`, not just the
  // right number of tools.
  ASSERT_EQ(body["discoveredTools"].size(), kToolNames.size());
  for (std::size_t i = 0; i < kToolNames.size(); ++i) {
    EXPECT_EQ(body["discoveredTools"][i]["name"], kToolNames[i]);
  }
  EXPECT_EQ(computer_events().back(), "computer-use:changed null");

  // Again: the same person's record stays and registers again.
  const std::string added = record()->added_at;
  EXPECT_EQ(json::parse(set(true)).value()["enabled"], true);
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(record()->added_at, added);
  EXPECT_EQ(record()->human_id, kPersonA);
}

TEST_F(SwitchTest, ARecordOfAnotherPersonOrOrganisationIsReplaced) {
  sign_in(kPersonA, "org-1");
  struct Case {
    std::string person;
    std::optional<std::string> org;
    bool replaced;
  };
  // Person and organisation must both fit for a record to stay; an unset organisation fits, so the
  // third row is kept.
  const std::vector<Case> cases = {
      {std::string(kPersonB), "org-1", true},
      {std::string(kPersonA), "org-2", true},
      {std::string(kPersonA), std::nullopt, false},
      {std::string(kPersonA), "org-1", false},
  };
  for (const Case& c : cases) {
    // Each turn starts from an "Old" record again, since the turn before may have replaced or
    // registered it.
    store(stored_record(c.person, c.org));
    ASSERT_EQ(json::parse(set(true)).value()["enabled"], true);
    const auto now = record();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->human_id, kPersonA);
    // A replacement takes its name from `computer_display_name`, which gives "Computer" or
    // "Computer on ...", so "Old" can only survive in a kept record.
    EXPECT_EQ(now->name != "Old", c.replaced) << c.person;
  }
}

TEST_F(SwitchTest, TurningOnFailsWithoutChangingTheBook) {
  sign_out();
  // Both directions need a signed-in person, since the guard runs before they part.
  EXPECT_EQ(set(true), "error \"sign in to Tessary first\"");
  EXPECT_EQ(set(false), "error \"sign in to Tessary first\"");
  sign_in(kPersonA, "org-1");
  device_id_.reset();
  // The missing device id is noticed before anything is added, hence no record afterwards.
  EXPECT_EQ(set(true), "error \"device id not ready yet, try again in a moment\"");
  EXPECT_FALSE(record());
  device_id_ = "dev-1";
  // The blank organisation is refused later, inside the registration: the record has been added by
  // then, but no request has gone out.
  EXPECT_EQ(set(true, "   "), "error \"no active organization\"");
  EXPECT_TRUE(record());
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(person_enabled(kPersonA));

  // A state whose helper path does not exist. It lives on the stack, so the shared pointer gets a
  // deleter that does nothing; `block_on` returns before the state goes away.
  ComputerState without(computer_environment(dir_ / "no-helper.exe"));
  auto outcome = block_on(computer_use_set_enabled(
      true, "org-1", mcp_, std::shared_ptr<ComputerState>(&without, [](ComputerState*) {})));
  EXPECT_EQ(outcome.error(), "\"computer use is not available in this build\"");
  EXPECT_FALSE(person_enabled(kPersonA));
}

TEST_F(SwitchTest, AStopDuringTheRegistrationWins) {
  sign_in(kPersonA, "org-1");
  // Presses Stop from inside the API call, after the command has read the stop count and before it
  // enables the person.
  during_call_ = [this] { computer_stop_by_person(*computer_); };
  test::LogCapture capture({std::string(kCommandsLogTarget)});
  const json::Value reply = *json::parse(set(true));
  // A Stop is not an error: the call answers normally, with the switch off.
  EXPECT_EQ(reply["enabled"], false);
  EXPECT_FALSE(person_enabled(kPersonA));
  // No later switch call was made, so the log must give the Stop reason and not the overtaken one.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"INFO app_lib::computer::commands: computer: Stop came while "
                                     "connecting, so computer use stayed off"});
}

TEST_F(SwitchTest, TurningOffWithdrawsEveryGrantKeepsAsksAndRevokesOnlyTheOwnRecord) {
  sign_in(kPersonA, "org-1");
  ASSERT_EQ(json::parse(set(true)).value()["enabled"], true);
  // Set directly in the book, so that after A switches off somebody is still enabled.
  computer_->book.lock()->people[std::string(kPersonB)].enabled = true;
  // Both grants have an hour left, so their absence later comes from the switch and not from
  // expiry.
  const auto later = clock_.steady_now() + std::chrono::hours(1);
  *computer_->allowed_now.lock() = {{std::string(kPersonA), "a1", {"/x", "x", "/x", false}, later},
                                    {std::string(kPersonB), "a2", {"/y", "y", "/y", false}, later}};
  ask_record(*computer_, std::string(kPersonA), "a1", {"/x", "x", "/x", false},
             clock_.steady_now());
  computer_in_use_touch(*computer_, std::nullopt);

  // Makes the coming revoke fail, to show that switching off does not depend on the service.
  delete_reply_ = std::unexpected(
      gateway::GatewayApiError{gateway::GatewayApiError::Kind::kApi, 500, std::nullopt, "boom"});
  test::LogCapture capture({std::string(kCommandsLogTarget)});
  const json::Value reply = *json::parse(set(false));
  EXPECT_EQ(reply["enabled"], false);
  EXPECT_FALSE(person_enabled(kPersonA));
  // B's grant goes as well, although B stays enabled, whereas the pending ask of A is kept.
  EXPECT_TRUE(computer_->allowed_now.lock()->empty());
  EXPECT_EQ(computer_->asks.lock()->size(), 1u);
  EXPECT_TRUE(computer_->in_use.lock()->has_value());  // another person is still enabled
  EXPECT_EQ(calls_.back(), "DELETE /v2/members/me/integrations/device-connections/dc-1");
  // The record stays after the failed revoke, which is what lets the next "off" try again.
  EXPECT_TRUE(record());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with(
      "WARN app_lib::computer::commands: computer: switched off, connection not removed: could "
      "not revoke the connection: "))
      << capture.lines()[0];

  // The revocation goes through; then nobody is enabled and the in-use flag goes too.
  delete_reply_ = json::Value::object();
  computer_->book.lock()->people[std::string(kPersonB)].enabled = false;
  set(false);
  EXPECT_FALSE(record());
  EXPECT_FALSE(computer_->in_use.lock()->has_value());

  // A record of another person is not revoked.
  store(stored_record(kPersonB, "org-1"));
  // The record now names B while A is signed in, so the count of requests must not move.
  const std::size_t calls = calls_.size();
  set(false);
  EXPECT_EQ(calls_.size(), calls);
  EXPECT_TRUE(record());
}

// What lands while the first switch call is held at the service.
enum class Then { kOn, kOff, kStop, kSignInB };

// One interleaving: an optional switched-on start, the call held at the service, the change that
// lands meanwhile, and the state expected once both are done.
struct RaceCase {
  std::string name;
  bool start_on;  // A switched on (connection dc-0) before the slow call
  bool first_on;  // the slow call: on (its registration held) or off (its revoke held)
  Then then;
  int delete_status;                      // the service's answer to every revoke
  bool enabled;                           // A's switch at the end
  // The status is read when the slow call finishes, so an "off" overtaken by an "on" answers
  // "true".
  std::string first;                      // the slow call's "enabled", or its error
  std::optional<std::string> connection;  // the stored record's connection
  // Ids in the order the requests arrived, refused ones included. Two overlapping "off" calls give
  // dc-0 twice, as the record is still stored while the first revoke is held.
  std::vector<std::string> revoked;
};

// The switch against the fake service over the real gateway, one call held at the service
// while another change lands.
class SwitchRaceTest : public SwitchTest, public ::testing::WithParamInterface<RaceCase> {
 protected:
  // Runs after the base constructor and puts its own state in `mcp_`, so here requests reach the
  // fake service and `calls_` and the reply fields play no part.
  SwitchRaceTest() {
    service_ = local_mcp::testing::api_service_start(runtime_, *gateway_);
    // Leaves `service_` null; the test body asserts on it, as a fatal assertion cannot be used in
    // a constructor.
    if (!service_) return;

    local_mcp::LocalMcpEnvironment env = environment();
    env.version = "0.1.674";
    env.device_id = [] { return std::optional<std::string>("dev-1"); };
    env.api = [gateway = gateway_](
                  std::string method, std::string path,
                  std::optional<json::Value> body) -> boost::asio::awaitable<ApiResult> {
      co_return co_await gateway::gateway_error_body_read(*gateway, std::move(method),
                                                          std::move(path), std::move(body));
    };
    mcp_ = std::make_shared<local_mcp::LocalMcpState>(std::move(env));

    const std::string path(local_mcp::kDeviceConnectionsPath);
    service_->add_route(test::RouteMatch::exact("POST", path), [this](const test::RequestRecord&) {
      // Registrations are numbered from 0 as they arrive, and the number becomes the connection
      // id: the first gives dc-0, the next dc-1.
      const std::size_t n = posts_++;
      test::Reply reply = test::Reply::text(
          200, R"({"connectionId":"dc-)" + std::to_string(n) + R"("})", "application/json");
      if (held_post_ == n) reply.gate = gate_;
      return reply;
    });
    service_->add_route(
        test::RouteMatch::starts_with("DELETE", path + "/"), [this](const test::RequestRecord&) {
          // Revokes have a count of their own, so holding one never holds a registration.
          const std::size_t n = deletes_++;
          const int status = GetParam().delete_status;
          test::Reply reply =
              test::Reply::text(status, status == 200 ? "{}" : "boom", "application/json");
          if (held_delete_ == n) reply.gate = gate_;
          return reply;
        });
  }
  ~SwitchRaceTest() override {
    // Opened before the stop, so that a test which failed early leaves no reply held while the
    // service shuts down.
    gate_->open();
    if (service_) service_->stop();
  }

  // Cuts the common path off each DELETE, leaving the connection id.
  std::vector<std::string> revoked() {
    std::vector<std::string> ids;
    const std::string prefix = std::string(local_mcp::kDeviceConnectionsPath) + "/";
    for (const test::RequestRecord& request : service_->requests()) {
      if (request.method == "DELETE") ids.push_back(request.path().substr(prefix.size()));
    }
    return ids;
  }

  std::unique_ptr<test::FakeService> service_;
  std::shared_ptr<test::ReplyGate> gate_ = std::make_shared<test::ReplyGate>();
  std::atomic<std::size_t> posts_{0};
  std::atomic<std::size_t> deletes_{0};
  // The index of the request to hold; SIZE_MAX matches none, so the setup calls pass straight
  // through.
  std::atomic<std::size_t> held_post_{SIZE_MAX};
  std::atomic<std::size_t> held_delete_{SIZE_MAX};
};

// Runs one row: prepare, hold the slow call, make the second change, release, then compare the
// answer, the book, the store and the revokes.
TEST_P(SwitchRaceTest, TheLastWordHoldsAndALosingConnectionIsWithdrawn) {
  const RaceCase& c = GetParam();
  ASSERT_TRUE(service_);
  sign_in(kPersonA, "org-1");
  if (c.start_on) {
    ASSERT_EQ(json::parse(set(true)).value()["enabled"], true);
  }
  // The current count is the number the next request will get. With a switched-on start one
  // registration is done, so number 1 is held and the slow "on" gets dc-1; the second change gets
  // a higher number and is not held.
  if (c.first_on) {
    held_post_ = posts_.load();
  } else {
    held_delete_ = deletes_.load();
  }

  std::string first;
  // Runs beside the test body, which goes on to make the second change. The lambda writes to
  // `first` by reference, so the variable must not be read before the wait below.
  async::TaskHandle slow = async::TaskHandle::spawn(
      runtime_, [this, &first, on = c.first_on]() -> boost::asio::awaitable<void> {
        auto outcome = co_await computer_use_set_enabled(on, "org-1", mcp_, computer_);
        first = outcome ? outcome->json_text : "error " + outcome.error();
      });
  // Once the request is held, the slow call has its number and has passed its first sign-in check;
  // without this wait the second change could come first and the order would be left to chance.
  ASSERT_TRUE(gate_->wait_held(1, std::chrono::seconds(20)));
  switch (c.then) {
    case Then::kOn:
      ASSERT_EQ(json::parse(set(true)).value()["enabled"], true);
      break;
    case Then::kOff:
      ASSERT_EQ(json::parse(set(false)).value()["enabled"], false);
      break;
    case Then::kStop:
      computer_stop_by_person(*computer_);
      break;
    case Then::kSignInB:
      sign_in(kPersonB, "org-1");
      break;
  }
  // Only now does the held reply go out, so the slow call resumes with the second change already
  // in place.
  gate_->open();
  block_on(slow.wait());

  // Errors are compared as whole text, statuses by their "enabled" value alone.
  if (c.first.starts_with("error")) {
    EXPECT_EQ(first, c.first);
  } else {
    EXPECT_EQ(json::to_json(json::parse(first).value()["enabled"]), c.first) << first;
  }
  EXPECT_EQ(person_enabled(kPersonA), c.enabled);
  EXPECT_FALSE(person_enabled(kPersonB));
  const auto stored = record();
  // No record and a record without a connection both compare as nullopt.
  EXPECT_EQ(stored ? stored->connection_id : std::nullopt, c.connection);
  EXPECT_EQ(revoked(), c.revoked);
}

// In OnThenOff the start takes dc-0 and the held "on" dc-1; the "off" revokes dc-0, then the
// released call finds itself overtaken and dc-1 is withdrawn too. With status 500 both revokes are
// still tried, but dc-0 stays stored. A Stop is no switch call, so OnThenStop keeps dc-1 and
// revokes nothing, though the switch ends off. In OffThenOn the late answer about dc-0 must not
// remove the newer dc-1. When B signs in during an "on", the call fails and A stays off, but dc-0
// remains stored.
INSTANTIATE_TEST_SUITE_P(
    Interleavings, SwitchRaceTest,
    ::testing::Values(
        RaceCase{"OnThenOffWhoseRevokeFails",
                 true,
                 true,
                 Then::kOff,
                 500,
                 false,
                 "false",
                 "dc-0",
                 {"dc-0", "dc-1"}},
        RaceCase{"OnThenOff",
                 true,
                 true,
                 Then::kOff,
                 200,
                 false,
                 "false",
                 std::nullopt,
                 {"dc-0", "dc-1"}},
        RaceCase{"OnThenStop", true, true, Then::kStop, 200, false, "false", "dc-1", {}},
        RaceCase{"OnThenAnotherPersonSignsIn",
                 false,
                 true,
                 Then::kSignInB,
                 200,
                 false,
                 R"(error "sign in to Tessary first")",
                 "dc-0",
                 {}},
        RaceCase{"OnThenOn", false, true, Then::kOn, 200, true, "true", "dc-1", {"dc-0"}},
        RaceCase{"OffThenOn", true, false, Then::kOn, 200, true, "true", "dc-1", {"dc-0"}},
        RaceCase{"OffThenOff",
                 true,
                 false,
                 Then::kOff,
                 200,
                 false,
                 "false",
                 std::nullopt,
                 {"dc-0", "dc-0"}},
        RaceCase{
            "OffThenStop", true, false, Then::kStop, 200, false, "false", std::nullopt, {"dc-0"}},
        RaceCase{"OffThenAnotherPersonSignsIn",
                 true,
                 false,
                 Then::kSignInB,
                 200,
                 false,
                 "false",
                 std::nullopt,
                 {"dc-0"}}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tessary::computer
