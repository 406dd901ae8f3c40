#include "chat/set_upload/set_pick_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/json/writer.hpp"
#include "base/os_error_text.hpp"
#include "base/text/utf8.hpp"
#include "base/unique_fd.hpp"
#include "gateway/api_request.hpp"
#include "platform/dialogs_await.hpp"

namespace tessary::chat::set_upload {
namespace {

namespace fs = std::filesystem;

// Names that are never uploaded: hidden entries, office lock files and system leftovers.
bool is_system_name(std::string_view name) {
  return name.starts_with('.') || name.starts_with("~$") || name == "__MACOSX" ||
         name == "desktop.ini" || name == "Thumbs.db";
}

// The last non-empty component of a path, empty when there is none ("/").
std::string_view last_component(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A folder still to be listed: opened by its name below its parent's descriptor when its turn
// comes, so no more descriptors are open than the walk is deep.
struct PendingFolder {
  std::shared_ptr<const UniqueFd> parent;  // null for the picked folder itself
  std::string name;                        // below `parent`; the picked path for the root
  fs::path path;
  std::string relative;
};

// Orders files by relative path bytes; the heap's top is the last of those kept.
bool path_before(const FolderFile& a, const FolderFile& b) {
  return a.relative_path < b.relative_path;
}

shell::Outcome invalid(std::string message) {
  return gateway::gateway_failure(gateway::GatewayError::invalid_argument(std::move(message)));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> folder_entries_list(int folder_fd,
                                                                         const fs::path&) {
  // The stream owns a copy: the caller keeps its descriptor for the entries' own opens.
  const int copy = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(os_error_text(errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return std::unexpected(os_error_text(error));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or an entry that could not be read
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::expected<PickedFolder, std::string> set_pick_folder_walk(const std::string& picked,
                                                              const FolderLister& list) {
  PickedFolder out;
  out.root = text::utf8_lossy(picked);
  out.name = text::utf8_lossy(last_component(picked));

  // The first kMaxListedFiles by path, as a max-heap: a later file either replaces the last
  // kept or is counted over, so memory stays bounded however big the tree is.
  std::vector<FolderFile>& kept = out.files;
  auto keep = [&](FolderFile file) {
    if (kept.size() < kMaxListedFiles) {
      kept.push_back(std::move(file));
      std::push_heap(kept.begin(), kept.end(), path_before);
      return;
    }
    ++out.over_count;
    if (!path_before(file, kept.front())) return;
    std::pop_heap(kept.begin(), kept.end(), path_before);
    kept.back() = std::move(file);
    std::push_heap(kept.begin(), kept.end(), path_before);
  };

  std::vector<PendingFolder> stack;
  stack.push_back({nullptr, picked, fs::path(picked), {}});
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    // Below the root, O_NOFOLLOW: an entry seen as a folder and swapped for a link since is not
    // followed out of the picked tree.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
    const int opened =
        folder.parent ? ::openat(folder.parent->get(), folder.name.c_str(), kFlags | O_NOFOLLOW)
                      : ::open(folder.name.c_str(), kFlags);
    if (opened < 0) {
      const int error = errno;
      if (folder.parent && (error == ELOOP || error == ENOTDIR || error == ENOENT)) continue;
      return std::unexpected(os_error_text(error));
    }
    auto fd = std::make_shared<const UniqueFd>(opened);
    auto names = list(fd->get(), folder.path);
    if (!names) return std::unexpected(std::move(names.error()));
    std::sort(names->begin(), names->end());
    for (std::string& raw : *names) {
      // A name that is not UTF-8 could be listed only altered, and an altered name names no
      // file: it is passed over and counted with the other names passed over.
      if (!text::utf8_validate(raw) || is_system_name(raw)) {
        ++out.system;
        continue;
      }
      struct stat info {};
      if (::fstatat(fd->get(), raw.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string relative = folder.relative.empty() ? raw : folder.relative + "/" + raw;
      if (S_ISDIR(info.st_mode)) {
        fs::path path = folder.path / raw;
        stack.push_back({fd, std::move(raw), std::move(path), std::move(relative)});
      } else if (S_ISREG(info.st_mode)) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size > kMaxListedFileBytes) {
          ++out.too_large;
        } else {
          keep({std::move(relative), size});
        }
      }
      // Links are never followed; FIFOs, sockets and devices are no documents.
    }
  }
  std::sort_heap(kept.begin(), kept.end(), path_before);
  return out;
}

std::string picked_folder_write(const PickedFolder& folder) {
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("root"), folder.root);
  json::write_string(object.key("name"), folder.name);
  {
    json::ArrayWriter files(object.key("files"));
    for (const FolderFile& file : folder.files) {
      json::ObjectWriter entry(files.element());
      json::write_string(entry.key("relativePath"), file.relative_path);
      json::write_u64(entry.key("size"), file.size);
      entry.close();
    }
    files.close();
  }
  json::write_u64(object.key("system"), folder.system);
  json::write_u64(object.key("tooLarge"), folder.too_large);
  json::write_u64(object.key("overCount"), folder.over_count);
  object.close();
  return out;
}

boost::asio::awaitable<shell::Outcome> set_pick_folder(const gateway::GatewayState& state,
                                                       uploads::SetUploadRoots& roots,
                                                       uploads::UploadManager& manager,
                                                       platform::Dialogs& dialogs,
                                                       const AppPathsResult& paths,
                                                       SetIdentity identity, FolderLister list) {
  auto confirmed = co_await token_claims_read(state, identity);
  if (!confirmed) co_return gateway::gateway_failure(confirmed.error());
  const std::uint64_t generation = manager.signout_generation.load();
  const auto roots_dir = set_roots_dir(paths);
  if (!roots_dir) co_return gateway::gateway_failure(roots_dir.error());

  const std::optional<std::string> picked = co_await platform::dialog_pick_folder(dialogs);
  if (!picked) co_return shell::Answer::null();

  std::expected<PickedFolder, std::string> walked = std::unexpected(std::string());
  try {
    auto walk = [picked = *picked, list = std::move(list)] {
      return set_pick_folder_walk(picked, list);
    };
    walked = co_await async::run_blocking(std::move(walk));
  } catch (const std::exception& stopped) {
    co_return invalid(std::string("folder scan stopped: ") + stopped.what());
  }
  if (!walked) co_return invalid("folder could not be read: " + walked.error());

  std::optional<gateway::GatewayError> failed;
  if (auto key = set_owner_key(*confirmed); !key) {
    failed = key.error();
  } else {
    auto held = co_await roots.mutex.lock();
    if (manager.signout_generation.load() != generation) co_return shell::Answer::null();
    auto remembered = co_await set_upload_roots_remember(roots, held, *roots_dir, *key, *picked);
    if (!remembered) failed = std::move(remembered.error());
  }
  if (failed) {
    if (manager.signout_generation.load() != generation) co_return shell::Answer::null();
    co_return gateway::gateway_failure(*failed);
  }
  co_return shell::Answer::raw_json(picked_folder_write(*walked));
}

boost::asio::awaitable<shell::Outcome> set_pick_folder_command(
    SetIdentity identity, std::shared_ptr<gateway::GatewayState> state,
    std::shared_ptr<uploads::SetUploadRoots> roots, std::shared_ptr<uploads::UploadManager> manager,
    std::shared_ptr<platform::Dialogs> dialogs, shell::App app) {
  const AppPathsResult paths = app.paths();
  co_return co_await set_pick_folder(*state, *roots, *manager, *dialogs, paths,
                                     std::move(identity));
}

}  // namespace tessary::chat::set_upload
