/*
 * Turns a picked folder and a relative path into an upload token for one file. The path first
 * passes a purely textual filter, then set_member_resolve follows links on disk and compares the
 * result with the canonical root. set_member_token confirms the identity and the picked root
 * before resolving, and hands upload_token_issue a callback that repeats the containment test on
 * the path resolved there. The command wrapper supplies the application's paths and keeps the
 * shared objects alive.
 */
#include "chat/set_upload/set_member.hpp"

#include <cctype>
#include <system_error>
#include <utility>
#include <vector>

#include "chat/set_upload/set_roots.hpp"
#include "gateway/api_request.hpp"
#include "uploads/file_token.hpp"

namespace tessary::chat::set_upload {
namespace {

namespace fs = std::filesystem;

// The plain names of a relative path, or none when it must be refused.
std::optional<std::vector<std::string_view>> plain_components(std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  // The size test guards both index reads. The cast matters because isalpha is undefined for
  // negative char values. "C:doc.txt" is refused here.
  if (relative.size() >= 2 && std::isalpha(static_cast<unsigned char>(relative[0])) &&
      relative[1] == ':') {
    return std::nullopt;
  }
  // This must come before the split: the loop skips empty components, so "/doc.txt" would
  // otherwise pass as "doc.txt".
  if (relative.starts_with("\\\\") || relative.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> names;
  bool first = true;
  std::size_t at = 0;
  while (at < relative.size()) {
    // For the last component find gives npos, which min cuts to the size; `at` then becomes size +
    // 1 and ends the loop.
    const std::size_t end = std::min(relative.find('/', at), relative.size());
    const std::string_view name = relative.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (name == "..") return std::nullopt;
    if (name == ".") {
      // `first` turns false only once a name is kept, so "./doc.txt" is refused while
      // "sub/./deep.txt" yields "sub" and "deep.txt".
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

shell::Outcome invalid(std::string_view message) {
  return gateway::gateway_failure(gateway::GatewayError::invalid_argument(std::string(message)));
}

}  // namespace

// Compares text only, without touching the disk, so both paths must already be canonical. "/a/bc"
// is not within "/a/b" because the component "bc" differs from "b".
bool set_path_within(const fs::path& root, const fs::path& path) {
  auto inside = path.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++inside) {
    if (part->empty()) continue;  // the empty last element of a root that ends in "/"
    if (inside == path.end() || *inside != *part) return false;
  }
  return true;
}

std::optional<ResolvedMember> set_member_resolve(const std::string& root,
                                                 std::string_view relative_path) {
  const auto names = plain_components(relative_path);
  if (!names) return std::nullopt;
  std::error_code error;
  // canonical needs the path to exist; the error_code overload turns a missing folder into a
  // refusal rather than an exception.
  fs::path canonical_root = fs::canonical(root, error);
  if (error) return std::nullopt;
  fs::path joined = canonical_root;
  for (std::string_view name : *names) joined /= fs::path(std::string(name));
  fs::path file = fs::canonical(joined, error);
  if (error || !set_path_within(canonical_root, file)) return std::nullopt;
  return ResolvedMember{std::move(canonical_root), std::move(file)};
}

boost::asio::awaitable<shell::Outcome> set_member_token(const gateway::GatewayState& state,
                                                        uploads::SetUploadRoots& roots,
                                                        uploads::UploadManager& manager,
                                                        const AppPathsResult& paths,
                                                        SetIdentity identity, std::string root,
                                                        std::string relative_path) {
  // Read before the first co_await, so the number predates any sign-out that happens while this
  // coroutine is suspended.
  const std::uint64_t generation = manager.signout_generation.load();
  auto confirmed = co_await token_claims_read(state, identity);
  if (!confirmed) co_return gateway::gateway_failure(confirmed.error());
  const auto roots_dir = set_roots_dir(paths);
  if (!roots_dir) co_return gateway::gateway_failure(roots_dir.error());
  if (!co_await set_root_is_picked(roots, *roots_dir, *confirmed, root)) {
    co_return invalid(kNotPicked);
  }
  auto member = set_member_resolve(root, relative_path);
  if (!member) co_return invalid(kNotInside);
  bool outside = false;
  // An empty optional accepts the path and a string refuses it. The captured references stay valid
  // because upload_token_issue is called without suspending.
  const uploads::ResolvedPathCheck still_inside =
      [&](const std::string& resolved) -> std::optional<std::string> {
    if (set_path_within(member->root, resolved)) return std::nullopt;
    outside = true;
    return std::string(kNotInside);
  };
  auto issued =
      uploads::upload_token_issue(manager, member->file.string(), generation, still_inside);
  if (!issued) {
    // The flag separates the callback's refusal from read errors, so this message gets no "file
    // could not be read" prefix.
    if (outside) co_return invalid(kNotInside);
    co_return invalid("file could not be read: " + issued.error());
  }
  co_return shell::Answer::raw_json(
      uploads::picked_file_write(uploads::picked_file_from_token(*issued)));
}

boost::asio::awaitable<shell::Outcome> set_member_token_command(
    SetIdentity identity, std::string root, std::string relative_path,
    std::shared_ptr<gateway::GatewayState> state, std::shared_ptr<uploads::SetUploadRoots> roots,
    std::shared_ptr<uploads::UploadManager> manager, shell::App app) {
  // The inner coroutine takes references, so `paths` and the shared pointers must stay in this
  // frame until it finishes.
  const AppPathsResult paths = app.paths();
  co_return co_await set_member_token(*state, *roots, *manager, paths, std::move(identity),
                                      std::move(root), std::move(relative_path));
}

}  // namespace tessary::chat::set_upload
