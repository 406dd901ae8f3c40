#include "chat/set_upload/set_pick_folder.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "gateway/api_request.hpp"
#include "platform/dialogs_await.hpp"

namespace tessary::chat::set_upload {
namespace {

namespace fs = std::filesystem;

std::string os_error_text(int error) { return std::system_category().message(error); }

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

struct PendingFolder {
  fs::path path;
  std::string relative;
};

shell::Outcome invalid(std::string message) {
  return gateway::gateway_failure(gateway::GatewayError::invalid_argument(std::move(message)));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> folder_entries_list(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(os_error_text(errno));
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

  std::vector<PendingFolder> stack;
  stack.push_back({fs::path(picked), {}});
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    auto names = list(folder.path);
    if (!names) return std::unexpected(std::move(names.error()));
    std::sort(names->begin(), names->end());
    for (const std::string& raw : *names) {
      const std::string name = text::utf8_lossy(raw);
      if (is_system_name(name)) {
        ++out.system;
        continue;
      }
      const fs::path entry = folder.path / raw;
      struct stat info {};
      if (::lstat(entry.c_str(), &info) != 0) continue;
      std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
      if (S_ISDIR(info.st_mode)) {
        stack.push_back({entry, std::move(relative)});
      } else if (S_ISREG(info.st_mode)) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size > kMaxListedFileBytes) {
          ++out.too_large;
        } else {
          out.files.push_back({std::move(relative), size});
        }
      }
      // Links are never followed; FIFOs, sockets and devices are no documents.
    }
  }
  std::sort(out.files.begin(), out.files.end(), [](const FolderFile& a, const FolderFile& b) {
    return a.relative_path < b.relative_path;
  });
  if (out.files.size() > kMaxListedFiles) {
    out.over_count = out.files.size() - kMaxListedFiles;
    out.files.resize(kMaxListedFiles);
  }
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
