#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_vault/envelope.hpp"
#include "agent_vault/vault_error.hpp"
#include "agent_vault/vault_state.hpp"
#include "base/json/record.hpp"
#include "crypto/xwing.hpp"
#include "gateway/gateway_state.hpp"

namespace tessary::agent_vault {

// The host of the api origin: unavailable while no origins are configured, none when the api
// address does not parse or has no host. Read under the origins' read lock.
boost::asio::awaitable<std::expected<std::optional<std::string>, VaultError>> vault_gateway_host(
    const gateway::GatewayState& gateway);

// The service's answer to a reveal: the sealed item (other members are ignored).
struct RevealReply {
  SealedEnvelope sealed;
};

// The reply text's RevealReply, read from the "data" member when the reply is an object that has
// one; a repeated member anywhere in the record is refused. Array form: one envelope.
std::expected<RevealReply, json::ReadError> read_reveal_reply(std::string_view reply);

// The plaintext object's members as fields: strings as they are, any other value as its compact
// JSON text (objects sorted), each written into a buffer of exactly its length. None when the
// plaintext is not a JSON object.
std::optional<FieldMap> plaintext_fields(std::string_view plaintext);

// What one reveal asks for. The texts are borrowed for the request's duration.
struct RevealRequest {
  std::string_view recipient_key_id;  // the prepId
  std::string_view org_id;
  std::string_view agent_id;
  std::string_view item_id;
  const SecretString* step_up_token;
  std::string_view field;
};

// The network half of a reveal: checks the arguments (nothing is sent when one breaks its
// rule), asks the service to seal the item to the key pair, opens the answer and returns every
// field of the item. The key pair is consumed and wiped on every path, a dropped request too.
boost::asio::awaitable<std::expected<FieldMap, VaultError>> request_reveal(
    crypto::XWingKeyPair key_pair, RevealRequest request, const gateway::GatewayState& gateway);

}  // namespace tessary::agent_vault

template <>
struct tessary::json::RecordTraits<tessary::agent_vault::RevealReply> {
  using R = tessary::agent_vault::RevealReply;
  static constexpr std::string_view kName = "RevealReply";
  static constexpr auto kFields = std::make_tuple(field("sealed", &R::sealed));
};
