/*
 * Keeps a clipboard in a folder that separate processes can share, using an flock on the lock file
 * as the opening. open takes the lock and stores its descriptor in lock_fd_; the calls that touch
 * the stored data fail or answer false while that is negative, and close or the destructor
 * releases it. Text and format values are written as files with a fixed little-endian layout.
 * Format ids are indexes into a list kept by this object under its own mutex, so registering a
 * name needs no opening.
 */
#include "platform/headless/folder_clipboard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd_write_all.hpp"

namespace tessary::platform::headless {
namespace {

constexpr std::uint32_t kFirstFormat = 0xC000;
constexpr std::string_view kFormatPrefix = "format.";

// Format names become file names: letters and digits only.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  return fd_write_all(fd, std::span(static_cast<const std::uint8_t*>(data), size)).has_value();
}

// Replaces the file's content; the file is made 0600 when it is created.
bool write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so nothing is
  // written through one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = write_all(fd, data, size);
  return ::close(fd) == 0 && ok;
}

// Overwrites the file's bytes with zeros where they are, before it is removed.
void zero_file(const std::filesystem::path& path) {
  // No O_TRUNC here: truncating would drop the old bytes instead of writing over them.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const std::vector<char> zeros(static_cast<std::size_t>(st.st_size), '\0');
    // Removal follows at once, so the zeros are pushed to the disk first.
    if (write_all(fd, zeros.data(), zeros.size())) ::fsync(fd);
  }
  ::close(fd);
}

}  // namespace

// A mutex cannot be moved, so the new object starts with its own. The other's is not taken, so no
// thread may be using it during the move. Its descriptor becomes -1, which leaves one owner to
// release the lock.
FolderClipboard::FolderClipboard(FolderClipboard&& other) noexcept
    : folder_(std::move(other.folder_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      formats_(std::move(other.formats_)) {}

FolderClipboard::~FolderClipboard() { close(); }

ClipboardStatus FolderClipboard::open() {
  if (lock_fd_ >= 0) return std::unexpected(ClipboardFailure{"already open"});
  if (!folder_.is_absolute()) return std::unexpected(ClipboardFailure{"no clipboard folder"});
  std::error_code error;
  if (!std::filesystem::is_directory(folder_, error)) {
    std::filesystem::create_directories(folder_, error);
    // The mode is set explicitly because create_directories leaves it to the umask. A folder that
    // already exists keeps its mode.
    if (error || ::chmod(folder_.c_str(), 0700) != 0) {
      return std::unexpected(ClipboardFailure{"cannot create the clipboard folder"});
    }
  }
  const auto path = folder_ / "lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(ClipboardFailure{"cannot open the lock file"});
  // LOCK_NB fails at once instead of waiting. The lock belongs to this open file description, so a
  // second FolderClipboard in the same process is refused as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(ClipboardFailure{"held by another program"});
  }
  lock_fd_ = fd;
  return {};
}

void FolderClipboard::close() {
  if (lock_fd_ < 0) return;
  ::flock(lock_fd_, LOCK_UN);
  ::close(lock_fd_);
  lock_fd_ = -1;
}

ClipboardStatus FolderClipboard::empty() {
  if (lock_fd_ < 0) return std::unexpected(ClipboardFailure{"not open"});
  const auto text = folder_ / "text";
  zero_file(text);
  std::error_code error;
  std::filesystem::remove(text, error);
  // Removing a missing file is no error, so a clipboard without text passes. The result is kept
  // now because the iterator reuses error.
  bool ok = !error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kFormatPrefix)) {
      std::error_code removed;
      std::filesystem::remove(entry.path(), removed);
      if (removed) ok = false;
    }
  }
  if (error || !ok) return std::unexpected(ClipboardFailure{"cannot empty"});
  return {};
}

ClipboardStatus FolderClipboard::set_unicode_text(std::span<const char16_t> units_with_zero) {
  if (lock_fd_ < 0) return std::unexpected(ClipboardFailure{"not open"});
  // UTF-16LE on disk whatever the host order.
  std::vector<unsigned char, ZeroizingAllocator<unsigned char>> bytes;
  bytes.reserve(units_with_zero.size() * 2);
  for (char16_t unit : units_with_zero) {
    bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
    bytes.push_back(static_cast<unsigned char>(unit >> 8));
  }
  if (!write_file(folder_ / "text", bytes.data(), bytes.size())) {
    return std::unexpected(ClipboardFailure{"cannot write the text"});
  }
  return {};
}

std::optional<std::uint32_t> FolderClipboard::register_format(std::string_view name) {
  if (!is_plain_name(name)) return std::nullopt;
  std::lock_guard lock(formats_mutex_);
  for (std::size_t i = 0; i < formats_.size(); ++i) {
    // Names are never removed from the list, so an id stays valid for this object: the third new
    // name gets 0xC002 each time it is asked for.
    if (formats_[i] == name) return kFirstFormat + static_cast<std::uint32_t>(i);
  }
  formats_.emplace_back(name);
  return kFirstFormat + static_cast<std::uint32_t>(formats_.size() - 1);
}

ClipboardStatus FolderClipboard::set_format_u32(std::uint32_t format, std::uint32_t value) {
  if (lock_fd_ < 0) return std::unexpected(ClipboardFailure{"not open"});
  std::string name;
  {
    std::lock_guard lock(formats_mutex_);
    // The lower bound is tested first, since the unsigned subtraction would wrap for a smaller id.
    if (format < kFirstFormat || format - kFirstFormat >= formats_.size()) {
      return std::unexpected(ClipboardFailure{"unknown format"});
    }
    // Copied so that the mutex is not held during the file write.
    name = formats_[format - kFirstFormat];
  }
  // Lowest byte first: 0x01020304 is written as 04 03 02 01.
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value & 0xFF), static_cast<unsigned char>((value >> 8) & 0xFF),
      static_cast<unsigned char>((value >> 16) & 0xFF), static_cast<unsigned char>(value >> 24)};
  if (!write_file(folder_ / (std::string(kFormatPrefix) + name), bytes, sizeof bytes)) {
    return std::unexpected(ClipboardFailure{"cannot write the format"});
  }
  return {};
}

bool FolderClipboard::has_unicode_text() {
  if (lock_fd_ < 0) return false;
  std::error_code error;
  return std::filesystem::is_regular_file(folder_ / "text", error);
}

ClipboardStatus FolderClipboard::read_unicode_text(SecretU16& out) {
  if (lock_fd_ < 0) return std::unexpected(ClipboardFailure{"not open"});
  const auto path = folder_ / "text";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(ClipboardFailure{"no text"});
  struct stat st {};
  // Checked before the size is used to allocate: an odd length would split a unit, and more than 1
  // GiB is refused.
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size % 2 != 0 ||
      st.st_size > (std::int64_t{1} << 30)) {
    ::close(fd);
    return std::unexpected(ClipboardFailure{"not a text block"});
  }
  std::vector<unsigned char, ZeroizingAllocator<unsigned char>> bytes(
      static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) return std::unexpected(ClipboardFailure{"short read"});
  // out is changed only after a full read; wiping first clears its old text before reserve can
  // replace the block.
  wipe_units(out);
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return {};
}

std::filesystem::path folder_clipboard_dir(std::string_view identifier, const EnvLookup& env,
                                           const std::filesystem::path& local_data_dir) {
  // A missing, empty or relative value falls through to the data folder.
  if (auto runtime = env("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && std::filesystem::path(*runtime).is_absolute()) {
    return std::filesystem::path(*runtime) / std::string(identifier) / "clipboard";
  }
  return local_data_dir / "clipboard";
}

}  // namespace tessary::platform::headless
