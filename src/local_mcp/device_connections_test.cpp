/*
 * Exercises registering and revoking device connections against a scripted service. The fixture
 * builds a LocalMcpState whose api callback notes each request and answers with `reply_`, so a
 * test sets the reply, calls enrol or revoke, and then looks at the request sent, the sentence
 * returned and the record left in the store. A recording link registered with the state shows when
 * the computer connection was reset. The last test needs no state and checks the UYAP record and
 * its time text directly.
 */
#include "local_mcp/device_connections.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_mcp/local_mcp_test_support.hpp"
#include "local_mcp/relay_records.hpp"
#include "support/log_capture.hpp"

namespace tessary::local_mcp {
namespace {

using ApiResult = std::expected<json::Value, gateway::GatewayApiError>;
using Kind = gateway::GatewayApiError::Kind;

gateway::GatewayApiError api_error(std::uint16_t status, std::optional<std::string> code,
                                   std::string message) {
  return {Kind::kApi, status, std::move(code), std::move(message)};
}

// State under test with its service calls, device id and computer link under the test's control.
// The callbacks capture `this`, so changing `device_id_`, `reply_` or `during_call_` in the middle
// of a test takes effect from the next call.
class DeviceConnectionTest : public testing::StateFixture {
 protected:
  DeviceConnectionTest() {
    LocalMcpEnvironment env = environment();
    env.version = "0.1.674";
    env.device_id = [this]() -> std::optional<std::string> { return device_id_; };
    env.api = [this](std::string method, std::string path,
                     std::optional<json::Value> body) -> boost::asio::awaitable<ApiResult> {
      calls_.push_back(method + " " + path);
      // A request without a body is stored as null, which keeps `bodies_[i]` the body of
      // `calls_[i]`.
      bodies_.push_back(body.value_or(nullptr));
      // Runs after the request is noted and before the answer is given, the moment when the store
      // can change under a registration in flight. `reply_` is read only afterwards, so the hook
      // could also change the answer.
      if (during_call_) co_await during_call_();
      co_return reply_;
    };
    state_ = std::make_shared<LocalMcpState>(std::move(env));
    state_->computer_link_set(link_);
  }
  // A successful registration leaves a relay task running; stopping it here fires its stop signal
  // while the state still exists.
  ~DeviceConnectionTest() override { relay_stop(*state_); }

  // A record that registration accepts as it stands. Tests that expect a refusal change a copy of
  // it.
  ServerRecord computer() {
    ServerRecord record;
    record.id = "lm_builtin_computer";
    record.name = "Computer on Desk";
    record.url = "builtin://computer";
    record.transport = ServerTransport::kBuiltIn;
    record.external_account_id = "computer@dev-1";
    record.human_id = "person-1";
    return record;
  }
  void add(ServerRecord record) { block_on(builtin_server_add(*state_, std::move(record))); }
  std::expected<ServerListItem, std::string> enrol(std::string id, std::string org) {
    return block_on(device_connection_register(*state_, std::move(id), std::move(org)));
  }
  std::expected<void, std::string> revoke(std::string id) {
    return block_on(device_connection_revoke(*state_, std::move(id)));
  }
  std::optional<ServerRecord> find(std::string id) {
    return block_on(local_mcp_find_server(*state_, std::move(id)));
  }

