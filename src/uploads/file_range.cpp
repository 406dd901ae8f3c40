/*
 * Reads from an open descriptor, either a range in chunks handed to a callback or a whole file
 * into memory, and checks that the file is still the one its token entry describes. Interrupted
 * reads are repeated; other system errors come back as invalid-argument errors with the system's
 * text.
 */
#include "uploads/file_range.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/os_error_text.hpp"

namespace tessary::uploads {

gateway::GatewayError file_read_failure(int error) {
  return gateway::GatewayError::invalid_argument("file could not be read: " + os_error_text(error));
}

std::expected<void, gateway::GatewayError> file_range_read(
    const OpenFile& file, std::uint64_t offset, std::uint64_t length,
    std::span<std::uint8_t> buffer, const async::CancelReceiver* cancel,
    const std::function<bool(std::span<const std::uint8_t>)>& take) {
  std::uint64_t done = 0;
  while (done < length) {
    if (cancel && cancel->is_cancelled()) return std::unexpected(cancelled_error());
    // The last chunk is cut to what remains: length 10 with a buffer of 4 asks for 4, 4 and 2.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
    const ssize_t got = pread(file.fd(), buffer.data(), want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_read_failure(errno));
    }
    if (got == 0) {
      return std::unexpected(gateway::GatewayError::invalid_argument(
          "file could not be read: unexpected end of file"));
    }
    // A callback that returns false ends the read early, and that counts as success.
    if (!take(buffer.first(static_cast<std::size_t>(got)))) return {};
    done += static_cast<std::uint64_t>(got);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, gateway::GatewayError> file_read_whole(
    const OpenFile& file, std::uint64_t expected) {
  // One spare byte shows growth: with 5 expected, a sixth byte read means the file changed. A
  // shorter file comes back at its real length.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(expected) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = read(file.fd(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_read_failure(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > expected) {
    return std::unexpected(gateway::GatewayError::invalid_argument(
        "file_changed: the file changed while it was uploading"));
  }
  bytes.resize(filled);
  return bytes;
}

std::expected<void, gateway::GatewayError> open_file_unchanged(const OpenFile& file,
                                                               const FileTokenEntry& entry) {
  struct stat info {};
  // Asks the open descriptor, not the path, so another file put in its place does not mislead the
  // check.
  if (fstat(file.fd(), &info) != 0) return std::unexpected(file_read_failure(errno));
  return file_changed_check(entry, static_cast<std::uint64_t>(info.st_size),
                            filetime_from_timespec(info.st_mtim));
}

}  // namespace tessary::uploads
