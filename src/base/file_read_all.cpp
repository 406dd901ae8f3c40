/*
 * Reads a file to its end in 16 KiB pieces, with one template serving both the string and the byte
 * vector form. Errors come back as errno values, and a failed read drops the bytes gathered so
 * far.
 */
#include "base/file_read_all.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace tessary {
namespace {

template <typename Buffer>
std::expected<Buffer, int> read_all_into(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  Buffer bytes;
  // The size is only a first guess: the file may grow or shrink while it is read.
  struct stat info {};
  // Pipes and files that report size 0 skip the reservation and are still read in full, because
  // only a read of 0 bytes ends the loop.
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  typename Buffer::value_type buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

}  // namespace

std::expected<std::string, int> file_read_all(const std::filesystem::path& path) {
  return read_all_into<std::string>(path);
}

std::expected<std::vector<std::uint8_t>, int> file_read_all_bytes(
    const std::filesystem::path& path) {
  return read_all_into<std::vector<std::uint8_t>>(path);
}

}  // namespace tessary
