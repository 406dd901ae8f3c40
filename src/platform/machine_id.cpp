/*
 * Supplies the machine identifier's text, either read whole from a file or answered from a fixed
 * value, with a failure carried as text in the unexpected side.
 */
#include "platform/machine_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error_text.hpp"

namespace tessary::platform {

LinuxMachineIdSource::LinuxMachineIdSource(std::filesystem::path path) : path_(std::move(path)) {}

std::expected<std::string, std::string> LinuxMachineIdSource::read() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal cut the read short before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<std::string, std::string> FixedMachineIdSource::read() const {
  if (ok_) return text_;
  return std::unexpected(text_);
}

}  // namespace tessary::platform
