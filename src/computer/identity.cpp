/*
 * Names executables and fingerprints them so that a changed file can be told from the one seen
 * before. The Linux reader resolves a path to its canonical form first and builds ids from that,
 * so different routes to a file give the same id. The fake reader answers from its maps without
 * touching the disk.
 */
#include "computer/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <system_error>

#include "base/text/utf8.hpp"

namespace tessary::computer {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochGap = 11'644'473'600;

// Resolves symlinks, which is how /proc/<pid>/exe becomes the path of the program. A path that
// does not exist or cannot be resolved gives none.
std::optional<std::filesystem::path> canonical_utf8(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error || !text::utf8_validate(canonical.native())) return std::nullopt;
  return canonical;
}

}  // namespace

std::optional<std::string_view> strip_verbatim_prefix(std::string_view text) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  // Cutting a UNC path here would leave "UNC\server\share", which is not a usable path. The match
  // includes the backslash, so a bare "UNC" is still returned.
  if (rest.starts_with("UNC\\")) return std::nullopt;
  return rest;
}

std::uint64_t windows_file_time(std::int64_t seconds, std::uint32_t nanoseconds) {
  const std::int64_t since_1601 = seconds + kEpochGap;
  // Times before 1601 become 0; the cast below would turn a negative count into a huge one.
  if (since_1601 < 0) return 0;
  return static_cast<std::uint64_t>(since_1601) * 10'000'000u + nanoseconds / 100u;
}

std::optional<AppIdentity> LinuxAppIdentityReader::process_image_path(std::int64_t pid) const {
  if (pid < 1 || pid > 4'294'967'295LL) return std::nullopt;
  auto canonical = canonical_utf8("/proc/" + std::to_string(pid) + "/exe");
  if (!canonical) return std::nullopt;
  return AppIdentity{canonical->native(), canonical->native()};
}

std::optional<FileIdentity> LinuxAppIdentityReader::executable_identity(
    const std::filesystem::path& path) const {
  auto canonical = canonical_utf8(path);
  if (!canonical) return std::nullopt;
  struct statx info {};
  // The path is already canonical, so a symlink found here took the file's place afterwards. It is
  // not followed and fails the regular-file check.
  if (::statx(AT_FDCWD, canonical->c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &info) != 0) {
    return std::nullopt;
  }
  // The mask tells which fields the file system filled in; the mode means nothing without its bit.
  if ((info.stx_mask & STATX_TYPE) == 0 || !S_ISREG(info.stx_mode)) return std::nullopt;
  const std::uint64_t birth = (info.stx_mask & STATX_BTIME) != 0
                                  ? windows_file_time(info.stx_btime.tv_sec, info.stx_btime.tv_nsec)
                                  : 0;
  const std::uint64_t written = windows_file_time(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
  // A 3-byte file without a birth time gives "3:0:" followed by its modification time.
  std::string fingerprint =
      std::to_string(info.stx_size) + ":" + std::to_string(birth) + ":" + std::to_string(written);
  return FileIdentity{canonical->native(), canonical->native(), std::move(fingerprint)};
}

std::optional<AppIdentity> FakeAppIdentityReader::process_image_path(std::int64_t pid) const {
  auto found = processes.find(pid);
  if (found == processes.end()) return std::nullopt;
  return AppIdentity{found->second, found->second};
}

std::optional<FileIdentity> FakeAppIdentityReader::executable_identity(
    const std::filesystem::path& path) const {
  // An exact text lookup: the path is not canonicalised, so it must be spelled as in the table.
  auto found = fingerprints.find(path.string());
  if (found == fingerprints.end()) return std::nullopt;
  return FileIdentity{found->first, found->first, found->second};
}

}  // namespace tessary::computer
