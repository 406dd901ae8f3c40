#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

namespace tessary::chat::files {

// Replaces the whole content of the file at `path` with `bytes`, or creates it: the bytes go to
// a new file of a unique name in the same folder (created exclusively), are flushed to disk and
// renamed over the path, so a failed write leaves the old content whole. An existing file keeps
// its permission bits; a symbolic link is written through to its target. On failure the new file
// is removed and the error is the system's errno.
std::expected<void, int> file_contents_replace(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes);

}  // namespace tessary::chat::files
