/*
 * Drives the carrier switch against a gateway replaced by a lambda that notes each call as method
 * and path. The cases switch the carrier on and off, then compare the answer text, the noted calls
 * and the stored record. The reply to DELETE is a fixture member, so a test can make a revocation
 * fail midway.
 */
#include "uyap/commands.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_mcp/device_connections.hpp"
#include "local_mcp/local_mcp_test_support.hpp"
#include "local_mcp/relay_records.hpp"

namespace tessary::uyap {
namespace {

using ApiResult = std::expected<json::Value, gateway::GatewayApiError>;

class CarrierTest : public local_mcp::testing::StateFixture {
 protected:
  CarrierTest() {
    local_mcp::LocalMcpEnvironment env = environment();
    env.version = "0.1.674";
    env.device_id = [] { return std::optional<std::string>("dev-1"); };
    env.api = [this](std::string method, std::string path,
                     std::optional<json::Value>) -> boost::asio::awaitable<ApiResult> {
      calls_.push_back(method + " " + path);
      if (method == "DELETE") co_return delete_reply_;
      // The id follows the number of calls so far, this one included: the first POST gives dc_1,
      // and a POST after one DELETE gives dc_3.
      co_return json::Value{{"connectionId", "dc_" + std::to_string(calls_.size())}};
    };
    state_ = std::make_shared<local_mcp::LocalMcpState>(std::move(env));
  }
  // Runs before the members are destroyed, so the state and the call list that the api lambda uses
  // still exist while the relay stops.
  ~CarrierTest() override { local_mcp::relay_stop(*state_); }

  std::string set(bool enabled, std::string org) {
    // Success gives the answer's JSON text and failure the error text, so one string comparison
    // covers both.
    auto outcome = block_on(uyap_esign_carrier_set(enabled, std::move(org), state_));
    return outcome ? outcome->json_text : outcome.error();
  }
  std::optional<local_mcp::ServerRecord> record() {
    return block_on(local_mcp::local_mcp_find_server(*state_, "lm_builtin_uyap"));
  }

  std::vector<std::string> calls_;
  ApiResult delete_reply_ = json::Value(nullptr);
  std::shared_ptr<local_mcp::LocalMcpState> state_;
};

const std::string kPost = "POST /v2/members/me/integrations/device-connections";

TEST_F(CarrierTest, OnRegistersOnceAndMovesBetweenOrganisations) {
  EXPECT_EQ(set(true, " A "), "null");
  EXPECT_EQ(calls_, std::vector<std::string>{kPost});
  EXPECT_EQ(record()->org_id, "A");
  EXPECT_EQ(record()->connection_id, "dc_1");
  EXPECT_EQ(set(true, "A"), "null");  // already on: nothing sent
  EXPECT_EQ(calls_.size(), 1u);

  // The move must revoke dc_1 before the second POST, which the order of the calls proves.
  EXPECT_EQ(set(true, "B"), "null");
  EXPECT_EQ(calls_,
            (std::vector<std::string>{
                kPost, "DELETE /v2/members/me/integrations/device-connections/dc_1", kPost}));
  EXPECT_EQ(record()->org_id, "B");

  // A revocation that fails keeps the old registration and adds nothing.
  delete_reply_ = std::unexpected(gateway::GatewayApiError{});
  EXPECT_EQ(set(true, "C"),
            R"("not signed in to Tessary — sign in, then remove this server so its connection )"
            R"(is revoked")");
  EXPECT_EQ(record()->org_id, "B");
}

TEST_F(CarrierTest, OffLeavesOtherOrganisationsAlone) {
  EXPECT_EQ(set(false, "A"), "null");  // no record
  EXPECT_EQ(set(true, "A"), "null");
  // A holds the record, so switching off for B answers null and removes nothing.
  EXPECT_EQ(set(false, "B"), "null");
  EXPECT_TRUE(record().has_value());
  EXPECT_EQ(set(false, " A "), "null");
  EXPECT_FALSE(record().has_value());
  EXPECT_EQ(calls_.back(), "DELETE /v2/members/me/integrations/device-connections/dc_1");
}

TEST_F(CarrierTest, ABlankOrganisationLeavesTheRecordUnregistered) {
  EXPECT_EQ(set(true, "  "), R"("no active organization")");
  // The record is added before registration is tried, so it stays behind when the blank
  // organisation is refused.
  ASSERT_TRUE(record().has_value());
  EXPECT_FALSE(record()->connection_id);
  EXPECT_TRUE(calls_.empty());
  // Off without a connection removes it without a call.
  EXPECT_EQ(set(false, "A"), "null");
  EXPECT_FALSE(record().has_value());
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace tessary::uyap
