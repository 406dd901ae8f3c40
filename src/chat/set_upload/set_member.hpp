#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat/set_upload/set_identity.hpp"
#include "chat/set_upload/set_roots.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"
#include "uploads/set_upload_roots.hpp"
#include "uploads/upload_manager.hpp"

// Files below a picked folder, named by the front end as the folder plus a relative path.
namespace tessary::chat::set_upload {

inline constexpr std::string_view kNotPicked = "that folder was not picked for a document set";
inline constexpr std::string_view kNotInside = "that file is not inside the picked folder";

struct ResolvedMember {
  std::filesystem::path root;  // canonical
  std::filesystem::path file;  // canonical, below `root`
};

// The canonical file that `relative_path` names below `root`, or none when the relative path is
// not plain (empty; a drive-letter or "\\\\" prefix; a leading "/" or "." component; a ".."
// component anywhere), when either path does not resolve, or when the file lies outside the
// root once links are resolved. "/" is the only separator; doubled separators and "."
// components after the first are ignored.
std::optional<ResolvedMember> set_member_resolve(const std::string& root,
                                                 std::string_view relative_path);

// Whether `path` (absolute, canonical) lies at or below `root` (canonical), component by
// component.
bool set_path_within(const std::filesystem::path& root, const std::filesystem::path& path);

// A file token for the member, after the generation is read, the identity confirmed, the root
// found among the person's roots and the member resolved. The reply is the PickedFile.
boost::asio::awaitable<shell::Outcome> set_member_token(const gateway::GatewayState& state,
                                                        uploads::SetUploadRoots& roots,
                                                        uploads::UploadManager& manager,
                                                        const AppPathsResult& paths,
                                                        SetIdentity identity, std::string root,
                                                        std::string relative_path);

// The command row: the roots folder from the application's paths.
boost::asio::awaitable<shell::Outcome> set_member_token_command(
    SetIdentity identity, std::string root, std::string relative_path,
    std::shared_ptr<gateway::GatewayState> state, std::shared_ptr<uploads::SetUploadRoots> roots,
    std::shared_ptr<uploads::UploadManager> manager, shell::App app);

}  // namespace tessary::chat::set_upload
