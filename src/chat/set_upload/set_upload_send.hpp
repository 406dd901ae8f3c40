#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "base/json/record.hpp"
#include "chat/set_upload/set_identity.hpp"
#include "chat/set_upload/set_roots.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"
#include "uploads/send/stall_policy.hpp"
#include "uploads/set_upload_roots.hpp"

// One document-set file into its collection in a single watched request.
namespace tessary::chat::set_upload {

// The largest file sent in one request: the part engine's largest part.
inline constexpr std::uint64_t kMaxSingleUploadBytes = 33'554'432;

// The metadata of set_upload_file, in the "x-tessary-upload" header.
struct SetUploadMeta {
  std::string collection_id;
  std::string relative_path;
  std::string content_type;
  std::string sha256;  // as the front end computed it; sent unchanged
};

// How the watched send is timed; tests scale the policy.
struct SendTiming {
  async::Clock* clock = &async::system_clock();
  uploads::send::StallPolicy policy{};
};

// PUT "{api}/v2/collections/{collection}/files?relativePath={path}" on the api stream client
// (both ids percent-encoded, "/" too) with the bearer, the content type and "x-content-sha256".
// A 2xx answer must be one JSON value, replied as it came; another status is http with the body
// as lossy text.
boost::asio::awaitable<shell::Outcome> set_upload_send(
    const gateway::GatewayState& state, const std::string& collection_id,
    const std::string& relative_path, const std::string& content_type, const std::string& digest,
    std::vector<std::uint8_t> body, SendTiming timing);

struct SetUploadPathArgs {
  SetIdentity identity;
  std::string collection_id;
  std::string root;
  std::string relative_path;
  std::string content_type;
};

// A file below a picked folder, read (at most kMaxSingleUploadBytes), hashed and sent. The
// relative path goes to the service as the front end gave it.
boost::asio::awaitable<shell::Outcome> set_upload_path(const gateway::GatewayState& state,
                                                       uploads::SetUploadRoots& roots,
                                                       const AppPathsResult& paths,
                                                       SetUploadPathArgs args,
                                                       SendTiming timing = {});

// Bytes the web view holds, with their metadata: no identity, folder, size or digest check.
boost::asio::awaitable<shell::Outcome> set_upload_file(const gateway::GatewayState& state,
                                                       const shell::Payload& body,
                                                       const shell::Headers& headers,
                                                       SendTiming timing = {});

boost::asio::awaitable<shell::Outcome> set_upload_path_command(
    SetIdentity identity, std::string collection_id, std::string root, std::string relative_path,
    std::string content_type, std::shared_ptr<gateway::GatewayState> state,
    std::shared_ptr<uploads::SetUploadRoots> roots, shell::App app);

}  // namespace tessary::chat::set_upload

template <>
struct tessary::json::RecordTraits<tessary::chat::set_upload::SetUploadMeta> {
  using T = tessary::chat::set_upload::SetUploadMeta;
  static constexpr std::string_view kName = "SetUploadMeta";
  static constexpr auto kFields = std::make_tuple(
      field("collectionId", &T::collection_id), field("relativePath", &T::relative_path),
      field("contentType", &T::content_type), field("sha256", &T::sha256));
};
