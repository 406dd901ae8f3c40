#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary {

// Writes `bytes` to `temp` (replacing it; its permission bits set to `mode`, owner-only unless
// given) and renames it over `target`, after creating `target`'s folder and its missing parents
// owner-only (0700). Readers see the old file or the new one, never a part. The error names the
// step and the path that failed.
std::expected<void, std::string> file_replace(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::string_view bytes, unsigned mode = 0600);

}  // namespace tessary
