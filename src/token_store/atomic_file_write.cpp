/*
 * Replaces a file's content through file_contents_replace, with options fixed for sealed files,
 * and turns its error number into a TokenStoreError of kind other.
 */
#include "token_store/atomic_file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file_contents_replace.hpp"
#include "base/os_error_text.hpp"

namespace tessary::token_store {
namespace {

TokenStoreError os_error(int error) { return TokenStoreError::other(os_error_text(error)); }

}  // namespace

std::expected<void, TokenStoreError> atomic_file_write(const std::filesystem::path& target,
                                                       crypto::ByteView bytes) {
  const std::filesystem::path name = target.filename();
  // filename() is empty for an empty path, for "/" and for a path that ends in a slash, so these
  // stop here before any file work.
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(TokenStoreError::other("session path has no file name"));
  }
  ReplaceOptions options;
  options.create_mode = 0600;
  // An old target with mode 0644 comes out as 0600.
  options.keep_existing_mode = false;
  options.follow_links = false;
  options.refuse_unwritable = false;
  options.sync_folder = true;
  auto written = file_contents_replace(target, bytes, options);
  if (!written) return std::unexpected(os_error(written.error()));
  return {};
}

}  // namespace tessary::token_store
