/*
 * Replaces a file by filling a new one beside it and then moving that over the target, by default
 * with a rename. The bytes and text overloads and own_file_replace all end in the overload that
 * takes a FileFill, which finds the target, creates the new file, fills, flushes and closes it,
 * and only then moves it. Until the move succeeds, a guard holds the new file's path for removal.
 * fd_copy_all stands apart and copies between two descriptors the caller has open.
 */
#include "base/file_contents_replace.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/os_error_text.hpp"
#include "base/private_folder.hpp"
#include "base/unique_fd.hpp"
#include "base/unlink_guard.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Links followed in a row before giving up, as the kernel does.
constexpr int kMaxLinks = 40;
// Only a name already taken (EEXIST) leads to another attempt; other errors end the replacement at
// once.
constexpr int kNameAttempts = 64;

// The path a write through `path` lands on: every symbolic link on the last component followed.
std::expected<fs::path, int> link_target(fs::path path) {
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    // A failed lstat also ends the walk, so a dangling link gives the missing path it names, which
    // can then be created. The caller's own lstat reports errors other than ENOENT.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code error;
    fs::path next = fs::read_symlink(path, error);
    if (error) return std::unexpected(error.value());
    // A relative link counts from the folder that holds it: /a/link pointing to ../b/f becomes
    // /a/../b/f.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

}  // namespace

std::expected<void, int> file_contents_replace(const fs::path& path, const FileFill& fill,
                                               const ReplaceOptions& options) {
  const fs::path name = path.filename();
  // A path ending in a slash has an empty filename and is refused here as a folder, before any
  // link is read.
  if (name.empty() || name == "." || name == "..") return std::unexpected(EISDIR);
  auto target = options.follow_links ? link_target(path) : std::expected<fs::path, int>(path);
  if (!target) return std::unexpected(target.error());
  std::optional<mode_t> mode;
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
    // becomes 0644. `mode` stays empty for a new file, which then gets create_mode.
    if (options.keep_existing_mode) mode = st.st_mode & 07777;
    // The rename would replace a file the person could not have written in place.
    if (options.refuse_unwritable &&
        ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) {
      return std::unexpected(errno);
    }
  } else if (errno != ENOENT) {
    return std::unexpected(errno);
  }

  // rename(2) cannot cross file systems, so the new file goes in the target's own folder, not that
  // of a link leading there.
  const fs::path folder = target->has_parent_path() ? target->parent_path() : fs::path(".");
  std::random_device random;
  fs::path temp;
  UnlinkGuard temp_removal;  // until the new file is in place
  UniqueFd fd;
  for (int attempt = 0; attempt < kNameAttempts && fd.get() < 0; ++attempt) {
    fs::path candidate;
    if (options.temp_name) {
      auto named = options.temp_name();
      if (!named) return std::unexpected(named.error());
      candidate = folder / *named;
    } else {
      // Two 32-bit draws fill the 16 hex digits: 1 and 2 give ".0000000100000002.part".
      const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
      candidate = folder / fmt::format(".{:016x}.part", tag);
    }
    // O_EXCL makes a taken name fail, even one that is a symbolic link, so no existing file is
    // opened or truncated.
    const int opened = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              mode.value_or(options.create_mode));
    if (opened >= 0) {
      fd = UniqueFd(opened);
      temp = std::move(candidate);
      temp_removal = UnlinkGuard(temp);
    } else if (errno != EEXIST) {
      return std::unexpected(errno);
    }
  }
  if (fd.get() < 0) return std::unexpected(EEXIST);
  // The umask narrowed the bits at creation; an existing file's own bits are put back.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return std::unexpected(errno);

  if (auto filled = fill(fd.get()); !filled) return filled;
  // The content must reach the disk before the move, or a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  // Some file systems report a write error only at close, so this is checked while the old content
  // is still in place.
  if (const int closed = fd.close(); closed != 0) return std::unexpected(closed);
  if (options.place) {
    if (auto placed = options.place(temp, *target); !placed) return placed;
  } else if (::rename(temp.c_str(), target->c_str()) != 0) {
    return std::unexpected(errno);
  }
  temp_removal.keep();
  if (options.sync_folder) {
    // The rename itself lasts only once the folder's entry is on the disk.
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(errno);
    if (::fsync(dir.get()) != 0) return std::unexpected(errno);
  }
  return {};
}

std::expected<void, int> file_contents_replace(const fs::path& path,
                                               std::span<const std::uint8_t> bytes,
                                               const ReplaceOptions& options) {
  return file_contents_replace(
      path, [bytes](int fd) { return fd_write_all(fd, bytes); }, options);
}

std::expected<void, int> file_contents_replace(const fs::path& path, std::string_view text,
                                               const ReplaceOptions& options) {
  return file_contents_replace(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

std::expected<void, std::string> own_file_replace(const fs::path& path, std::string_view text,
                                                  const ReplaceOptions& options) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The folder has to exist first, since the new file is created inside it.
  if (auto made = private_folders_create(folder); !made) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", folder.string(), os_error_text(made.error())));
  }
  if (auto written = file_contents_replace(path, text, options); !written) {
    return std::unexpected(
        fmt::format("cannot replace {}: {}", path.string(), os_error_text(written.error())));
  }
  return {};
}

std::expected<void, int> fd_copy_all(int source, int target) {
  off_t offset = 0;
  // sendfile reads positionally from `source` and writes at `target`'s offset; where the kernel
  // cannot (some file systems), the bytes go through a buffer.
  for (;;) {
    const ssize_t n = ::sendfile(target, source, &offset, std::size_t{1} << 30);
    // sendfile has already moved `offset` on, so a short copy needs no bookkeeping; zero means the
    // end of the source.
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    break;
  }
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  for (;;) {
    // Starts at the `offset` sendfile left, so bytes already copied are not sent twice.
    const ssize_t n = ::pread(source, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return {};
    if (auto written = fd_write_all(target, std::span(buffer.data(), static_cast<std::size_t>(n)));
        !written) {
      return written;
    }
    offset += n;
  }
}

}  // namespace tessary
