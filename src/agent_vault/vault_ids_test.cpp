/*
 * Pins the exact output of the id, hash and reply helpers. The form validators are not exercised
 * here.
 */
#include "agent_vault/vault_ids.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessary::agent_vault {
namespace {

TEST(VaultIds, RandomIdsAre22Base64UrlCharactersAndDiffer) {
  const auto a = vault_random_id();
  const auto b = vault_random_id();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 22u);
  // Two draws of 128 random bits coincide with a chance of one in 2^128, so equal ids point to a
  // broken generator.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

TEST(VaultIds, RecipientKeyHashIsSha256InBase64Url) {
  const std::vector<std::uint8_t> key(1216, 0);
  EXPECT_EQ(recipient_key_hash(key), "l9Nk4tPTXwMKA4xBu63ELQwV-o15ulaZh-Gf3bLoD5o");
}

TEST(VaultIds, ReplyDataIsUnwrapped) {
  EXPECT_EQ(vault_reply_unwrap_data(R"({"data":{"a":1},"meta":2})").value(),
            json::Value({{"a", 1}}));
  EXPECT_EQ(vault_reply_unwrap_data(R"({"data":null})").value(), json::Value(nullptr));
  EXPECT_EQ(vault_reply_unwrap_data(R"({"a":1})").value(), json::Value({{"a", 1}}));
  // An array at the top is not searched for "data"; it comes back whole.
  EXPECT_EQ(vault_reply_unwrap_data(R"([{"data":1}])").value(),
            json::Value::array({json::Value({{"data", 1}})}));
  EXPECT_FALSE(vault_reply_unwrap_data("{"));
}

}  // namespace
}  // namespace tessary::agent_vault
