/*
 * Reports, edits and removes an agent's SSH set-up from the files under the home folder. An edit
 * reads the whole file, has a text function of managed_config compute the new contents and writes
 * the result back through a staging file. A change made by another process between the read and
 * the write would be lost, so callers must hold the set-up lock throughout. The managed block is
 * the starting point: its key id leads to the token file and its alias to the key files and
 * known_hosts lines.
 */
#include "agent_ssh/local_status.hpp"

#include <unistd.h>

#include <system_error>

#include "agent_ssh/files.hpp"
#include "agent_ssh/proxy_token.hpp"
#include "agent_ssh/ssh_ids.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "crypto/bytes.hpp"

namespace tessary::agent_ssh {

namespace fs = std::filesystem;

std::string agent_ssh_info_json(const AgentSshInfo& info) {
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("keyId"), info.key_id);
  json::write_string(object.key("hostAlias"), info.host_alias);
  // The key is written in either case, so a reader finds sshUser as null and not as a missing
  // field.
  std::string& user = object.key("sshUser");
  if (info.ssh_user) {
    json::write_string(user, *info.ssh_user);
  } else {
    user += "null";
  }
  object.close();
  return out;
}

void prune_invalid_blocks(const fs::path& home, const platform::OwnerAccess& owner) {
  const fs::path path = ssh_product_dir(home) / "config";
  const auto text = read_text_or_empty(path);
  if (!text) return;
  std::string kept = *text;
  bool dropped = false;
  // The loop walks blocks parsed from the original text while `kept` shrinks, so a removal doesn't
  // disturb the iteration.
  for (const ManagedBlock& block : parse_managed_blocks(*text)) {
    if (is_valid_managed_block(block)) continue;
    // The agent id comes from a file that may have been edited by hand, so it is logged only when
    // it passes the id rule.
    log::warn(kFilesLogTarget, "agent_ssh: dropped an invalid SSH block for agent {}",
              is_valid_agent_id(block.agent_id) ? std::string_view(block.agent_id)
                                                : std::string_view("<unreadable>"));
    kept = remove_managed_block(kept, block.agent_id);
    dropped = true;
  }
  // Without a dropped block the file isn't rewritten and keeps its modification time.
  if (dropped) (void)write_file_staged(path, crypto::as_bytes(kept), false, owner);
}

std::optional<AgentSshInfo> agent_ssh_status(const fs::path& home, std::string_view agent_id) {
  auto block = find_valid_agent_block(home, agent_id);
  if (!block) return std::nullopt;
  // Must be computed before key_id is moved into the result below.
  const auto token = proxy_token_path(home, block->key_id);
  std::error_code error;
  // The error_code overload doesn't throw; a failed check counts as no token and so as no set-up.
  if (!token || !fs::exists(*token, error)) return std::nullopt;
  return AgentSshInfo{std::move(block->key_id), std::move(block->host_alias),
                      std::move(block->ssh_user)};
}

std::expected<bool, std::string> update_ssh_block_user(const fs::path& home,
                                                       std::string_view agent_id,
                                                       std::string_view key_id,
                                                       std::string_view user,
                                                       const platform::OwnerAccess& owner) {
  const fs::path path = ssh_product_dir(home) / "config";
  const auto text = read_text_or_empty(path);
  if (!text) return std::unexpected(text.error());
  const auto updated = with_block_user(*text, agent_id, key_id, user);
  // No text back means nothing to change: the agent has no block, the block has another key, or
  // the user is already set.
  if (!updated) return false;
  if (auto written = write_file_staged(path, crypto::as_bytes(*updated), false, owner); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

void remove_key_files(const fs::path& home, std::string_view host_alias) {
  // An alias such as "../x" yields no path, so nothing outside the product folder can be unlinked.
  if (const auto key = ssh_private_key_path(home, host_alias)) (void)::unlink(key->c_str());
  if (const auto key = ssh_public_key_path(home, host_alias)) (void)::unlink(key->c_str());
}

std::expected<std::optional<ManagedBlock>, std::string> remove_agent_ssh_local(
    const fs::path& home, std::string_view agent_id, const platform::OwnerAccess& owner) {
  // Looks for the block without the validity check, so that a damaged one can be removed too.
  auto block = find_agent_block(home, agent_id);
  if (!block) return std::optional<ManagedBlock>();
  const fs::path dir = ssh_product_dir(home);
  const auto config = read_text_or_empty(dir / "config");
  if (!config) return std::unexpected(config.error());
  // Files named after an alias that another agent's block declares as well are that agent's too.
  const bool shared = alias_held_by_other_agent(*config, block->host_alias, agent_id);
  // If agents a and b both declare Host tessary-x, removing a leaves the key files and known_hosts
  // lines of tessary-x. The token goes regardless, as it is found by key id.
  if (!shared) remove_key_files(home, block->host_alias);
  remove_proxy_token(home, block->key_id);

  // The block goes after the files it names, so if this write fails another call still finds the
  // block.
  const std::string kept = remove_managed_block(*config, agent_id);
  if (auto written = write_file_staged(dir / "config", crypto::as_bytes(kept), false, owner);
      !written) {
    return std::unexpected(std::move(written.error()));
  }

  const fs::path known_hosts = dir / "known_hosts";
  std::error_code error;
  // A missing known_hosts would read as empty text and then be written as a new empty file, hence
  // the check.
  if (!shared && fs::exists(known_hosts, error)) {
    const auto hosts = read_text_or_empty(known_hosts);
    if (!hosts) return std::unexpected(hosts.error());
    const std::string rest = remove_known_hosts_lines(*hosts, block->host_alias);
    if (auto written = write_file_staged(known_hosts, crypto::as_bytes(rest), false, owner);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return block;
}

}  // namespace tessary::agent_ssh
