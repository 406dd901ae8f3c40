/*
 * Writes a buffer to a file with plain POSIX calls and reports the first step that fails as a
 * TokenStoreError.
 */
#include "token_store/write_file_consuming_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd_write_all.hpp"
#include "base/os_error_text.hpp"

namespace tessary::token_store {

std::expected<void, TokenStoreError> write_file_consuming_path(const std::filesystem::path& path,
                                                               std::vector<std::uint8_t> bytes) {
  const std::vector<std::uint8_t> owned = std::move(bytes);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(TokenStoreError::other(os_error_text(errno)));
  // The write's error code travels in `written`, so the close on this path cannot overwrite it as
  // it could errno.
  if (auto written = fd_write_all(fd, owned); !written) {
    ::close(fd);
    return std::unexpected(TokenStoreError::other(os_error_text(written.error())));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(TokenStoreError::other(os_error_text(errno)));
  return {};
}

}  // namespace tessary::token_store
