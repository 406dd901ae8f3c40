#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_vault/vault_state.hpp"
#include "base/json/value.hpp"
#include "base/zeroize.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"

// The vault's IPC command bodies. Each failure is a VaultError in its JSON form.
namespace tessary::agent_vault {

using GatewayRef = std::shared_ptr<gateway::GatewayState>;
using VaultRef = std::shared_ptr<AgentVaultState>;

inline constexpr auto kPreparedExpiryWait = std::chrono::milliseconds(300'250);
inline constexpr auto kRevealExpiryWait = std::chrono::milliseconds(30'250);

// {"prepId","recipientKeyHash"}: a fresh one-time recipient key pair kept for 300 s.
boost::asio::awaitable<shell::Outcome> agent_vault_reveal_prepare(std::string agent_id,
                                                                  std::string item_id,
                                                                  GatewayRef gateway,
                                                                  VaultRef vault, shell::App app);

// {"revealId","fields","hideAt"}: the item's fields, kept as a live reveal for 30 s.
boost::asio::awaitable<shell::Outcome> agent_vault_reveal(
    std::string org_id, std::string agent_id, std::string item_id, SecretString step_up_token,
    std::string prep_id, std::string field, GatewayRef gateway, VaultRef vault, shell::App app);

// Null, always: forgets a live reveal and a prepared key under the id.
boost::asio::awaitable<shell::Outcome> agent_vault_forget(std::string reveal_id, VaultRef vault);

// The sealed envelope of the secret for the agent's verified intake key. The secret's strings
// are wiped on every path.
boost::asio::awaitable<shell::Outcome> agent_vault_seal_hand(
    std::string org_id, std::string agent_id, std::optional<std::string> item_id,
    std::string item_type, json::Value binding, json::Value secret, GatewayRef gateway,
    VaultRef vault);

// Null: a one-time code of 4 to 10 ASCII letters or digits put on the guarded clipboard.
boost::asio::awaitable<shell::Outcome> agent_vault_copy_code(SecretString code, VaultRef vault);

// Null: a field of a live reveal put on the guarded clipboard.
boost::asio::awaitable<shell::Outcome> agent_vault_copy(std::string reveal_id, std::string field,
                                                        VaultRef vault);

// Null: one field revealed straight onto the guarded clipboard, never kept or returned.
boost::asio::awaitable<shell::Outcome> agent_vault_reveal_copy(
    std::string org_id, std::string agent_id, std::string item_id, SecretString step_up_token,
    std::string prep_id, std::string field, GatewayRef gateway, VaultRef vault);

}  // namespace tessary::agent_vault
