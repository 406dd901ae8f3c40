/*
 * Creates owner-only folders through private_folders_create and turns its error number into a
 * TokenStoreError with the system's text.
 */
#include "token_store/private_folder.hpp"

#include <cstring>

#include "base/os_error_text.hpp"
#include "base/private_folder.hpp"

namespace tessary::token_store {

std::expected<void, TokenStoreError> private_folder_create(const std::filesystem::path& folder) {
  if (auto created = private_folders_create(folder); !created) {
    return std::unexpected(TokenStoreError::other(os_error_text(created.error())));
  }
  return {};
}

}  // namespace tessary::token_store
