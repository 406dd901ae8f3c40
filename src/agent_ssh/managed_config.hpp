#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The texts of the managed SSH configuration (one block per agent between marker lines), of the
// managed known_hosts file, and the Include line of the user's own configuration. All functions
// take valid UTF-8; white space is Unicode white space.
namespace tessary::agent_ssh {

inline constexpr std::string_view kManagedConfigHeader =
    "# Managed by Tessary: one block per agent. Set up or remove agents from the agent's settings "
    "in Tessary.";
inline constexpr std::string_view kIncludeLine = "Include ~/.ssh/tessary/config";

// One agent's block as read back. hostAlias is empty when the block has no Host line.
struct ManagedBlock {
  std::string agent_id;
  std::string key_id;
  std::string host_alias;
  std::optional<std::string> ssh_user;

  friend bool operator==(const ManagedBlock&, const ManagedBlock&) = default;
};

// What a block is rendered from: an agent key that passed every check.
struct ValidatedKey {
  std::string agent_id;
  std::string key_id;
  std::string host_alias;
  std::string executable;  // never holds '"', CR or LF
  std::optional<std::string> ssh_user;
};

// The blocks that have an agent id and a key id and are closed by an end line, in file order.
// Lines are trimmed at both ends before any test.
std::vector<ManagedBlock> parse_managed_blocks(std::string_view text);

// The agent of a begin line, which must start with the marker and its space after trailing
// white space is removed (leading white space is not), up to the first space.
std::optional<std::string_view> managed_block_agent(std::string_view line);

// `text` without every block whose begin line names `agent_id`, each up to its own end line (or,
// left open, up to the next begin line or the end of the text); every other line byte for byte.
std::string remove_managed_block(std::string_view text, std::string_view agent_id);

// True when the block's alias and key id pass their rules.
bool is_valid_managed_block(const ManagedBlock& block);

// Whether a block of an agent other than `agent_id` declares `host_alias`: the key files and
// known_hosts lines named after that alias are then the other agent's.
bool alias_held_by_other_agent(std::string_view text, std::string_view host_alias,
                               std::string_view agent_id);

// `text` with the agent's block rewritten at its end, after one empty line; an empty text gets
// the header first. Line endings "\r\n" when `text` is empty or holds "\r\n", else "\n".
std::string render_agent_ssh_block(std::string_view text, const ValidatedKey& key);

// `text` without the lines whose first word is `host_alias`.
std::string remove_known_hosts_lines(std::string_view text, std::string_view host_alias);

// `text` with the alias's lines replaced by one line per entry, in order, at the end.
std::string update_known_hosts(std::string_view text, std::string_view host_alias,
                               std::span<const std::string> host_keys);

// `text` with the User line of the agent's first block set to `user`: every "User " line of the
// agent's blocks dropped and "  User <user>" put right after their Host line; every other line
// byte for byte. None (nothing to write) when the agent has no block, its first block has
// another key id, or it names this user already.
std::optional<std::string> with_block_user(std::string_view text, std::string_view agent_id,
                                           std::string_view key_id, std::string_view user);

// Whether the user's configuration text already includes the managed configuration.
bool has_managed_include(std::string_view config_text);

// The user's configuration with the Include line put first.
std::string with_managed_include(std::string_view config_text);

}  // namespace tessary::agent_ssh
