/*
 * Finds the folder of open-in copies and clears from it the entries that carry the prefix of
 * document copies.
 */
#include "doc_cache/open_in_folder.hpp"

#include <system_error>

#include "base/text/utf8.hpp"

namespace tessary::doc_cache {

std::expected<std::filesystem::path, std::string> open_in_dir_path(const shell::App& app) {
  auto paths = app.paths();
  if (!paths) return std::unexpected(paths.error());
  return paths->app_local_data_dir / kOpenInFolder;
}

void open_in_remove_doc_copies(const std::filesystem::path& open_in_folder) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(open_in_folder, ec);
  // A folder that does not exist ends here too, with nothing to remove.
  if (ec) return;
  for (const auto& entry : entries) {
    const std::string name = text::utf8_lossy(entry.path().filename().native());
    if (!name.starts_with(kDocCopyPrefix)) continue;
    // With an error code per entry, one that cannot be removed does not keep the loop from the
    // next.
    std::error_code remove_ec;
    std::filesystem::remove_all(entry.path(), remove_ec);
  }
}

}  // namespace tessary::doc_cache
