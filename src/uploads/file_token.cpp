/*
 * Turns a path into checked metadata and then into the JSON record the front end receives.
 * require_regular_file supplies the resolved path, size and time; once these sit in a token entry,
 * picked_file_from_token reduces the path to a name and the ticks to milliseconds, and the writers
 * serialise the result. A time that cannot be expressed stays an empty optional through each step
 * and ends as null.
 */
#include "uploads/file_token.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/json/writer.hpp"
#include "base/os_error_text.hpp"
#include "base/text/utf8.hpp"

namespace tessary::uploads {

namespace {

constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
constexpr std::uint64_t kTicksPerSecond = 10'000'000;

}  // namespace

std::optional<FileTime> filetime_from_timespec(const struct timespec& time) {
  const std::int64_t seconds = static_cast<std::int64_t>(time.tv_sec) + kSecondsFrom1601To1970;
  // Both are tested while still signed, since a negative value cast to the unsigned tick type
  // would become a huge time.
  if (seconds < 0 || time.tv_nsec < 0) return std::nullopt;
  return static_cast<FileTime>(seconds) * kTicksPerSecond +
         static_cast<FileTime>(time.tv_nsec) / 100;
}

std::optional<std::int64_t> last_modified_millis(std::optional<FileTime> time) {
  if (!time || *time < kUnixEpochFileTime) return std::nullopt;
  // The guard above keeps this unsigned subtraction from wrapping.
  const std::uint64_t difference = *time - kUnixEpochFileTime;
  const std::uint64_t seconds = difference / kTicksPerSecond;
  // Splits off whole seconds first and truncates the rest: 12,345,678 ticks are 1 s and 2,345,678
  // ticks, so 1000 + 234 = 1234 ms.
  return static_cast<std::int64_t>(seconds * 1000 + (difference % kTicksPerSecond) / 10'000);
}

std::expected<RegularFile, std::string> require_regular_file(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free.
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::unexpected(os_error_text(errno));
  struct stat info {};
  if (stat(resolved.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  return RegularFile{resolved.get(), static_cast<std::uint64_t>(info.st_size),
                     filetime_from_timespec(info.st_mtim)};
}

PickedFile picked_file_from_token(const IssuedToken& issued) {
  const std::string& path = issued.entry.path;
  const auto slash = path.find_last_of('/');
  // A path ending in a slash, such as "/", gives an empty name.
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return PickedFile{issued.token, text::utf8_lossy(last), issued.entry.size,
                    last_modified_millis(issued.entry.last_write)};
}

std::string picked_file_write(const PickedFile& file) {
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("token"), file.token);
  json::write_string(object.key("name"), file.name);
  json::write_u64(object.key("size"), file.size);
  if (file.last_modified) {
    json::write_i64(object.key("lastModified"), *file.last_modified);
  } else {
    object.key("lastModified").append("null");
  }
  object.close();
  return out;
}

std::string picked_files_write(const std::vector<PickedFile>& files) {
  std::string out;
  json::ArrayWriter array(out);
  for (const PickedFile& file : files) array.element().append(picked_file_write(file));
  array.close();
  return out;
}

}  // namespace tessary::uploads
