/*
 * Tests the two parsing steps of a reveal, the reply's shape and the split of the plaintext into
 * fields, on literal JSON without network or keys.
 */
#include "agent_vault/reveal.hpp"

#include <gtest/gtest.h>

namespace tessary::agent_vault {
namespace {

// The sealed parts are short placeholders: these tests read the envelope and never open it.
constexpr std::string_view kEnvelope =
    R"({"v":1,"alg":"xwing768+a256gcm","purpose":"reveal","keyId":"rk_1","sessionId":"s",)"
    R"("kemCt":"k","nonce":"n","ct":"c"})";

TEST(ReadRevealReply, TakesTheSealedMemberPlainWrappedOrAsAOneElementArray) {
  const std::string plain = R"({"sealed":)" + std::string(kEnvelope) + R"(,"extra":1})";
  const std::string wrapped = R"({"data":)" + plain + "}";
  const std::string array = "[" + std::string(kEnvelope) + "]";
  for (const auto& text : {plain, wrapped, array}) {
    const auto reply = read_reveal_reply(text);
    ASSERT_TRUE(reply) << text;
    EXPECT_EQ(reply->sealed.key_id, "rk_1");
  }
  const std::string twice =
      R"({"sealed":)" + std::string(kEnvelope) + R"(,"sealed":)" + std::string(kEnvelope) + "}";
  // Refused in turn: a repeated member, a "data" that is not a record, null, a missing member, an
  // array with one element too many, and cut-off text.
  for (const std::string& text :
       {twice, std::string(R"({"data":null})"), std::string("null"), std::string(R"({})"),
        "[" + std::string(kEnvelope) + ",1]", std::string(R"({"sealed":)")}) {
    EXPECT_FALSE(read_reveal_reply(text)) << text;
  }
}

TEST(PlaintextFields, StringsAsTheyAreOtherValuesAsCompactSortedJson) {
  // "s" appears twice and the last value wins, unlike in a reply, where a repeat is refused.
  // Strings lose their quotes, while the nested object's members come out sorted.
  const auto fields = plaintext_fields(
      R"({"s":"a \"q\" é","n":1234,"f":1.5,"o":{"b":1,"a":[true,null]},"s":"last"})");
  ASSERT_TRUE(fields);
  std::map<std::string, std::string> plain;
  for (const auto& [name, value] : *fields) plain[name] = std::string(value.view());
  EXPECT_EQ(plain,
            (std::map<std::string, std::string>{
                {"s", "last"}, {"n", "1234"}, {"f", "1.5"}, {"o", R"({"a":[true,null],"b":1})"}}));
  EXPECT_FALSE(plaintext_fields(R"(["pw"])"));
  EXPECT_FALSE(plaintext_fields(R"("pw")"));
  EXPECT_FALSE(plaintext_fields("{"));
}

}  // namespace
}  // namespace tessary::agent_vault
