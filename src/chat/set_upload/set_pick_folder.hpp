#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/set_upload/set_identity.hpp"
#include "chat/set_upload/set_roots.hpp"
#include "gateway/gateway_state.hpp"
#include "platform/dialogs.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"
#include "uploads/set_upload_roots.hpp"
#include "uploads/upload_manager.hpp"

// Picking a folder for a document set: the folder dialog, the walk that lists what is worth
// uploading below it, and remembering it as one of the person's roots.
namespace tessary::chat::set_upload {

inline constexpr std::size_t kMaxListedFiles = 1000;
// The largest file the part engine takes; exactly this size is listed.
inline constexpr std::uint64_t kMaxListedFileBytes = 2'147'483'648;

struct FolderFile {
  std::string relative_path;  // names joined with "/"
  std::uint64_t size = 0;
};

struct PickedFolder {
  std::string root;  // the picked path as text
  std::string name;  // its last component, empty for "/"
  std::vector<FolderFile> files;
  std::uint64_t system = 0;      // entries passed over for their names
  std::uint64_t too_large = 0;   // files over kMaxListedFileBytes
  std::uint64_t over_count = 0;  // listed files cut off after the first kMaxListedFiles
};

// The entry names of one folder (without "." and ".."), given by its open descriptor (left open)
// and its path, or the error's text when the folder cannot be listed. Tests replace it to fail
// one folder or to change the tree during the walk.
using FolderLister = std::function<std::expected<std::vector<std::string>, std::string>(
    int folder_fd, const std::filesystem::path& path)>;

// Lists a folder with readdir on a copy of its descriptor; an entry that cannot be read is
// passed over.
std::expected<std::vector<std::string>, std::string> folder_entries_list(
    int folder_fd, const std::filesystem::path& path);

// Walks the tree below `picked` (no depth limit) through folder descriptors, so that no link,
// even one swapped in during the walk, is followed; only regular files are listed, the first
// kMaxListedFiles by relative path bytes, the rest counted in over_count. Names that are not
// UTF-8 are left out and counted in `system`. A folder that cannot be listed ends the walk with
// its error's text. Blocks: run it on the blocking pool.
std::expected<PickedFolder, std::string> set_pick_folder_walk(
    const std::string& picked, const FolderLister& list = folder_entries_list);

// {"root","name","files":[{"relativePath","size"}],"system","tooLarge","overCount"}.
std::string picked_folder_write(const PickedFolder& folder);

// The command: the identity confirmed, the folder asked of the person, walked and remembered.
// Null when the dialog is dismissed or a sign-out came meanwhile.
boost::asio::awaitable<shell::Outcome> set_pick_folder(
    const gateway::GatewayState& state, uploads::SetUploadRoots& roots,
    uploads::UploadManager& manager, platform::Dialogs& dialogs, const AppPathsResult& paths,
    SetIdentity identity, FolderLister list = folder_entries_list);

boost::asio::awaitable<shell::Outcome> set_pick_folder_command(
    SetIdentity identity, std::shared_ptr<gateway::GatewayState> state,
    std::shared_ptr<uploads::SetUploadRoots> roots, std::shared_ptr<uploads::UploadManager> manager,
    std::shared_ptr<platform::Dialogs> dialogs, shell::App app);

}  // namespace tessary::chat::set_upload
