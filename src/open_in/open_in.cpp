/*
 * Makes private copies of documents to be opened outside the app, and checks that a given path
 * really is such a copy. A copy lives at folder / group / version / file name, with each part
 * sanitized. The blocking call ties the steps together: it refuses unlisted kinds, writes the copy
 * if nothing is at the target yet, and passes old and new copies alike through the same final
 * check. A new copy is written under a partial name and then renamed into place under the cache's
 * lock, where a changed generation cancels it.
 */
#include "open_in/open_in.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "base/file_contents_replace.hpp"
#include "base/os_error_text.hpp"
#include "base/private_folder.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/unique_fd.hpp"
#include "crypto/random.hpp"
#include "doc_cache/open_in_folder.hpp"
#include "doc_cache/sanitize_file_name.hpp"

namespace tessary::open_in {
namespace {

namespace fs = std::filesystem;
using gateway::GatewayError;

// Lower case and without the dot, as the lookup compares exactly. Keep the array size equal to the
// list: a spare slot would be an empty string and would admit a name that ends in a dot.
constexpr std::array<std::string_view, 16> kAllowedKinds = {
    "xlsx", "xlsm", "xls", "csv", "tsv", "docx", "doc",  "pptx",
    "ppt",  "pdf",  "txt", "md",  "png", "jpg",  "jpeg", "gif"};

GatewayError not_a_copy() { return GatewayError::invalid_argument("path is not an open-in copy"); }

// A plain file: not missing, not a folder, not a link.
bool is_plain(const fs::path& path) {
  struct stat st {};
  // lstat reports a link itself where stat would report its target. It does so for the last
  // component only; links among the parent folders are still followed.
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

// Compares whole components, so /a/open2/x is not inside /a/open, though the text begins alike.
// The folder itself does not count as inside. Both paths must be canonical, because ".." is
// compared like any other name.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_at] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end() && path_at != path.end();
}

// Replaces an existing `to` in one step; both paths must be on the same filesystem. The error is
// the errno value.
std::expected<void, int> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

std::expected<fs::path, GatewayError> open_in_dir(const shell::App& app) {
  auto folder = doc_cache::open_in_dir_path(app);
  if (!folder) {
    return std::unexpected(
        GatewayError::invalid_argument(fmt::format("no cache dir: {}", folder.error())));
  }
  return std::move(*folder);
}

// Turns text into a single path segment: ASCII letters, digits and '-' stay, and each other
// character, dots and slashes included, becomes one '_'. For example "a/é.b" gives "a___b". The
// limit counts characters, not bytes, and empty text gives "_".
std::string open_in_sanitize_name(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size() && chars < kSegmentMaxChars; ++chars) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out += text::is_ascii_alnum(static_cast<char>(byte)) || byte == '-' ? static_cast<char>(byte)
                                                                          : '_';
      ++pos;
      continue;
    }
    out += '_';
    // One '_' for the whole character: skip its continuation bytes.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return out.empty() ? "_" : out;
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : bytes) {
    // Without the unsigned cast a byte from 0x80 up could be sign-extended and flip the upper bits
    // of the hash, giving other folder names where char is signed.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Zero-padded to 16 hex digits, so group names have one length whatever the key; a hash of 0x1f
// ends in "000000000000001f".
std::string doc_copy_group(std::string_view key) {
  return fmt::format("{}{:016x}", doc_cache::kDocCopyPrefix, fnv1a_64(key));
}

std::string doc_copy_version(std::uint64_t size) { return fmt::format("s{}", size); }

// The name goes through a different sanitizer because the segment one would turn "a.pdf" into
// "a_pdf" and lose the extension the kind check needs.
fs::path open_in_copy_path(const fs::path& folder, std::string_view group, std::string_view version,
                           std::string_view name) {
  return folder / open_in_sanitize_name(group) / open_in_sanitize_name(version) /
         doc_cache::sanitize_file_name(name);
}

bool open_in_kind_known(std::string_view kind) {
  return std::ranges::find(kAllowedKinds, kind) != kAllowedKinds.end();
}

bool open_in_kind_allowed(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // Only the last extension counts, so "a.pdf.exe" is judged as "exe". A name such as ".pdf" has
  // its only dot in front and is refused.
  if (dot == std::string_view::npos || dot == 0) return false;
  return open_in_kind_known(text::ascii_lower(file_name.substr(dot + 1)));
}

bool open_in_path_kind_allowed(const fs::path& path) {
  const std::string name = path.filename().native();
  return text::utf8_validate(name).has_value() && open_in_kind_allowed(name);
}

GatewayError open_in_kind_refused() {
  return GatewayError::invalid_argument("this kind of file is not opened outside the app");
}

// The first plain-file test must come before canonical(), which would resolve a link at `path` and
// hide it. Resolving both sides then exposes a path that leaves the folder through ".." or a
// linked parent. The kind is judged on the resolved name, and the resolved path is what is
// returned.
std::expected<fs::path, GatewayError> open_in_copy_check(const fs::path& folder,
                                                         const fs::path& path) {
  if (!is_plain(path)) return std::unexpected(not_a_copy());
  std::error_code error;
  const fs::path canonical_folder = fs::canonical(folder, error);
  if (error) {
    return std::unexpected(GatewayError::invalid_argument(
        fmt::format("open-in cache unavailable: {}", error.message())));
  }
  const fs::path canonical = fs::canonical(path, error);
  if (error || !lies_inside(canonical, canonical_folder) || !is_plain(canonical)) {
    return std::unexpected(not_a_copy());
  }
  if (!open_in_path_kind_allowed(canonical)) return std::unexpected(open_in_kind_refused());
  return canonical;
}

std::expected<void, GatewayError> open_in_copy_write(const fs::path& target, const FileFill& fill,
                                                     const FilePlace& place) {
  if (!target.has_parent_path()) {
    return std::unexpected(GatewayError::invalid_argument("copy path has no parent"));
  }
  if (auto made = private_folders_create(target.parent_path()); !made) {
    return std::unexpected(GatewayError::invalid_argument(
        fmt::format("could not create the copy dir: {}", os_error_text(made.error()))));
  }
  ReplaceOptions options = kPrivateFileReplace;
  // A random name keeps two writers of the same target from sharing a partial file. The callback
  // can only report an errno, so a failed UUID becomes EIO.
  options.temp_name = []() -> std::expected<std::string, int> {
    auto uuid = crypto::random_uuid_v4();
    if (!uuid) return std::unexpected(EIO);
    return std::string(kPartialPrefix) + *uuid;
  };
  // Set once the place step begins, so that a later error is worded as a failure to place rather
  // than to write.
  bool placing = false;
  options.place = [&](const fs::path& partial, const fs::path& to) {
    placing = true;
    return place ? place(partial, to) : rename_over(partial, to);
  };
  if (auto written = file_contents_replace(target, fill, options); !written) {
    return std::unexpected(GatewayError::invalid_argument(
        fmt::format("{}: {}", placing ? "could not place the copy" : "could not write the copy",
                    os_error_text(written.error()))));
  }
  return {};
}

std::expected<fs::path, GatewayError> open_in_copy_blocking(int source, const fs::path& target,
                                                            const fs::path& folder,
                                                            std::uint64_t generation,
                                                            doc_cache::DocCache& cache) {
  if (!open_in_path_kind_allowed(target)) return std::unexpected(open_in_kind_refused());
  struct stat st {};
  // Whatever exists at the target, even a dangling link, counts as present and is not rewritten;
  // the final check decides whether it is acceptable.
  if (::lstat(target.c_str(), &st) != 0) {
    bool signed_out = false;
    // Under the cache's lock a wipe comes wholly before the rename (the copy is dropped) or
    // after it (the wipe removes the copy with its group).
    auto place = [&](const fs::path& partial, const fs::path& to) -> std::expected<void, int> {
      std::lock_guard lock(cache.mutex);
      // `generation` is the value the caller noted earlier; a difference means the cache has moved
      // on since.
      if (cache.generation != generation) {
        signed_out = true;
        return std::unexpected(ECANCELED);
      }
      return rename_over(partial, to);
    };
    auto written = open_in_copy_write(
        target, [source](int fd) { return fd_copy_all(source, fd); }, place);
    // Tested before `written`, which also holds an error in this case but would give only the
    // general placing message.
    if (signed_out) {
      return std::unexpected(
          GatewayError::invalid_argument("signed out while the document was being opened"));
    }
    if (!written) return std::unexpected(written.error());
  }
  return open_in_copy_check(folder, target);
}

}  // namespace tessary::open_in
