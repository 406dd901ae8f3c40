/*
 * Replaces a file's content in one step: it resolves symbolic links to the real target, writes a
 * temporary file beside it, flushes that and renames it over the target. Until the rename the
 * target is untouched, and TempFile removes the temporary file on every earlier return. Failures
 * are returned as errno values.
 */
#include "chat/files/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>

#include <fmt/core.h>

#include "base/unique_fd.hpp"

namespace tessary::chat::files {
namespace {

namespace fs = std::filesystem;

// Links followed in a row before giving up, as the kernel does.
constexpr int kMaxLinks = 40;
// Only name collisions use up attempts; any other open error returns at once.
constexpr int kNameAttempts = 64;

// The path a write through `path` lands on: every symbolic link on the last component followed.
std::expected<fs::path, int> link_target(fs::path path) {
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    // A path that can't be examined is returned as it is, so a missing file can be created and
    // other errors surface at the caller's stat.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code error;
    fs::path next = fs::read_symlink(path, error);
    if (error) return std::unexpected(error.value());
    // A relative link is resolved from the link's own folder: /a/link pointing to b/c gives
    // /a/b/c.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  // Stays empty until the open succeeds, so a file that this call did not create is never
  // unlinked.
  fs::path path;
  bool placed = false;
  ~TempFile() {
    if (!path.empty() && !placed) ::unlink(path.c_str());
  }
};

}  // namespace

std::expected<void, int> file_contents_replace(const fs::path& path,
                                               std::span<const std::uint8_t> bytes) {
  auto target = link_target(path);
  if (!target) return std::unexpected(target.error());
  std::optional<mode_t> mode;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    // Keeps the permission and set-id bits and drops the file type. An empty mode later means the
    // file is new.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(errno);
  }

  // The temporary file must share the target's folder because rename can't cross filesystems. A
  // bare name has no parent, hence the dot.
  const fs::path folder = target->has_parent_path() ? target->parent_path() : fs::path(".");
  std::random_device random;
  TempFile temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kNameAttempts && fd.get() < 0; ++attempt) {
    const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
    fs::path candidate = folder / fmt::format(".{}.{:016x}.part", target->filename().string(), tag);
    const int opened =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    if (opened >= 0) {
      fd = UniqueFd(opened);
      temp.path = std::move(candidate);
    } else if (errno != EEXIST) {
      return std::unexpected(errno);
    }
  }
  if (fd.get() < 0) return std::unexpected(EEXIST);
  // The umask narrowed the bits at creation; an existing file's own bits are put back.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return std::unexpected(errno);

  const auto* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    // An interrupted write is retried, and a short one continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the target's name is not given to content that has yet to reach
  // the disk.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  if (const int closed = fd.close(); closed != 0) return std::unexpected(closed);
  if (::rename(temp.path.c_str(), target->c_str()) != 0) return std::unexpected(errno);
  // The temporary name is gone after the rename, so the cleanup must be disarmed.
  temp.placed = true;
  return {};
}

}  // namespace tessary::chat::files
