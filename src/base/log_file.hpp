#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace tessary::log {

inline constexpr std::string_view kLogFileName = "tessary.log";
// A write that would take a non-empty file past this many bytes first deletes the file.
inline constexpr std::uint64_t kLogFileLimit = 2'000'000;

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", the time in UTC.
std::string log_file_line(const Record& record);

// Info and above, but Warn and above for the library layers (HTTP, TLS, WebSocket, windows, web
// views), whose targets are "tessary::net" and "tessary::shell".
Filter log_file_filter();

// Appends each record as one line to "tessary.log" in a folder, with one write per line. Another
// process (the second-launch check) may append to the same file, so the size is read from the
// file itself before every write.
class LogFileSink final : public Sink {
 public:
  // Creates the folder when needed and opens the file for appending.
  static std::expected<std::shared_ptr<LogFileSink>, std::string> open(
      const std::filesystem::path& folder, std::uint64_t limit = kLogFileLimit);
  ~LogFileSink() override;

  void write(const Record& record) override;
  const std::filesystem::path& path() const { return path_; }

  LogFileSink(std::filesystem::path path, int fd, std::uint64_t limit);

 private:
  bool reopen();

  const std::filesystem::path path_;
  const std::uint64_t limit_;
  std::mutex mutex_;
  int fd_;
};

// Installs the file sink for the folder and the file filter, for the rest of the process.
std::expected<void, std::string> log_file_install(const std::filesystem::path& folder);

}  // namespace tessary::log
