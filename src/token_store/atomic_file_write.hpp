#pragma once

#include <expected>
#include <filesystem>

#include "crypto/bytes.hpp"
#include "token_store/token_store_error.hpp"

namespace tessary::token_store {

// Replaces `target` with `bytes` in one step: writes "<name>.tmp" beside it (created owner-only,
// 0600, or truncated and set to 0600 when it exists), flushes it to the disk, renames it over the
// target, then flushes the folder. The target holds its old or its new content at every moment.
// A failure is other with the system's text and leaves the temporary file where it is; a path
// without a file name is other "session path has no file name", whatever the file. Creates no
// folder and takes no lock: callers create the folder (0700) and serialise writers of a target.
std::expected<void, TokenStoreError> atomic_file_write(const std::filesystem::path& target,
                                                       crypto::ByteView bytes);

}  // namespace tessary::token_store
