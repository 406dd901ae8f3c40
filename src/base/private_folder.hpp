#pragma once

#include <expected>
#include <filesystem>

namespace tessary {

// Creates `folder` and every missing parent owner-only (0700); folders that exist keep their
// mode. Fails with the system's error number, EEXIST when `folder` exists as something else.
std::expected<void, int> private_folders_create(const std::filesystem::path& folder);

}  // namespace tessary
