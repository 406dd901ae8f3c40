/*
 * Checks the path from a gateway error to the JSON text in one table, so the mapping and the
 * writer are tested together. Each case pairs an error with the exact text expected, which also
 * fixes the member order and the absence of "status" for failures that are not HTTP replies.
 */
#include "agent_vault/vault_error.hpp"

#include <gtest/gtest.h>

namespace tessary::agent_vault {
namespace {

using gateway::GatewayError;

TEST(VaultErrorFromGateway, FollowsTheKindStatusAndCode) {
  struct Case {
    GatewayError error;
    std::string expected;
  };
  const Case cases[] = {
      {GatewayError::not_initialized(), R"({"kind":"unavailable"})"},
      {GatewayError::network("reset"), R"({"kind":"unavailable"})"},
      {GatewayError::serialization("x"), R"({"kind":"other"})"},
      {GatewayError::invalid_argument("x"), R"({"kind":"other"})"},
      {GatewayError::identity_changed(), R"({"kind":"other"})"},
      {GatewayError::http(403, R"({"error":{"code":"vault_write_only"}})"),
       R"({"kind":"writeOnly","status":403})"},
      // The nested code wins over the top-level one; a code that is no string counts as none.
      {GatewayError::http(403, R"({"error":{"code":"x"},"code":"vault_write_only"})"),
       R"({"kind":"forbidden","status":403})"},
      {GatewayError::http(403, R"({"error":{},"code":"vault_write_only"})"),
       R"({"kind":"writeOnly","status":403})"},
      {GatewayError::http(409, R"({"code":["vault_locked"]})"), R"({"kind":"other","status":409})"},
      {GatewayError::http(409, "not json"), R"({"kind":"other","status":409})"},
      {GatewayError::http(404, ""), R"({"kind":"notFound","status":404})"},
      {GatewayError::http(502, ""), R"({"kind":"unavailable","status":502})"},
      {GatewayError::http(504, ""), R"({"kind":"unavailable","status":504})"},
      {GatewayError::http(401, ""), R"({"kind":"other","status":401})"},
  };
  for (const auto& c : cases) {
    // The body is printed on failure to tell the cases apart; for those with an empty body, the
    // status in the expected text does that.
    EXPECT_EQ(vault_error_kind(vault_error_from_gateway(c.error)), c.expected) << c.error.body;
  }
}

}  // namespace
}  // namespace tessary::agent_vault
