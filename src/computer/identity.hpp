#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::computer {

// The text after a leading "\\?\", or none when `text` does not begin with it or begins with
// "\\?\UNC\" (byte for byte, case-sensitive).
std::optional<std::string_view> strip_verbatim_prefix(std::string_view text);

// The executable behind a process, named as the app list and the policy compare it.
struct AppIdentity {
  std::string id;
  std::string path;
  friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

// An executable file; the fingerprint changes when the file is replaced or rewritten.
struct FileIdentity {
  std::string id;
  std::string path;
  std::string fingerprint;  // "size:birth:mtime", times in 100 ns units since 1601 (UTC)
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class AppIdentityReader {
 public:
  virtual ~AppIdentityReader() = default;
  // None for a pid outside 1..4294967295 or a process whose executable cannot be named.
  virtual std::optional<AppIdentity> process_image_path(std::int64_t pid) const = 0;
  // None unless `path` canonicalises to a regular file with a UTF-8 name.
  virtual std::optional<FileIdentity> executable_identity(
      const std::filesystem::path& path) const = 0;
};

// Reads /proc/<pid>/exe and statx. Linux paths carry no verbatim prefix, so none is stripped;
// a file system without birth times gives birth 0.
class LinuxAppIdentityReader final : public AppIdentityReader {
 public:
  std::optional<AppIdentity> process_image_path(std::int64_t pid) const override;
  std::optional<FileIdentity> executable_identity(const std::filesystem::path& path) const override;
};

// Answers from tables: pid to path, path to fingerprint.
class FakeAppIdentityReader final : public AppIdentityReader {
 public:
  std::map<std::int64_t, std::string> processes;
  std::map<std::string, std::string> fingerprints;

  std::optional<AppIdentity> process_image_path(std::int64_t pid) const override;
  std::optional<FileIdentity> executable_identity(const std::filesystem::path& path) const override;
};

// A Unix time (seconds and nanoseconds) in 100 ns units since 1 January 1601.
std::uint64_t windows_file_time(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace tessary::computer