  std::optional<std::string> device_id_ = "dev-1";
  // As the gateway hands it over, a "data" envelope already unwrapped.
  ApiResult reply_ = json::Value{{"connectionId", "dc_1"}};
  // Awaited inside every api call, a revoking DELETE as well as the registering POST; empty means
  // no hook.
  std::function<boost::asio::awaitable<void>()> during_call_;
  std::vector<std::string> calls_;
  std::vector<json::Value> bodies_;
  std::shared_ptr<testing::RecordingLink> link_ = std::make_shared<testing::RecordingLink>();
  // Declared last so that the fixture lets go of the state first, before the members its callbacks
  // reach through `this`.
  std::shared_ptr<LocalMcpState> state_;
};

// Follows one successful registration from the request body to the stored record, the log line,
// the relay slot and the link, then registers the same record again.
TEST_F(DeviceConnectionTest, RegistersWithATrimmedOrganisationAndAFreshToken) {
  ServerRecord record = computer();
  // 600 tools are more than kDiscoveredToolsLimit, so t0 to t499 are sent and the last hundred are
  // left out. Only t0 lacks a description, to show that the key is then omitted rather than sent
  // as null.
  for (int i = 0; i < 600; ++i) {
    record.tools.push_back(ToolSummary{"t" + std::to_string(i),
                                       i == 0 ? std::nullopt : std::optional<std::string>("d"),
                                       json::Value{{"type", "object"}}, std::nullopt});
  }
  add(record);
  // Started after the record was added, so the captured lines come from the registration alone.
  test::LogCapture capture({std::string(kCommandsLogTarget)});
  auto item = enrol("lm_builtin_computer", " O ");
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(calls_,
            std::vector<std::string>{"POST /v2/members/me/integrations/device-connections"});
  const json::Value& body = bodies_[0];
  EXPECT_EQ(body["slug"], "custom-mcp");
  EXPECT_EQ(body["deviceId"], "dev-1");
  EXPECT_EQ(body["externalAccountId"], "computer@dev-1");
  EXPECT_EQ(body["externalAccountLabel"], "Computer on Desk");
  EXPECT_EQ(body["displayLabel"], "Computer on Desk");
  ASSERT_EQ(body["discoveredTools"].size(), 500u);
  EXPECT_FALSE(body["discoveredTools"][0].contains("description"));
  EXPECT_EQ(body["discoveredTools"][1]["description"], "d");
  EXPECT_EQ(body["discoveredTools"][499]["name"], "t499");

  // The token carries the trimmed organisation, O rather than " O ", then the device id and 43
  // characters for the 32 random bytes: 256 bits at 6 bits a character, unpadded. The random part
  // changes from run to run, hence a pattern instead of a fixed string.
  const std::string token = body["relayToken"].get<std::string>();
  EXPECT_TRUE(std::regex_match(token, std::regex(R"(^dr1\.O\.dev-1\.[A-Za-z0-9_-]{43}$)")))
      << token;
  auto stored = find("lm_builtin_computer");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->relay_token, token);
  EXPECT_EQ(stored->connection_id, "dc_1");
  EXPECT_EQ(stored->org_id, "O");
  EXPECT_EQ(stored->account_label, "Computer on Desk");
  EXPECT_EQ(stored->status, ServerStatus::kOffline);
  EXPECT_EQ(item->connection_id, "dc_1");
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"INFO app_lib::local_mcp::commands: local-mcp: "
                                     "lm_builtin_computer connected as dc_1 (org O)"});
  {
    // The relay slot may be read only under its mutex; the inner scope releases it before the
    // second registration, which takes the same mutex to nudge or replace the relay.
    std::lock_guard lock(state_->relay_mutex);
    ASSERT_TRUE(state_->relay.has_value());
    EXPECT_EQ(state_->relay->org_id, "O");
  }
  // Adding and registering each changed the computer connection: approvals reset, cursor
  // session ended.
  EXPECT_EQ(link_->calls(),
            (std::vector<std::string>{"reset", "end_session", "reset", "end_session"}));

  // A one-element array registers the same way, with another token.
  reply_ = json::Value::array({"dc_2"});
  ASSERT_TRUE(enrol("lm_builtin_computer", "O").has_value());
  EXPECT_NE(bodies_[1]["relayToken"], token);
  EXPECT_EQ(find("lm_builtin_computer")->connection_id, "dc_2");
}

