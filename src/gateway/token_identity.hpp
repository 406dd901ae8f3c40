#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tessary::gateway {

// Who a bearer token says is signed in: the person and the organisation. The signature is never
// checked; the identity only tells that the person or organisation changed.
struct TokenIdentity {
  std::string sub{};     // never empty
  std::string org_id{};  // never empty

  friend bool operator==(const TokenIdentity&, const TokenIdentity&) = default;
};

// The claims of a three-part token: its middle part, trailing "=" removed, read as base64url
// holding a JSON object; none when the token does not read that way. Nothing is verified.
std::optional<json::Value> token_claims_object(std::string_view token);

// The claim `key` of a claims object when it is a non-empty string, else none.
std::optional<std::string> token_claim_string(const json::Value& claims, const char* key);

// The claims "sub" and "org_id" of a three-part token's middle part (base64url, trailing "="
// tolerated, holding a JSON object); none when the token does not read that way or either claim
// is missing, not a string or empty.
std::optional<TokenIdentity> token_identity_claims(std::string_view token);

// Whether replacing `previous` by `next` changes the identity: exactly one side has none, or
// both have one and they differ. Two unreadable tokens are no change.
bool token_identity_changed(const std::optional<std::string>& previous,
                            const std::optional<std::string>& next);

}  // namespace tessary::gateway
