/*
 * Fills a temporary file and renames it over the target, so the target's name never shows a
 * half-written file. The steps run in a fixed order: folder, open, mode, write, close, rename. A
 * failure after the open removes the temporary file and leaves the target as it was. Both paths
 * must lie on one file system, since rename() cannot cross to another.
 */
#include "base/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/private_folder.hpp"

namespace tessary {

std::expected<void, std::string> file_replace(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::string_view bytes, unsigned mode) {
  if (auto created = private_folders_create(target.parent_path()); !created) {
    return std::unexpected(fmt::format("cannot create {}: {}", target.parent_path().string(),
                                       std::strerror(created.error())));
  }
  // A newly created file starts owner-only, so nobody else can open it before its final mode is
  // set.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format("cannot open {}: {}", temp.string(), std::strerror(errno)));
  }
  // Set exactly, whatever the umask and whatever mode an earlier temporary file had.
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    // Saved first, because close() and unlink() may overwrite errno.
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(
        fmt::format("cannot set the mode of {}: {}", temp.string(), std::strerror(saved)));
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(
          fmt::format("cannot write {}: {}", temp.string(), std::strerror(saved)));
    }
    // A write may take only part: after 4096 of 10000 bytes, the next round writes the remaining
    // 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so the rename waits for its result.
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", temp.string(), std::strerror(saved)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("cannot rename {} to {}: {}", temp.string(), target.string(),
                                       std::strerror(saved)));
  }
  return {};
}

}  // namespace tessary
