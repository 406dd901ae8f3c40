/*
 * Checks an installed pack against a pinned digest and turns it into a table of files. pack_verify
 * reads manifest.json through read_at_most, has pack_manifest_check judge the bytes, and only then
 * hashes each listed file with hash_file. The order matters: a listed path reaches the disk only
 * after the digest has matched and pack_path_is_safe has accepted it. The first failure ends the
 * check, so a ReadyPack is returned only when every listed file matched.
 */
#include "cad_pack/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/os_error_text.hpp"
#include "base/text/debug_quote.hpp"
#include "base/unique_fd.hpp"
#include "crypto/hash.hpp"

namespace tessary::cad_pack {
namespace {

// Spelled-out ASCII ranges do not depend on the locale, and every byte of a multi-byte UTF-8
// character falls outside them.
bool is_safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The size and SHA-256 of a file, read in pieces. Reading stops one byte past `expected`: a longer
// file is told apart without reading all of it.
std::expected<PackedFile, std::string> hash_file(const std::filesystem::path& path,
                                                 std::uint64_t expected) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  crypto::Sha256 hasher;
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t size = 0;
  // A file of exactly `expected` bytes needs one more read, which returns 0 and proves the end. A
  // read may fill the whole buffer, so `size` can pass `expected` by more than one; the digest
  // then covers only what was read, but the size alone already makes pack_verify refuse the file.
  while (size <= expected) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    hasher.update(crypto::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  return PackedFile{size, crypto::hex_encode(hasher.finish())};
}

}  // namespace

std::expected<std::string, std::string> read_at_most(const std::filesystem::path& path,
                                                     std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  std::size_t guess = 65536;
  if (::fstat(fd.get(), &st) == 0 && st.st_size >= 0) {
    // One byte more than the reported size leaves room for the read that finds the end, so an
    // unchanged file needs no growth. The size is only a guess; the loop below copes with a file
    // that is longer or shorter.
    guess = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string bytes(std::min(guess, limit), '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    // A full buffer must grow before the next read: a read of length 0 returns 0 and would pass
    // for the end of the file. The guess is at least 1, so doubling makes progress, and the limit
    // caps it.
    if (filled == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2));
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

bool pack_path_is_safe(std::string_view path) {
  if (path.empty() || path == "manifest.json") return false;
  std::size_t at = 0;
  for (;;) {
    // In the last segment find gives npos, which min turns into the path's end. For "a/" the
    // second round starts at 2, the end of the path, and its empty segment is refused.
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      if (!is_safe_char(c)) return false;
    }
    if (end == path.size()) return true;
    at = end + 1;
  }
}

std::expected<Manifest, PackError> pack_manifest_check(std::string_view bytes,
                                                       std::string_view pinned, std::uint32_t api) {
  const std::string digest = crypto::sha256_hex(crypto::as_bytes(bytes));
  // Compared before parsing, so the JSON reader sees only bytes that match the pin.
  if (digest != pinned) {
    return std::unexpected(
        PackError::corrupt("manifest " + digest + " is not the pinned " + std::string(pinned)));
  }
  auto manifest = json::read_record<Manifest>(bytes);
  if (!manifest)
    return std::unexpected(PackError::corrupt("manifest: " + manifest.error().to_string()));
  if (manifest->api != api) {
    return std::unexpected(PackError::corrupt("manifest api " + std::to_string(manifest->api) +
                                              ", app wants " + std::to_string(api)));
  }
  for (const ManifestFile& file : manifest->files) {
    if (!pack_path_is_safe(file.path)) {
      return std::unexpected(
          PackError::corrupt("manifest names an unsafe path " + text::debug_quote(file.path)));
    }
  }
  return std::move(*manifest);
}

std::expected<ReadyPack, PackError> pack_verify(const std::filesystem::path& folder,
                                                std::string_view pinned, std::uint32_t api) {
  // One byte past the limit tells a file of exactly 1048576 bytes, which passes, from a longer
  // one.
  auto bytes = read_at_most(folder / "manifest.json", kMaxManifestBytes + 1);
  if (!bytes) return std::unexpected(PackError::corrupt("manifest.json: " + bytes.error()));
  if (bytes->size() > kMaxManifestBytes) {
    return std::unexpected(PackError::corrupt("manifest.json is larger than " +
                                              std::to_string(kMaxManifestBytes) + " bytes"));
  }
  auto manifest = pack_manifest_check(*bytes, pinned, api);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  ReadyPack ready{std::string(pinned), folder, {}};
  ready.files.reserve(manifest->files.size());
  for (ManifestFile& file : manifest->files) {
    // Joining an absolute path would replace the folder altogether; the path check has ruled out a
    // leading '/'.
    auto content = hash_file(folder / file.path, file.size);
    if (!content) return std::unexpected(PackError::corrupt(file.path + ": " + content.error()));
    if (content->size != file.size || content->sha256 != file.sha256) {
      return std::unexpected(PackError::corrupt(file.path + " does not match the manifest"));
    }
    // The path is moved away here, so the error texts above must come first. A repeated path
    // overwrites its entry.
    ready.files.insert_or_assign(std::move(file.path),
                                 PackedFile{file.size, std::move(file.sha256)});
  }
  return ready;
}

}  // namespace tessary::cad_pack
