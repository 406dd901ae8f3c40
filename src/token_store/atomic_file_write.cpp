#include "token_store/atomic_file_write.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tessary::token_store {
namespace {

TokenStoreError os_error(int error) { return TokenStoreError::other(std::strerror(error)); }

using Fd = UniqueFd;

}  // namespace

std::expected<void, TokenStoreError> atomic_file_write(const std::filesystem::path& target,
                                                       crypto::ByteView bytes) {
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(TokenStoreError::other("session path has no file name"));
  }
  std::filesystem::path temporary = target;
  temporary += ".tmp";

  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::unexpected(os_error(errno));
  // A temporary file left by an earlier failure keeps whatever mode it had.
  if (::fchmod(file.get(), 0600) != 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return std::unexpected(os_error(errno));
  if (const int error = file.close(); error != 0) return std::unexpected(os_error(error));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));

  // The rename itself lasts only once the folder's entry is on the disk.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(os_error(errno));
  if (::fsync(dir.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace tessary::token_store