// Each refusal must come from local checks alone, which the empty call list at the end proves for
// all of them together.
TEST_F(DeviceConnectionTest, RefusesBeforeSendingAnything) {
  add(computer());
  // Apart from its id, each variant differs from the accepted record in a single field, so the
  // sentence it gets can only come from that field.
  ServerRecord custom = computer();
  custom.id = "lm_custom";
  custom.transport = ServerTransport::kStreamableHttp;
  add(custom);
  ServerRecord broken = computer();
  broken.id = "lm_broken";
  broken.status = ServerStatus::kError;
  add(broken);
  ServerRecord anonymous = computer();
  anonymous.id = "lm_anonymous";
  anonymous.external_account_id.reset();
  add(anonymous);
  EXPECT_EQ(enrol("lm_builtin_computer", "   ").error(), "no active organization");
  EXPECT_EQ(enrol("lm_none", "O").error(), "server not found");
  EXPECT_EQ(enrol("lm_custom", "O").error(),
            "custom servers are no longer supported; this one was kept as it is");
  EXPECT_EQ(enrol("lm_broken", "O").error(),
            "fix the server's error first (or remove and re-add it)");
  // The sentence quotes `o.rg` without the blanks: the organisation is trimmed before its
  // characters are checked, and the dot is what fails.
  EXPECT_EQ(enrol("lm_builtin_computer", " o.rg ").error(),
            "cannot mint a relay token: org id `o.rg` is not [A-Za-z0-9_-]+");
  EXPECT_EQ(enrol("lm_anonymous", "O").error(), "this server has no account id");
  // Cleared last, because the earlier cases need a device id to get as far as their own refusal.
  device_id_.reset();
  EXPECT_EQ(enrol("lm_builtin_computer", "O").error(),
            "device id not ready yet — try again in a moment");
  EXPECT_TRUE(calls_.empty());
}

// Checks the error sentences first as a plain function, then through a registration, where the
// sentence must also be kept in the record.
TEST_F(DeviceConnectionTest, FailureSentencesOfTheCall) {
  struct Case {
    gateway::GatewayApiError error;
    std::string sentence;
  };
  // The near miss ORG_MEMBERSHIP_REQUIRED_X shows that this code is matched whole: it falls
  // through to the general form, message, code and status. An error without a code gets the status
  // only, and a call that failed before any status, here 0, gets neither.
  const std::vector<Case> cases = {
      {gateway::GatewayApiError{}, "not signed in to Tessary yet"},
      {api_error(403, "ORG_MEMBERSHIP_REQUIRED", "m"),
       "you are not a member of this organization: m"},
      {api_error(403, "ORG_MEMBERSHIP_REQUIRED_X", "m"), "m (ORG_MEMBERSHIP_REQUIRED_X, http 403)"},
      {api_error(403, "INTEGRATION_CONNECTION_NOT_OWNED", "m"),
       "this connection belongs to someone else: m"},
      {api_error(404, "INTEGRATION_NOT_FOUND", "m"),
       "the `custom-mcp` catalog row is missing on this environment (m)"},
      {api_error(503, "INTEGRATION_NOT_CONFIGURED", "m"),
       "device relay is not configured on this environment: m"},
      {api_error(400, "DEVICE_RELAY_TOKEN_X", "m"),
       "the relay token was rejected (DEVICE_RELAY_TOKEN_X): m"},
      {api_error(413, "DEVICE_CATALOG_TOO_LARGE", "too many"), "too many"},
      {api_error(500, std::nullopt, "boom"), "could not register the connection: boom (http 500)"},
      {gateway::GatewayApiError{Kind::kFailed, 0, std::nullopt, "timed out"},
       "could not register the connection: timed out"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_registration_failure(c.error), c.sentence);

  add(computer());
  // The service's refusal is both returned and stored in `last_error`, while the record stays
  // without a connection.
  reply_ = std::unexpected(api_error(400, "DEVICE_RELAY_TOKEN_X", "m"));
  EXPECT_EQ(enrol("lm_builtin_computer", "O").error(),
            "the relay token was rejected (DEVICE_RELAY_TOKEN_X): m");
  EXPECT_EQ(find("lm_builtin_computer")->last_error,
            "the relay token was rejected (DEVICE_RELAY_TOKEN_X): m");
  EXPECT_FALSE(find("lm_builtin_computer")->connection_id);

  // A reply without the id fails without touching last_error.
  reply_ = json::Value{{"id", "dc_1"}};
  EXPECT_EQ(enrol("lm_builtin_computer", "O").error(),
            "unexpected reply from the api: missing field `connectionId`");
  EXPECT_EQ(find("lm_builtin_computer")->last_error,
            "the relay token was rejected (DEVICE_RELAY_TOKEN_X): m");
}

// Removes the record while the service is still answering the POST, so that the new connection has
// no record to be stored in.
TEST_F(DeviceConnectionTest, ARecordRemovedDuringTheCallIsNotRegisteredAndItsConnectionWithdrawn) {
  add(computer());
  bool removed = false;
  during_call_ = [this, &removed]() -> boost::asio::awaitable<void> {
    // The hook runs again for the DELETE that follows; the flag limits the removal to the first
    // call.
    if (removed) co_return;
    removed = true;
    co_await local_mcp_store_remove(*state_, "lm_builtin_computer");
  };
  EXPECT_EQ(enrol("lm_builtin_computer", "O").error(), "server was removed");
  // Nothing refers to the connection the service made: it is revoked at once.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1], "DELETE /v2/members/me/integrations/device-connections/" +
                           reply_.value()["connectionId"].get<std::string>());
  // With nothing registered, no relay may have been started for the organisation.
  std::lock_guard lock(state_->relay_mutex);
  EXPECT_FALSE(state_->relay.has_value());
}

