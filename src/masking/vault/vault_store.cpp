#include "masking/vault/vault_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"

namespace tessary::masking {

void mask_vaults_clear(VaultMap& vaults) { vaults.clear(); }

void mask_vaults_file_remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  log::warn("app_lib::masking::persist", "mask vaults could not be removed: {}",
            std::strerror(errno));
}

}  // namespace tessary::masking
