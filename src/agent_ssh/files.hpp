#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_ssh/managed_config.hpp"
#include "base/unlink_guard.hpp"
#include "crypto/bytes.hpp"
#include "platform/owner_access.hpp"

// The managed SSH folder and the careful ways its files are written. Failures are the system's
// texts; callers turn them into their own sentences. `home` is the user's home folder
// (platform::home_folder in the application, a test folder in tests).
namespace tessary::agent_ssh {

// home/.ssh/tessary
std::filesystem::path ssh_product_dir(const std::filesystem::path& home);
// ssh_product_dir/<alias>, or none when the alias breaks is_valid_host_alias.
std::optional<std::filesystem::path> ssh_private_key_path(const std::filesystem::path& home,
                                                          std::string_view host_alias);
// ssh_product_dir/<alias>.pub, or none likewise.
std::optional<std::filesystem::path> ssh_public_key_path(const std::filesystem::path& home,
                                                         std::string_view host_alias);

// The file's text; a missing file is empty text. Bytes that are not UTF-8 fail.
std::expected<std::string, std::string> read_text_or_empty(const std::filesystem::path& path);

// Creates `folder` and its missing parents 0700; existing folders keep their mode.
std::expected<void, std::string> folders_create(const std::filesystem::path& folder);

// A file written under its staging name ("<name>.tessary-tmp" beside the final path of the
// target, links followed), waiting to be renamed over the target. Several staged files can be
// committed together once all were written.
class StagedFile {
 public:
  // Writes the staging file. It takes the target's mode when the target exists; a new file is
  // 0600 when `restrict_new_file` (set before its first byte, then `owner` is asked as well),
  // else 0644 — never group- or other-writable whatever the umask.
  static std::expected<StagedFile, std::string> write(const std::filesystem::path& path,
                                                      crypto::ByteView bytes,
                                                      bool restrict_new_file,
                                                      const platform::OwnerAccess& owner);
  // Takes over a staging file written elsewhere (removed unless committed).
  static StagedFile adopt(std::filesystem::path target, std::filesystem::path staging) {
    return StagedFile(std::move(target), std::move(staging));
  }
  StagedFile(StagedFile&& other) noexcept = default;
  StagedFile& operator=(StagedFile&&) = delete;
  // Removes the staging file unless it was committed.
  ~StagedFile() = default;

  // Renames the staging file over the target.
  std::expected<void, std::string> commit();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& staging() const { return staging_; }

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path staging)
      : target_(std::move(target)), staging_(std::move(staging)), removal_(staging_) {}
  std::filesystem::path target_;
  std::filesystem::path staging_;
  UnlinkGuard removal_;  // the staging file, until it is committed
};

// StagedFile::write, then commit: the target holds its old or its new bytes at every moment.
std::expected<void, std::string> write_file_staged(const std::filesystem::path& path,
                                                   crypto::ByteView bytes, bool restrict_new_file,
                                                   const platform::OwnerAccess& owner);

// Creates a private key file that must not exist yet: 0600 before the first byte, flushed to
// the disk. An existing file fails (EEXIST) and is left alone.
std::expected<void, std::string> write_new_private_file(const std::filesystem::path& path,
                                                        crypto::ByteView bytes);

// Puts "Include ~/.ssh/tessary/config" first in home/.ssh/config unless an Include of the
// managed configuration is there already; before the first change the configuration is copied
// to "config.tessary-backup" (an existing backup is never replaced).
std::expected<void, std::string> ensure_ssh_config_include(const std::filesystem::path& home,
                                                           const platform::OwnerAccess& owner);
// The same up to the rename: none when the Include is present already (the backup, when one is
// due, is made here).
std::expected<std::optional<StagedFile>, std::string> stage_ssh_config_include(
    const std::filesystem::path& home, const platform::OwnerAccess& owner);

// The first block of the agent in the managed configuration; none when the file does not read.
std::optional<ManagedBlock> find_agent_block(const std::filesystem::path& home,
                                             std::string_view agent_id);
// The same, only when the block is valid.
std::optional<ManagedBlock> find_valid_agent_block(const std::filesystem::path& home,
                                                   std::string_view agent_id);

}  // namespace tessary::agent_ssh
