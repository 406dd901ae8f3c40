#pragma once

#include <expected>
#include <filesystem>

#include "token_store/token_store_error.hpp"

namespace tessary::token_store {

// Creates `folder` and every missing parent owner-only (0700); folders that exist keep their
// mode. Fails with other and the system's text, also when `folder` exists as something else.
std::expected<void, TokenStoreError> private_folder_create(const std::filesystem::path& folder);

}  // namespace tessary::token_store
