/*
 * Checks the scheme chosen for an identifier, the exact JSON text of the platform answers, and the
 * form of random tokens.
 */
#include "lib/platform_commands.hpp"

#include <gtest/gtest.h>

#include "config/context.hpp"
#include "lib/random_token.hpp"

namespace tessary::lib {
namespace {

TEST(DeepLinkScheme, OnlyTheDevelopmentIdentifierGetsTheDevelopmentScheme) {
  struct Case {
    std::string_view identifier;
    std::string_view scheme;
  } cases[] = {
      {config::kDevAppIdentifier, "tessary-dev"}, {config::kAppIdentifier, "tessary"},
      {"app.tessary.client.dev2", "tessary"},     {"app.tessary.client.deV", "tessary"},
      {"APP.TESSARY.CLIENT.DEV", "tessary"},      {"", "tessary"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deep_link_scheme_for(c.identifier), c.scheme) << c.identifier;
}

TEST(PlatformQueries, AnswerTheFixedValues) {
  EXPECT_EQ(host_os()->json_text, "\"windows\"");
  EXPECT_EQ(display_prefs()->json_text, R"({"reduceTransparency":false,"increaseContrast":false})");
  EXPECT_EQ(updater_is_enabled()->json_text, "true");
  EXPECT_EQ(ipc_raw_body_probe({shell::Payload::bytes({}), {}})->json_text, "true");
  // The text "true" is among these because the answer depends on the payload's form, not on its
  // content.
  for (const char* json : {"{}", "[1,2]", "null", "\"x\"", "3", "true"}) {
    EXPECT_EQ(ipc_raw_body_probe({shell::Payload::json(json), {}})->json_text, "false") << json;
  }
}

TEST(RandomHexToken, Is32LowercaseHexCharactersAndDiffers) {
  const std::string a = random_hex_token_16();
  const std::string b = random_hex_token_16();
  // Two hex digits for each of 16 bytes make 32. This also rules out the empty text that stands
  // for failure.
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tessary::lib
