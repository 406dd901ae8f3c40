/*
 * Checks which tokens confirm an identity and how the owner key depends on both ids. Tokens are
 * built from literal claims and given straight to token_claims_confirm, so no gateway state or
 * sign-in is involved.
 */
#include "chat/set_upload/set_identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "chat/set_upload/set_upload_test_support.hpp"

namespace tessary::chat::set_upload {
namespace {

using testing::token_with_claims;

TEST(TokenClaims, TheTokenConfirmsOnlyItsOwnPerson) {
  const SetIdentity given{"org-1", "human-1"};
  struct Case {
    const char* what;
    std::optional<std::string> token;
    bool confirmed;
  };
  // Apart from the claims, the shape counts: a token needs exactly three parts divided by dots, so
  // two or four are refused even though the sub would match.
  const Case cases[] = {
      {"both claims match", token_with_claims(R"({"sub":"human-1","org_id":"org-1"})"), true},
      {"sub differs", token_with_claims(R"({"sub":"human-2","org_id":"org-1"})"), false},
      {"org_id differs", token_with_claims(R"({"sub":"human-1","org_id":"org-2"})"), false},
      {"empty sub", token_with_claims(R"({"sub":"","org_id":"org-1"})"), false},
      {"sub not a string", token_with_claims(R"({"sub":1,"org_id":"org-1"})"), false},
      {"payload not an object", token_with_claims(R"(["human-1"])"), false},
      {"two parts", "a." + text::base64url_encode(R"({"sub":"human-1"})"), false},
      {"four parts", token_with_claims(R"({"sub":"human-1"})") + ".x", false},
      {"no token", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto result = token_claims_confirm(c.token, given);
    EXPECT_EQ(result.has_value(), c.confirmed) << c.what;
    // Every refusal has the same kind, so a caller cannot tell a mismatch from an unreadable
    // token.
    if (!result) {
      EXPECT_EQ(result.error().kind, gateway::GatewayError::Kind::kIdentityChanged);
    }
  }
}

TEST(TokenClaims, PaddingInTheMiddlePartIsDropped) {
  // The claims are 17 bytes, which encode to 23 characters and would take one '=' as regular
  // padding. Two are added here and the token still reads, so the amount does not matter.
  const std::string token = "h." + text::base64url_encode(R"({"sub":"human-1"})") + "==.s";
  EXPECT_TRUE(token_claims_confirm(token, SetIdentity{"any", "human-1"}).has_value());
}

// Without an "org_id" claim (or with an empty one) any orgId stands, and the key follows it.
TEST(TokenClaims, AnAbsentOrganisationClaimAcceptsTheGivenOne) {
  for (const char* claims : {R"({"sub":"human-1"})", R"({"sub":"human-1","org_id":""})",
                             R"({"sub":"human-1","org_id":7})"}) {
    // A numeric org_id counts as absent, unlike a numeric sub, which is refused.
    const std::string token = token_with_claims(claims);
    const auto first = token_claims_confirm(token, SetIdentity{"org-a", "human-1"});
    const auto second = token_claims_confirm(token, SetIdentity{"org-b", "human-1"});
    ASSERT_TRUE(first && second) << claims;
    EXPECT_EQ(first->org_id, "org-a");
    // The organisation is part of the hashed input, so one person gets a different key under each.
    EXPECT_NE(set_owner_key(*first), set_owner_key(*second));
  }
}

TEST(OwnerKey, IsTheCutDigestOfBothIdsAndNeedsBoth) {
  // hashlib.sha256(b"org-1\x00human-1").hexdigest()[:32]
  EXPECT_EQ(set_owner_key(SetIdentity{"org-1", "human-1"}), "e4de44bcbe7594cd76caef5086a7ad41");
  // The separator keeps ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(set_owner_key(SetIdentity{"ab", "c"}), set_owner_key(SetIdentity{"a", "bc"}));
  // Either id being empty is enough to refuse, with the same error for both.
  for (const SetIdentity& empty : {SetIdentity{"", "human-1"}, SetIdentity{"org-1", ""}}) {
    const auto key = set_owner_key(empty);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), gateway::GatewayError::invalid_argument("not signed in"));
  }
}

}  // namespace
}  // namespace tessary::chat::set_upload
