#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "agent_ssh/managed_config.hpp"
#include "agent_ssh/ssh_keypair.hpp"
#include "platform/owner_access.hpp"

namespace tessary::agent_ssh {

inline constexpr std::string_view kExecutablePathRefused =
    "Tessary is installed in a folder SSH can't use. Reinstall it in the default folder.";

// Whether the executable's path can stand inside the double quotes of a ProxyCommand: ssh runs
// that line through "/bin/sh -c", where CR, LF, '"', '$', '`' and '\' would change the command.
bool is_usable_executable_path(std::string_view path);

// The running executable's final path (links followed), or none.
std::optional<std::string> executable_path_text();

struct InstallFailure {
  std::string text;
  // False while every earlier file is still as it was: all writes went to staging names that
  // are removed again. True when a rename into place failed after others had succeeded.
  bool changed = false;
};

// Writes the key files, the managed block, the known_hosts lines and the Include line: each to
// its staging name first, then all renamed into place. `token_written` is the token write's
// outcome; its failure is the result.
std::expected<void, InstallFailure> install_agent_ssh(
    const std::expected<void, std::string>& token_written, const std::filesystem::path& home,
    const ValidatedKey& key, const SshKeyPair& pair, std::span<const std::string> host_keys,
    const platform::OwnerAccess& owner);

}  // namespace tessary::agent_ssh
