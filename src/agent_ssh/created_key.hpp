#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_ssh/managed_config.hpp"
#include "agent_ssh/ssh_command_error.hpp"
#include "base/json/value.hpp"
#include "base/zeroize.hpp"

// The service's reply to a key registration and the checks it passes before anything local
// is written.
namespace tessary::agent_ssh {

inline constexpr std::string_view kReplyUnreadable = "The server's answer could not be read.";

struct CreatedKey {
  std::string key_id;
  std::optional<std::string> ssh_user;  // missing or null: none
  std::vector<std::string> host_keys;
  SecretString proxy_token;
  std::string connect_url;
};

// The body as JSON; an object with a member "data" is read from that member. A body that does
// not read is the local error kReplyUnreadable.
std::expected<json::Value, SshCommandError> parse_server_reply(std::string_view body);

// The members by name, unknown ones ignored; none when a required one is missing or mistyped.
std::optional<CreatedKey> read_created_key(const json::Value& value);

// One key of the service's key list.
struct ListedKey {
  std::string key_id;
  std::optional<std::string> ssh_user;  // missing or null: none

  friend bool operator==(const ListedKey&, const ListedKey&) = default;
};

// An array whose elements are objects (members by name, unknown ones ignored) or arrays holding
// keyId and sshUser in that order. None when it is not an array or an element has no keyId, or a
// member has the wrong type.
std::optional<std::vector<ListedKey>> read_listed_keys(const json::Value& value);

// The key list of a reply read by parse_server_reply: its "keys" member when it is an object with
// one (then it must read), otherwise empty.
std::optional<std::vector<ListedKey>> listed_keys_of_reply(const json::Value& reply);

// The first entry with this key id.
const ListedKey* find_listed_key(const std::vector<ListedKey>& keys, std::string_view key_id);

// "tessary-" and the agent id's slug (small letters, '_' as '-', only a-z, 0-9 and '-', at most
// 64 kept, '-' stripped from both ends), then "-dev" in a development build.
std::string host_alias_for(std::string_view agent_id, bool development);

// A "wss://" address on one of the service's hosts.
bool check_connect_url(std::string_view text);

// "ssh-ed25519 " and the base64 of a 51-byte Ed25519 public key blob, nothing else.
bool is_valid_host_key(std::string_view entry);

// The key ready to be installed, or none when any rule fails.
std::optional<ValidatedKey> validate_created_key(std::string_view agent_id, const CreatedKey& key,
                                                 bool development, std::string_view executable);

}  // namespace tessary::agent_ssh
