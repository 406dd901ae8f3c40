#pragma once

#include <expected>
#include <filesystem>

#include "crypto/bytes.hpp"
#include "token_store/token_store_error.hpp"

namespace tessary::token_store {

// Replaces `target` with `bytes` in one step through file_contents_replace: a new owner-only
// (0600) file of a short name beside it, flushed to the disk, renamed over the target (a link
// there is replaced, not followed), then the folder flushed. The target holds its old or its new
// content at every moment and no temporary file outlives a failure. A failure is other with the
// system's text; a path without a file name is other "session path has no file name", whatever
// the file. Creates no folder and takes no lock: callers create the folder (0700) and serialise
// writers of a target.
std::expected<void, TokenStoreError> atomic_file_write(const std::filesystem::path& target,
                                                       crypto::ByteView bytes);

}  // namespace tessary::token_store
