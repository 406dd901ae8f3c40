/*
 * Puts an agent's SSH set-up on disk so that a failure before the first rename leaves the earlier
 * files as they were. The token result and the ids are checked before anything is touched, then
 * the folders are made and each file is written to a staging name. The `staged` vector owns those
 * files, and an early return destroys it and so removes them. Only when all are staged are they
 * renamed, in the order they were added: keys, managed config, known_hosts and last the Include
 * line that makes ssh read them.
 */
#include "agent_ssh/install.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "agent_ssh/files.hpp"
#include "agent_ssh/ssh_ids.hpp"
#include "base/text/utf8.hpp"

namespace tessary::agent_ssh {

namespace fs = std::filesystem;

bool is_usable_executable_path(std::string_view path) {
  // Spaces pass because the path stands inside quotes, and '%' passes because
  // render_agent_ssh_block doubles it.
  return path.find_first_of("\r\n\"$`\\") == std::string_view::npos;
}

std::optional<std::string> executable_path_text() {
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) != nullptr) return text::utf8_lossy(resolved);
  char link[PATH_MAX];
  // Fallback for when the link can't be resolved to an existing file. readlink writes no
  // terminating zero, so n gives the length.
  const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
  if (n <= 0) return std::nullopt;
  return text::utf8_lossy(std::string_view(link, static_cast<std::size_t>(n)));
}

std::expected<void, InstallFailure> install_agent_ssh(
    const std::expected<void, std::string>& token_written, const fs::path& home,
    const ValidatedKey& key, const SshKeyPair& pair, std::span<const std::string> host_keys,
    const platform::OwnerAccess& owner) {
  const auto fail = [](std::string text) {
    return std::unexpected(InstallFailure{std::move(text)});
  };
  // Tested before any folder is made, so a failed token write leaves the home folder untouched.
  if (!token_written) return fail(token_written.error());
  if (!is_valid_host_alias(key.host_alias) || !is_valid_key_id(key.key_id)) {
    return fail("refusing an unexpected alias or key id");
  }
  if (auto made = folders_create(home / ".ssh"); !made) return fail(made.error());
  const fs::path dir = ssh_product_dir(home);
  if (auto made = folders_create(dir); !made) return fail(made.error());
  const auto private_path = ssh_private_key_path(home, key.host_alias);
  const auto public_path = ssh_public_key_path(home, key.host_alias);
  if (!private_path || !public_path) return fail("refusing an unexpected alias");

  // Every file goes to its staging name; a failure before the renames removes them all again.
  std::vector<StagedFile> staged;
  // write_new_private_file refuses a name that exists, so a staging file left by an interrupted
  // run is unlinked first.
  fs::path private_staging = *private_path;
  private_staging += ".tessary-tmp";
  (void)::unlink(private_staging.c_str());
  if (auto written =
          write_new_private_file(private_staging, crypto::as_bytes(pair.private_key_text.view()));
      !written) {
    return fail(written.error());
  }
  // The private key isn't written through StagedFile::write, so it is adopted here to get the same
  // commit and the same removal on failure.
  staged.push_back(StagedFile::adopt(*private_path, private_staging));
  owner.restrict_to_owner(private_staging);

  const std::string public_text = pair.public_key_line + "\n";
  auto public_file = StagedFile::write(*public_path, crypto::as_bytes(public_text), false, owner);
  if (!public_file) return fail(public_file.error());
  staged.push_back(std::move(*public_file));

  const fs::path config_path = dir / "config";
  // A missing config reads as empty text, and rendering then starts from the header.
  const auto config = read_text_or_empty(config_path);
  if (!config) return fail(config.error());
  const std::string rendered = render_agent_ssh_block(*config, key);
  auto config_file = StagedFile::write(config_path, crypto::as_bytes(rendered), false, owner);
  if (!config_file) return fail(config_file.error());
  staged.push_back(std::move(*config_file));

  const fs::path known_hosts_path = dir / "known_hosts";
  const auto known_hosts = read_text_or_empty(known_hosts_path);
  if (!known_hosts) return fail(known_hosts.error());
  const std::string hosts = update_known_hosts(*known_hosts, key.host_alias, host_keys);
  auto hosts_file = StagedFile::write(known_hosts_path, crypto::as_bytes(hosts), false, owner);
  if (!hosts_file) return fail(hosts_file.error());
  staged.push_back(std::move(*hosts_file));

  auto include = stage_ssh_config_include(home, owner);
  if (!include) return fail(include.error());
  // An empty optional is a success with nothing to rename.
  if (*include) staged.push_back(std::move(**include));

  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (auto renamed = staged[i].commit(); !renamed) {
      // At i = 0 nothing has been renamed yet, so `changed` is false. At i = 2 both key files are
      // already in place, so it is true.
      return std::unexpected(InstallFailure{renamed.error(), i > 0});
    }
  }
  return {};
}

}  // namespace tessary::agent_ssh