// Takes one record through a missing sign-in, a server error and a 404 in turn. The first two must
// keep the record, or the next attempt would have nothing left to revoke.
TEST_F(DeviceConnectionTest, RevokeDeletesTheConnectionAndRemovesTheRecord) {
  ServerRecord record = computer();
  // A blank and a slash in the id show that it is escaped as a single path segment: "a b/c" goes
  // out as a%20b%2Fc, where a bare slash would split the path.
  record.connection_id = "a b/c";
  record.org_id = "O";
  add(record);
  add(builtin_uyap_server_record(clock_.system_now(), "0.1.674"));

  reply_ = std::unexpected(gateway::GatewayApiError{});
  EXPECT_EQ(revoke("lm_builtin_computer").error(),
            "not signed in to Tessary — sign in, then remove this server so its connection is "
            "revoked");
  EXPECT_TRUE(find("lm_builtin_computer").has_value());

  reply_ = std::unexpected(api_error(500, std::nullopt, "boom"));
  EXPECT_EQ(revoke("lm_builtin_computer").error(),
            "could not revoke the connection: boom (http 500)");

  // The service no longer knows the connection, which is what revoking is meant to reach, so this
  // counts as success and the record goes.
  reply_ = std::unexpected(api_error(404, std::nullopt, "gone"));
  EXPECT_TRUE(revoke("lm_builtin_computer").has_value());
  EXPECT_EQ(calls_.back(), "DELETE /v2/members/me/integrations/device-connections/a%20b%2Fc");
  EXPECT_FALSE(find("lm_builtin_computer").has_value());

  // Without a connection nothing is sent.
  const std::size_t sent = calls_.size();
  // The UYAP record was added without a connection id. `reply_` still holds the 404, but it is not
  // consulted.
  EXPECT_TRUE(revoke("lm_builtin_uyap").has_value());
  EXPECT_EQ(calls_.size(), sent);
  EXPECT_FALSE(find("lm_builtin_uyap").has_value());
  EXPECT_EQ(revoke("lm_builtin_uyap").error(), "server not found");
}

TEST(DeviceRecords, TheUyapRecordAndTheAddedAtTime) {
  using namespace std::chrono;
  // The 890 milliseconds are there to be dropped: the text ends at second 07 and is not rounded up
  // to 08. Five seconds before the epoch is raised to the epoch itself.
  const auto when =
      sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{890};
  EXPECT_EQ(now_for_added_at(when), "2026-03-04T05:06:07Z");
  EXPECT_EQ(now_for_added_at(system_clock::time_point{} - seconds{5}), "1970-01-01T00:00:00Z");
  const ServerRecord uyap = builtin_uyap_server_record(when, "0.1.674");
  std::string written;
  server_record_write(written, uyap);
  // Compares the whole text, so the order of the keys and the nulls written for unset fields are
  // fixed too.
  EXPECT_EQ(
      written,
      R"({"id":"lm_builtin_uyap","name":"UYAP","url":"builtin://uyap","auth":{"kind":"none"},)"
      R"("transport":"built_in","headers":[],"relay_token":null,"connection_id":null,)"
      R"("human_id":null,"org_id":null,"account_label":"UYAP",)"
      R"("external_account_id":"uyap@builtin","server_name":"uyap",)"
      R"("server_version":"0.1.674","tools":[],"status":"ready","last_error":null,)"
      R"("added_at":"2026-03-04T05:06:07Z"})");
}

}  // namespace
}  // namespace tessary::local_mcp
