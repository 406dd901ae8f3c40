#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "chat/set_upload/set_identity.hpp"
#include "gateway/gateway_error.hpp"
#include "shell/app_paths.hpp"
#include "uploads/set_upload_roots.hpp"

// The folders each person picked for document sets: one "{key}.json" per person in the
// "set-upload-roots" folder of the application data folder, cached in SetUploadRoots.
namespace tessary::chat::set_upload {

inline constexpr std::size_t kMaxRoots = 50;

// What the shell says of the application's folders (App::paths()).
using AppPathsResult = std::expected<shell::AppPaths, std::string>;

// The application data folder joined with "set-upload-roots"; invalid_argument "no app data
// dir: {}" when the folder cannot be named.
std::expected<std::filesystem::path, gateway::GatewayError> set_roots_dir(
    const AppPathsResult& paths);

// Whether two paths name the same folder, component by component: doubled and trailing "/" make
// no difference, letter case does. On this system "/" is the only separator ("\\" is a name
// byte).
bool set_paths_equal(std::string_view a, std::string_view b);

// The person's list as stored, oldest first. Deletes the older layout's "set-upload-roots.json"
// beside `roots_dir` first (errors ignored). A missing, unreadable or malformed file (anything
// but an array of strings) gives an empty list. Blocks: run it on the blocking pool.
std::vector<std::string> set_upload_roots_load(const std::filesystem::path& roots_dir,
                                               const std::string& key);

// Writes the list compactly to "{key}.json" through a ".roots-{uuid}" file renamed over it (the
// folder made 0700, the file 0600, the temporary removed on failure). The failure's text
// otherwise. Blocks.
std::expected<void, std::string> set_upload_roots_write(const std::filesystem::path& roots_dir,
                                                        const std::string& key,
                                                        const std::vector<std::string>& roots);

// Whether `root` is among the person's roots. Without a key the answer is false. A list read
// from the file is cached only when it is not empty.
boost::asio::awaitable<bool> set_root_is_picked(uploads::SetUploadRoots& roots,
                                                const std::filesystem::path& roots_dir,
                                                const SetIdentity& identity,
                                                const std::string& root);

// Remembers `picked` as the person's newest root (an equal one moves to the end, at most 50
// kept) and rewrites the person's file. `held` is the caller's lock of `roots.mutex`, kept
// across the whole write. On failure the list in memory goes back to what it was and the answer
// is invalid_argument "the picked folder could not be remembered: {}".
boost::asio::awaitable<std::expected<void, gateway::GatewayError>> set_upload_roots_remember(
    uploads::SetUploadRoots& roots, const async::AsyncMutex::Guard& held,
    const std::filesystem::path& roots_dir, const std::string& key, const std::string& picked);

}  // namespace tessary::chat::set_upload
