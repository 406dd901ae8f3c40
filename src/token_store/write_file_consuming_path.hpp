#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "token_store/token_store_error.hpp"

namespace tessary::token_store {

// A plain write: creates or truncates `path` (a new file gets 0644 less the umask) and writes
// `bytes`; the buffer is released afterwards whatever the outcome. Not atomic: a reader may see a
// short file. A failure is other with the system's text.
std::expected<void, TokenStoreError> write_file_consuming_path(const std::filesystem::path& path,
                                                               std::vector<std::uint8_t> bytes);

}  // namespace tessary::token_store
