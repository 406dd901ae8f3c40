#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_state.hpp"

// Who a document-set command works for: the identity the front end names, confirmed against
// the claims of the access token the core holds.
namespace tessary::chat::set_upload {

struct SetIdentity {
  std::string org_id;
  std::string human_id;
};

// The identity as the token confirms it: humanId must equal "sub"; orgId must equal "org_id"
// when the token carries a non-empty one, and stands as given otherwise. Any other outcome (no
// token, a token that does not read, a mismatch) is identity_changed. The signature is not
// checked: the claims only tell who is signed in.
boost::asio::awaitable<std::expected<SetIdentity, gateway::GatewayError>> token_claims_read(
    const gateway::GatewayState& state, const SetIdentity& identity);

// The same check on a token already copied out of the state.
std::expected<SetIdentity, gateway::GatewayError> token_claims_confirm(
    const std::optional<std::string>& token, const SetIdentity& identity);

// The person's key: the first 32 hex characters of SHA-256(orgId, 0x00, humanId);
// invalid_argument "not signed in" when either id is empty.
std::expected<std::string, gateway::GatewayError> set_owner_key(const SetIdentity& identity);

}  // namespace tessary::chat::set_upload

template <>
struct tessary::json::RecordTraits<tessary::chat::set_upload::SetIdentity> {
  using T = tessary::chat::set_upload::SetIdentity;
  static constexpr std::string_view kName = "SetIdentity";
  static constexpr auto kFields =
      std::make_tuple(field("orgId", &T::org_id), field("humanId", &T::human_id));
};
