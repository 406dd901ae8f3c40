#include "token_store/write_file_consuming_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tessary::token_store {

std::expected<void, TokenStoreError> write_file_consuming_path(const std::filesystem::path& path,
                                                               std::vector<std::uint8_t> bytes) {
  const std::vector<std::uint8_t> owned = std::move(bytes);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(TokenStoreError::other(std::strerror(errno)));
  std::size_t done = 0;
  while (done < owned.size()) {
    const ssize_t n = ::write(fd, owned.data() + done, owned.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(TokenStoreError::other(std::strerror(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(TokenStoreError::other(std::strerror(errno)));
  return {};
}

}  // namespace tessary::token_store
