#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

namespace tessary {

// Fills a new file through its descriptor; the system's errno on failure.
using FileFill = std::function<std::expected<void, int>(int fd)>;

// Replaces the whole content of the file at `path`, or creates it: `fill` writes into a new file
// of a unique name in the same folder (created exclusively), which is flushed to disk and renamed
// over the path, so a failed write leaves the old content whole. An existing file keeps its
// permission bits; a symbolic link is written through to its target. On failure the new file is
// removed and the error is the system's errno.
std::expected<void, int> file_contents_replace(const std::filesystem::path& path,
                                               const FileFill& fill);

// The same with `bytes` as the new content.
std::expected<void, int> file_contents_replace(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes);

// Writes all of `bytes` to `fd` at its current offset.
std::expected<void, int> fd_write_all(int fd, std::span<const std::uint8_t> bytes);

// Copies the whole of `source` (from offset 0, positionally, so the descriptor's own offset is
// left alone) to `target` at its current offset, in the kernel where it can.
std::expected<void, int> fd_copy_all(int source, int target);

}  // namespace tessary
