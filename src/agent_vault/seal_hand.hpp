#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_vault/envelope.hpp"
#include "agent_vault/intake.hpp"
#include "agent_vault/vault_error.hpp"
#include "base/json/value.hpp"
#include "gateway/gateway_state.hpp"

// Sealing a secret that the person hands to an agent, to the agent's verified intake key.
namespace tessary::agent_vault {

// What the page hands over; binding and secret are JSON objects.
struct SealHandArgs {
  std::string_view org_id;
  std::string_view agent_id;
  std::optional<std::string_view> item_id;
  std::string_view item_type;
  const json::Value* binding;
  const json::Value* secret;
};

// The ids' rules, itemType, and every member name of binding and secret (1 to 64 of a-z, 0-9,
// '_'); secret must have a member. Anything else is other.
std::expected<void, VaultError> check_seal_hand_args(const SealHandArgs& args);

// The compact text of {"binding","secret","type","v":1}, every object's members sorted, written
// into a buffer allocated at exactly its length.
SecretString sealed_plaintext(const SealHandArgs& args);

// The plaintext sealed to the intake key as an intake envelope.
std::expected<SealedEnvelope, VaultError> seal_intake_secret(const SealHandArgs& args,
                                                             const VerifiedIntakeKey& key);

// Fetches the agent's intake statement from the api origin (and the vault keys document from the
// auth origin when its signer is not pinned), checks it against the signers pinned for the api
// host in `tables`, and seals the secret to it.
boost::asio::awaitable<std::expected<SealedEnvelope, VaultError>> seal_hand(
    const SealHandArgs& args, const gateway::GatewayState& gateway,
    const VaultSignerTables& tables);

}  // namespace tessary::agent_vault
