#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tessary::uploads {

// 100-nanosecond ticks since 1601-01-01 UTC: the last-write time as the front end's file
// records and the change check compare it.
using FileTime = std::uint64_t;

inline constexpr FileTime kUnixEpochFileTime = 116'444'736'000'000'000ULL;

// (tv_sec + 11,644,473,600) x 10^7 + tv_nsec / 100; none for a time before 1601.
std::optional<FileTime> filetime_from_timespec(const struct timespec& time);

// Whole milliseconds since 1970 by integer steps; none when absent or before 1970.
std::optional<std::int64_t> last_modified_millis(std::optional<FileTime> time);

struct RegularFile {
  std::string path;  // absolute, every link resolved
  std::uint64_t size = 0;
  std::optional<FileTime> last_write;
};

// Resolves `path` and reads its metadata. Fails with the operating system's error text when
// either step fails, and with "not a regular file" for anything but a regular file (a folder,
// a FIFO, a socket or a device would hang or never end a later read).
std::expected<RegularFile, std::string> require_regular_file(const std::string& path);

struct FileTokenEntry {
  std::string path;
  std::uint64_t size = 0;
  std::optional<FileTime> last_write;
  friend bool operator==(const FileTokenEntry&, const FileTokenEntry&) = default;
};

struct IssuedToken {
  std::string token;
  FileTokenEntry entry;
};

// What the front end learns of a file: never its path.
struct PickedFile {
  std::string token;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::int64_t> last_modified;
  friend bool operator==(const PickedFile&, const PickedFile&) = default;
};

// Name: the last component of the resolved path, lossy UTF-8.
PickedFile picked_file_from_token(const IssuedToken& issued);

// {"token","name","size","lastModified"} in that order.
std::string picked_file_write(const PickedFile& file);
std::string picked_files_write(const std::vector<PickedFile>& files);

}  // namespace tessary::uploads
