/*
 * Walks the open-in folder two levels deep and deletes version folders by their own modification
 * time, not that of the files in them. Each group is handed to rmdir after its versions are
 * checked; rmdir refuses a folder that still has entries, so no separate test for emptiness is
 * needed.
 */
#include "open_in/open_in_worker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "open_in/open_in.hpp"

namespace tessary::open_in {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a link to a directory is not taken for a folder.
bool is_folder(const fs::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

async::Clock::SystemTime modified(const struct stat& st) {
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return async::Clock::SystemTime(
      std::chrono::duration_cast<async::Clock::SystemTime::duration>(since_epoch));
}

}  // namespace

void open_in_worker(fs::path folder, const async::Clock& clock) {
  const async::Clock::SystemTime now = clock.system_now();
  std::error_code error;
  fs::directory_iterator groups(folder, error);
  if (error) return;
  std::size_t evicted = 0;
  for (const fs::directory_entry& group : groups) {
    if (text::utf8_lossy(group.path().filename().native()).starts_with('.')) continue;
    struct stat st {};
    if (!is_folder(group.path(), st)) continue;
    std::error_code list_error;
    // If the group cannot be listed, the iterator equals the end and the loop body does not run.
    for (const fs::directory_entry& version : fs::directory_iterator(group.path(), list_error)) {
      if (!is_folder(version.path(), st)) continue;
      const async::Clock::SystemTime written = modified(st);
      // A folder exactly kCopyMaxAge old is kept. One dated after now is kept too, for instance
      // when the clock was set back.
      if (written > now || now - written <= kCopyMaxAge) continue;
      std::error_code remove_error;
      fs::remove_all(version.path(), remove_error);
      if (!remove_error) ++evicted;
    }
    ::rmdir(group.path().c_str());
  }
  if (evicted > 0) log::info(kLog, "open-in: evicted {} stale copies", evicted);
}

}  // namespace tessary::open_in
