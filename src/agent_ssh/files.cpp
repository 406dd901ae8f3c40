/*
 * Reads and writes the files under a home's .ssh folder and looks up an agent's block in the
 * managed configuration. A replacement is written in full to a staging file beside its target,
 * flushed, and only then renamed over it by commit; until that rename a guard removes the staging
 * file on destruction. The change to the user's SSH config is built on this and can be left staged
 * for a later commit. New private key files skip staging, since they must not replace anything.
 * System errors are turned into text where they occur.
 */
#include "agent_ssh/files.hpp"
#include "base/fd_write_all.hpp"
#include "base/os_error_text.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "agent_ssh/ssh_ids.hpp"
#include "base/private_folder.hpp"
#include "base/text/utf8.hpp"

namespace tessary::agent_ssh {
namespace {

namespace fs = std::filesystem;

using Fd = UniqueFd;

// Reduces the result to 0 or an errno value, so a caller can test and report it in one `if`.
int write_all(int fd, crypto::ByteView bytes) {
  const auto written = fd_write_all(fd, bytes);
  return written ? 0 : written.error();
}

}  // namespace

fs::path ssh_product_dir(const fs::path& home) { return home / ".ssh" / "tessary"; }

std::optional<fs::path> ssh_private_key_path(const fs::path& home, std::string_view host_alias) {
  // The alias becomes a file name, so it is checked before it is joined to the folder.
  if (!is_valid_host_alias(host_alias)) return std::nullopt;
  return ssh_product_dir(home) / std::string(host_alias);
}

std::optional<fs::path> ssh_public_key_path(const fs::path& home, std::string_view host_alias) {
  if (!is_valid_host_alias(host_alias)) return std::nullopt;
  return ssh_product_dir(home) / (std::string(host_alias) + ".pub");
}

std::expected<std::string, std::string> read_text_or_empty(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file counts as empty. Other errors must fail, because
    // stage_ssh_config_include writes a new config from this text and would otherwise drop what it
    // could not read.
    if (errno == ENOENT) return std::string();
    return std::unexpected(os_error_text(errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The check waits for the whole text, since a character of several bytes can be split between
  // two reads of 8192.
  if (!text::utf8_validate(text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<void, std::string> folders_create(const fs::path& folder) {
  const auto made = private_folders_create(folder);
  if (!made) return std::unexpected(os_error_text(made.error()));
  return {};
}

std::expected<StagedFile, std::string> StagedFile::write(const fs::path& path,
                                                         crypto::ByteView bytes,
                                                         bool restrict_new_file,
                                                         const platform::OwnerAccess& owner) {
  std::error_code error;
  // Links are resolved so that the rename replaces the file behind a link and not the link itself.
  // It also puts the staging file in the real target's folder, as rename does not work across file
  // systems. A path that does not exist yet cannot be resolved and is used as given.
  fs::path target = fs::canonical(path, error);
  if (error) target = path;
  if (!target.has_filename()) return std::unexpected(std::string("path has no file name"));
  struct stat target_stat {};
  const bool existed = ::stat(target.c_str(), &target_stat) == 0;
  fs::path staging = target;
  staging += ".tessary-tmp";

  // Removed on every failure from here on.
  StagedFile staged(target, staging);
  // The mask keeps the permission bits and drops the file type: a regular file's 0100640 becomes
  // 0640.
  const mode_t mode = existed ? (target_stat.st_mode & 07777) : (restrict_new_file ? 0600 : 0644);
  // A staging file left by an earlier run is emptied and reused, while a symbolic link under that
  // name makes the open fail.
  Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    staged.removal_.keep();  // never ours to remove
    return std::unexpected(os_error_text(errno));
  }
  // The mode is set before the first byte, whatever the umask and whatever an earlier staging
  // file had: a restricted file is never readable by others, and none is group-writable.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(os_error_text(errno));
  if (const int e = write_all(fd.get(), bytes); e != 0) return std::unexpected(os_error_text(e));
  // The bytes must reach the disk before commit renames the file; otherwise a crash could leave
  // the target's name on incomplete contents.
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error_text(errno));
  // Closing by hand lets a late write error be reported, while the target is still untouched.
  if (const int e = fd.close(); e != 0) return std::unexpected(os_error_text(e));
  // This happens before the rename, so a new file does not appear under its final name without the
  // restriction.
  if (!existed && restrict_new_file) owner.restrict_to_owner(staging);
  return staged;
}

std::expected<void, std::string> StagedFile::commit() {
  // A commit can succeed once: keep() below disarms the guard, and a second call ends here. A
  // failed rename leaves the guard armed, so the staging file is still removed on destruction.
  if (!removal_.armed()) return std::unexpected(std::string("staging file already used"));
  if (::rename(staging_.c_str(), target_.c_str()) != 0)
    return std::unexpected(os_error_text(errno));
  removal_.keep();
  return {};
}

std::expected<void, std::string> write_file_staged(const fs::path& path, crypto::ByteView bytes,
                                                   bool restrict_new_file,
                                                   const platform::OwnerAccess& owner) {
  auto staged = StagedFile::write(path, bytes, restrict_new_file, owner);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->commit();
}

std::expected<void, std::string> write_new_private_file(const fs::path& path,
                                                        crypto::ByteView bytes) {
  // O_EXCL makes an existing file or link an error, so a key already there is not overwritten.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  // Defined only after the open succeeded, so it removes nothing but the file created here. The
  // error arrives as an argument because unlink may change errno.
  const auto fail = [&](int error) {
    (void)::unlink(path.c_str());
    return std::unexpected(os_error_text(error));
  };
  // The umask can only take bits away from the mode given to open; this makes it exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (const int e = write_all(fd.get(), bytes); e != 0) return fail(e);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (const int e = fd.close(); e != 0) return fail(e);
  return {};
}

std::expected<std::optional<StagedFile>, std::string> stage_ssh_config_include(
    const fs::path& home, const platform::OwnerAccess& owner) {
  const fs::path ssh_dir = home / ".ssh";
  if (auto made = folders_create(ssh_dir); !made) return std::unexpected(std::move(made.error()));
  const fs::path config = ssh_dir / "config";
  auto text = read_text_or_empty(config);
  if (!text) return std::unexpected(std::move(text.error()));
  // None tells the caller that there is nothing to commit; no backup is made in that case.
  if (has_managed_include(*text)) return std::optional<StagedFile>();
  const std::string updated = with_managed_include(*text);

  std::error_code error;
  const fs::path backup = ssh_dir / "config.tessary-backup";
  // The backup keeps the state before the first change, so later runs leave it alone. When the
  // copy fails, the function returns before the config is staged.
  if (fs::exists(config, error) && !fs::exists(backup, error)) {
    if (!fs::copy_file(config, backup, fs::copy_options::none, error) || error) {
      return std::unexpected(error ? error.message() : std::string("backup not written"));
    }
  }
  // The restriction matters only for a config that does not exist yet; an existing one keeps its
  // mode.
  auto staged = StagedFile::write(config, crypto::as_bytes(updated), true, owner);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return std::optional<StagedFile>(std::move(*staged));
}

std::expected<void, std::string> ensure_ssh_config_include(const fs::path& home,
                                                           const platform::OwnerAccess& owner) {
  auto staged = stage_ssh_config_include(home, owner);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // The outer result held a value but the inner one is empty: the Include is already there, which
  // is success.
  if (!*staged) return {};
  return (*staged)->commit();
}

std::optional<ManagedBlock> find_agent_block(const fs::path& home, std::string_view agent_id) {
  const auto text = read_text_or_empty(ssh_product_dir(home) / "config");
  // A read failure, a missing file and an empty file all look the same to the caller: no block.
  if (!text || text->empty()) return std::nullopt;
  for (ManagedBlock& block : parse_managed_blocks(*text)) {
    if (block.agent_id == agent_id) return std::move(block);
  }
  return std::nullopt;
}

std::optional<ManagedBlock> find_valid_agent_block(const fs::path& home,
                                                   std::string_view agent_id) {
  auto block = find_agent_block(home, agent_id);
  // Only the agent's first block is judged. If that one is invalid the result is none, even when a
  // later block for the same id would pass.
  if (!block || !is_valid_managed_block(*block)) return std::nullopt;
  return block;
}

}  // namespace tessary::agent_ssh
