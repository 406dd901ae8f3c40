/*
 * Writes log records as UTC-stamped lines to a size-limited file that another writer may share.
 * log_file_install opens the sink, sets the filter and registers the sink; from then on
 * LogFileSink::write checks, before each line, that its descriptor still refers to the file under
 * the path, and starts a new file when the line would pass the limit.
 */
#include "base/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/core.h>

#include "base/fd_write_all.hpp"
#include "base/os_error_text.hpp"

namespace tessary::log {
namespace {

// O_APPEND puts every write at the current end of the file, even after another writer has extended
// it. A newly created file is readable and writable by its owner only.
int open_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

std::string log_file_line(const Record& record) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025-01.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     record.target, level_name(record.level), record.message);
}

Filter log_file_filter() {
  return Filter{.default_level = Level::kInfo,
                .targets = {{"tessary::net", Level::kWarn}, {"tessary::shell", Level::kWarn}}};
}

std::expected<std::shared_ptr<LogFileSink>, std::string> LogFileSink::open(
    const std::filesystem::path& folder, std::uint64_t limit) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(
        fmt::format("cannot create the log folder {}: {}", folder.string(), error.message()));
  }
  std::filesystem::path path = folder / kLogFileName;
  const int fd = open_append(path);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot open the log file {}: {}", path.string(), os_error_text(errno)));
  }
  return std::make_shared<LogFileSink>(std::move(path), fd, limit);
}

LogFileSink::LogFileSink(std::filesystem::path path, int fd, std::uint64_t limit)
    : path_(std::move(path)), limit_(limit), fd_(fd) {}

LogFileSink::~LogFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

// A failed open leaves `fd_` at -1, which makes the next write try again.
bool LogFileSink::reopen() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = open_append(path_);
  return fd_ >= 0;
}

void LogFileSink::write(const Record& record) {
  const std::string line = log_file_line(record);
  std::lock_guard lock(mutex_);
  struct stat by_path {};
  struct stat by_fd {};
  // The file under the name may have been replaced or deleted by the other writer.
  if (fd_ < 0 || ::stat(path_.c_str(), &by_path) != 0 || ::fstat(fd_, &by_fd) != 0 ||
      by_path.st_ino != by_fd.st_ino || by_path.st_dev != by_fd.st_dev) {
    // The second fstat refreshes `by_fd`, so the size below belongs to the newly opened file. On
    // failure this record is dropped.
    if (!reopen() || ::fstat(fd_, &by_fd) != 0) return;
  }
  const auto size = static_cast<std::uint64_t>(by_fd.st_size);
  // With a limit of 100, a 90-byte file and a 20-byte line, the old file is deleted along with its
  // lines. An empty file takes a line of any length, as replacing it would gain nothing.
  if (size > 0 && size + line.size() > limit_) {
    ::unlink(path_.c_str());
    if (!reopen()) return;
  }
  (void)fd_write_all(fd_, line);
}

std::expected<void, std::string> log_file_install(const std::filesystem::path& folder) {
  auto sink = LogFileSink::open(folder);
  if (!sink) return std::unexpected(sink.error());
  // Never destroyed: lines written while the process exits still reach the file.
  static SinkHandle* const installed = new SinkHandle();
  // Set before the sink is added, so its first record is already filtered. A failed open has
  // returned by now and changes neither filter nor sinks.
  set_filter(log_file_filter());
  *installed = add_sink(std::move(*sink));
  return {};
}

}  // namespace tessary::log
