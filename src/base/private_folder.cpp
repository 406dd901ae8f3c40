/*
 * Walks up from the folder, collecting missing levels until one exists, then creates them from the
 * outermost inwards.
 */
#include "base/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace tessary {

std::expected<void, int> private_folders_create(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty();) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (missing.empty() && !S_ISDIR(st.st_mode)) return std::unexpected(EEXIST);
      break;
    }
    if (errno != ENOENT) return std::unexpected(errno);
    missing.push_back(at);
    std::filesystem::path parent = at.parent_path();
    if (parent == at) break;
    at = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the level between the check and this
    // call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  return {};
}

}  // namespace tessary
