#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tessary {

// The whole content of the file at `path`, read to its end (interrupted reads are tried again).
// Fails with the errno of the open or of a read: ENOENT where there is no file, EISDIR for a
// folder.
std::expected<std::string, int> file_read_all(const std::filesystem::path& path);

// The same as bytes.
std::expected<std::vector<std::uint8_t>, int> file_read_all_bytes(
    const std::filesystem::path& path);

}  // namespace tessary
