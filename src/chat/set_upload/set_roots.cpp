/*
 * Keeps, for each owner key, the list of folders that person has picked, in a JSON file and in the
 * in-memory map of SetUploadRoots. A check answers from the map and goes to the file only when the
 * key is not there; a pick changes a copy of the list, writes the file and then updates the map.
 * Both do their blocking file work under the mutex of SetUploadRoots, so a load and a write made
 * through them do not interleave. The check takes the lock itself, while the pick relies on its
 * caller to hold it.
 */
#include "chat/set_upload/set_roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/file_contents_replace.hpp"
#include "base/file_read_all.hpp"
#include "base/os_error_text.hpp"
#include "base/private_folder.hpp"
#include "chat/set_upload/roots_file.hpp"

namespace tessary::chat::set_upload {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRootsFolder = "set-upload-roots";
constexpr std::string_view kLegacyFile = "set-upload-roots.json";

// The components of a path; an absolute path starts with "/".
std::vector<std::string_view> components(std::string_view path) {
  // The views point into `path`, so the result must not outlive that text. For "/x//y" the parts
  // are "/", "x" and "y": the empty piece between the two slashes is skipped because `end` equals
  // `at`. Without the "/" entry, "/x/y" and "x/y" would compare equal.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

bool contains_root(const std::vector<std::string>& list, std::string_view root) {
  for (const std::string& stored : list) {
    if (set_paths_equal(stored, root)) return true;
  }
  return false;
}

}  // namespace

std::expected<fs::path, gateway::GatewayError> set_roots_dir(const AppPathsResult& paths) {
  if (!paths) {
    return std::unexpected(
        gateway::GatewayError::invalid_argument("no app data dir: " + paths.error()));
  }
  return paths->app_data_dir / kRootsFolder;
}

// The comparison is purely textual: "." and ".." count as ordinary names and links are not
// followed, so the disk is not consulted.
bool set_paths_equal(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

std::vector<std::string> set_upload_roots_load(const fs::path& roots_dir, const std::string& key) {
  std::error_code ignored;
  fs::remove(roots_dir.parent_path() / kLegacyFile, ignored);

  const auto text = file_read_all(roots_dir / (key + ".json"));
  if (!text) return {};
  return set_upload_roots_read(*text);
}

std::expected<void, std::string> set_upload_roots_write(const fs::path& roots_dir,
                                                        const std::string& key,
                                                        const std::vector<std::string>& roots) {
  const fs::path target = roots_dir / (key + ".json");
  const fs::path folder = target.parent_path();
  if (folder.empty()) return std::unexpected(std::string("roots path has no parent"));
  if (auto made = private_folders_create(folder); !made) {
    return std::unexpected(os_error_text(made.error()));
  }
  // The text is made before the target is replaced, so a list that cannot be turned into text
  // leaves the old file as it was.
  auto text = set_upload_roots_text(roots);
  if (!text) return std::unexpected(std::move(text.error()));
  ReplaceOptions options;
  options.create_mode = 0600;
  options.keep_existing_mode = false;
  options.follow_links = false;
  options.refuse_unwritable = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  auto written = file_contents_replace(target, std::span(bytes, text->size()), options);
  if (!written) return std::unexpected(os_error_text(written.error()));
  return {};
}

boost::asio::awaitable<bool> set_root_is_picked(uploads::SetUploadRoots& roots,
                                                const fs::path& roots_dir,
                                                const SetIdentity& identity,
                                                const std::string& root) {
  const auto key = set_owner_key(identity);
  if (!key) co_return false;
  // Held across the load below: a pick that ran between reading the file and filling the map would
  // have its newer list overwritten by the older one.
  auto held = co_await roots.mutex.lock();
  if (const auto found = roots.roots.find(*key); found != roots.roots.end()) {
    co_return contains_root(found->second, root);
  }
  auto load = [roots_dir, key = *key] { return set_upload_roots_load(roots_dir, key); };
  std::vector<std::string> list = co_await async::run_blocking(std::move(load));
  const bool picked = contains_root(list, root);
  if (!list.empty()) roots.roots.insert_or_assign(*key, std::move(list));
  co_return picked;
}

boost::asio::awaitable<std::expected<void, gateway::GatewayError>> set_upload_roots_remember(
    uploads::SetUploadRoots& roots, [[maybe_unused]] const async::AsyncMutex::Guard& held,
    const fs::path& roots_dir, const std::string& key, const std::string& picked) {
  std::vector<std::string> before;
  if (const auto found = roots.roots.find(key); found != roots.roots.end()) {
    before = found->second;
  } else {
    auto load = [roots_dir, key] { return set_upload_roots_load(roots_dir, key); };
    before = co_await async::run_blocking(std::move(load));
    roots.roots.insert_or_assign(key, before);
  }
  std::vector<std::string> list = before;
  // With ["/p/a", "/p/b"] stored and "/p/a/" picked, the list becomes ["/p/b", "/p/a/"]: the entry
  // moves to the end and takes the new spelling.
  std::erase_if(list, [&](const std::string& stored) { return set_paths_equal(stored, picked); });
  list.push_back(picked);
  if (list.size() > kMaxRoots) {
    // The oldest entries are at the front: 51 entries lose one, and a file that held 60 other
    // folders loses 11 at the next pick.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxRoots));
  }
  auto write = [roots_dir, key, list] { return set_upload_roots_write(roots_dir, key, list); };
  auto written = co_await async::run_blocking(std::move(write));
  if (!written) {
    roots.roots.insert_or_assign(key, std::move(before));
    co_return std::unexpected(gateway::GatewayError::invalid_argument(
        "the picked folder could not be remembered: " + written.error()));
  }
  roots.roots.insert_or_assign(key, std::move(list));
  co_return std::expected<void, gateway::GatewayError>{};
}

}  // namespace tessary::chat::set_upload
