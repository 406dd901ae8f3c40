/*
 * Confirms a named identity against the access token's claims and derives a fixed-length key from
 * its two ids. token_claims_read copies the token out of shared state and leaves every decision to
 * token_claims_confirm, which needs no state.
 */
#include "chat/set_upload/set_identity.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "crypto/hash.hpp"
#include "gateway/token_identity.hpp"

namespace tessary::chat::set_upload {
std::expected<SetIdentity, gateway::GatewayError> token_claims_confirm(
    const std::optional<std::string>& token, const SetIdentity& identity) {
  const auto refused = std::unexpected(gateway::GatewayError::identity_changed());
  if (!token) return refused;
  const auto claims = gateway::token_claims_object(*token);
  if (!claims) return refused;
  auto sub = gateway::token_claim_string(*claims, "sub");
  if (!sub || *sub != identity.human_id) return refused;
  const auto org_id = gateway::token_claim_string(*claims, "org_id");
  // An org_id claim that yields no string is skipped, whereas an absent sub is refused above.
  if (org_id && *org_id != identity.org_id) return refused;
  return SetIdentity{identity.org_id, std::move(*sub)};
}

boost::asio::awaitable<std::expected<SetIdentity, gateway::GatewayError>> token_claims_read(
    const gateway::GatewayState& state, const SetIdentity& identity) {
  std::optional<std::string> token;
  {
    // The inner scope ends the read access before the claims are parsed, hence the copy.
    auto slot = co_await state.token->read();
    token = *slot;
  }
  co_return token_claims_confirm(token, identity);
}

std::expected<std::string, gateway::GatewayError> set_owner_key(const SetIdentity& identity) {
  if (identity.org_id.empty() || identity.human_id.empty()) {
    return std::unexpected(gateway::GatewayError::invalid_argument("not signed in"));
  }
  std::string input = identity.org_id;
  input.push_back('\0');
  input += identity.human_id;
  // Thirty-two hex characters keep 128 bits of the digest.
  return crypto::sha256_hex(crypto::as_bytes(input)).substr(0, 32);
}

}  // namespace tessary::chat::set_upload
