/*
 * Loops over write(2) or pwrite(2) until the span is used up, moving the pointer and the remaining
 * count on by what each call took; empty input makes no call.
 */
#include "base/fd_write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace tessary {

std::expected<void, int> fd_write_all(int fd, std::span<const std::uint8_t> bytes) {
  const auto* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // A zero return sets no errno and could repeat forever here, so it becomes EIO.
    if (n == 0) return std::unexpected(EIO);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> fd_pwrite_all(int fd, std::span<const std::uint8_t> bytes,
                                       std::uint64_t offset) {
  const auto* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(fd, data, left, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    data += n;
    left -= static_cast<std::size_t>(n);
    // pwrite moves no offset itself: with 8 bytes for 100 and 3 taken, the next call writes 5 at
    // 103.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, int> fd_write_all(int fd, std::string_view text) {
  return fd_write_all(fd,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tessary
