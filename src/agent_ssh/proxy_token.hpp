#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/zeroize.hpp"
#include "platform/machine_id.hpp"
#include "platform/owner_access.hpp"
#include "token_store/session_key.hpp"

// The proxy token of an agent key, sealed to this machine in the managed SSH folder.
namespace tessary::agent_ssh {

// The sealed record; written as compact JSON with its members in this order.
struct ProxySecret {
  std::string agent_id;
  std::string key_id;
  SecretString token;
  std::string connect_url;
};

// The record's plaintext: {"agentId","keyId","token","connectUrl"}, no white space.
std::string proxy_secret_json(const ProxySecret& secret);

// HKDF-SHA256 of the machine id under the proxy token labels; derived per call, never stored.
// A machine id that does not read, or is blank, fails with its display text.
std::expected<token_store::SessionKey, std::string> proxy_token_key(
    const platform::MachineIdSource& source);

// home/.ssh/tessary/tokens/<keyId>.bin, or none when the key id breaks is_valid_key_id.
std::optional<std::filesystem::path> proxy_token_path(const std::filesystem::path& home,
                                                      std::string_view key_id);

// Seals the record and replaces its token file in one rename (0600, folders 0700). Fails with
// "unexpected key id" or the system's or the cipher's text. The plaintext is wiped on every path.
std::expected<void, std::string> write_proxy_secret(const std::filesystem::path& home,
                                                    const ProxySecret& secret,
                                                    const token_store::SessionKey& key,
                                                    const platform::OwnerAccess& owner);

// Deletes the key's token file; a bad key id or any failure does nothing.
void remove_proxy_token(const std::filesystem::path& home, std::string_view key_id);

}  // namespace tessary::agent_ssh
