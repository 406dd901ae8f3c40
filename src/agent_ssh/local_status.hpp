#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_ssh/managed_config.hpp"
#include "platform/owner_access.hpp"

// An agent's SSH set-up as the files on this computer record it, and the file changes of the
// status, refresh and removal commands. None of these take the set-up lock: callers do.
namespace tessary::agent_ssh {

inline constexpr std::string_view kFilesLogTarget = "app_lib::agent_ssh::files";

// What the page is told about a set-up.
struct AgentSshInfo {
  std::string key_id;
  std::string host_alias;
  std::optional<std::string> ssh_user;

  friend bool operator==(const AgentSshInfo&, const AgentSshInfo&) = default;
};

// {"keyId","hostAlias","sshUser"}, sshUser null when there is none.
std::string agent_ssh_info_json(const AgentSshInfo& info);

// Drops from the managed configuration every block that fails the alias or key-id rule, logging
// each at Warn, and writes the file back when any was dropped. Failures are ignored.
void prune_invalid_blocks(const std::filesystem::path& home, const platform::OwnerAccess& owner);

// The agent's set-up: its valid block, when the token file of the block's key exists.
std::optional<AgentSshInfo> agent_ssh_status(const std::filesystem::path& home,
                                             std::string_view agent_id);

// Sets the User line of the agent's block when the block still has `key_id` and another user.
// True when the file was written.
std::expected<bool, std::string> update_ssh_block_user(const std::filesystem::path& home,
                                                       std::string_view agent_id,
                                                       std::string_view key_id,
                                                       std::string_view user,
                                                       const platform::OwnerAccess& owner);

// Deletes the private and the public key file of the alias; a bad alias or any failure does
// nothing.
void remove_key_files(const std::filesystem::path& home, std::string_view host_alias);

// Removes the agent's key files, token file, block and known_hosts lines; the Include line, the
// backup, the folder and other agents' files stay (key files and known_hosts lines of an alias
// that another agent's block declares too are left to that agent). The removed block, or none
// when the agent has none.
std::expected<std::optional<ManagedBlock>, std::string> remove_agent_ssh_local(
    const std::filesystem::path& home, std::string_view agent_id,
    const platform::OwnerAccess& owner);

}  // namespace tessary::agent_ssh
