/*
 * Carries wallpaper and file bytes between the page and the service. An upload command decodes its
 * metadata and bytes, takes a snapshot of the gateway's api, sends a PUT and answers with null or
 * the service's JSON. A download command builds its path and shares one GET helper that gathers
 * the body in memory. Each step that fails ends the command at once with a gateway failure, so
 * nothing is sent after a bad upload or without a snapshot.
 */
#include "gateway/agent_computer.hpp"

#include <array>
#include <optional>
#include <utility>

#include "base/text/percent.hpp"
#include "gateway/api_request.hpp"
#include "gateway/command_error.hpp"
#include "gateway/request_headers.hpp"
#include "gateway/upload.hpp"

namespace tessary::gateway {
namespace {

constexpr std::array<std::string_view, 3> kWallpaperTypes = {"image/jpeg", "image/png",
                                                             "image/webp"};
constexpr std::string_view kOctetStream = "application/octet-stream";

// PUT of the bytes with the content type to {api}{path}.
boost::asio::awaitable<std::expected<net::http::Response, GatewayError>> put_bytes(
    const GatewayState& state, const ApiSnapshot& snapshot, std::string path,
    std::string_view content_type, shell::Bytes bytes) {
  // `state`, `snapshot` and `content_type` are borrowed, not copied, so the caller must keep them
  // alive until this coroutine has finished. The commands below do so by awaiting it directly.
  net::http::Request request;
  request.method = "PUT";
  request.url = snapshot.base + path;
  request = request_header_set(std::move(request), "content-type", content_type);
  request.body = bytes_body(std::move(bytes));
  co_return co_await api_send(state, snapshot, std::move(request));
}

// GET {api}{path}; the whole body as raw bytes.
boost::asio::awaitable<shell::Outcome> gateway_get_bytes(const GatewayState& state,
                                                         std::string path) {
  // One snapshot serves both the URL and the send, so the two work from the same reading of the
  // state.
  auto snapshot = co_await gateway_api_snapshot(state);
  if (!snapshot) co_return gateway_failure(GatewayError::not_initialized());
  net::http::Request request;
  request.method = "GET";
  request.url = snapshot->base + path;
  auto response = co_await api_send(state, *snapshot, std::move(request));
  if (!response) co_return gateway_failure(response.error());
  shell::Bytes bytes;
  for (;;) {
    // A piece has two layers: the outer one holds a request error, the inner one is empty at the
    // end of the body. An error midway discards what was gathered, so the page does not get a
    // partial file.
    auto piece = co_await response->next_piece();
    if (!piece) co_return gateway_failure(command_error_from_request_error(piece.error()));
    if (!*piece) break;
    bytes.insert(bytes.end(), (*piece)->begin(), (*piece)->end());
  }
  co_return shell::Answer::raw_bytes(std::move(bytes));
}

}  // namespace

// Only the agent id is encoded here. The tail may hold '/' and '?' as syntax, so callers must
// encode the values they put into it. Agent "a1" with the tail "wallpaper" gives
// "/v2/agents/a1/computer/wallpaper".
std::string agent_computer_path(std::string_view agent_id, std::string_view tail) {
  std::string path = "/v2/agents/" + text::url_path_segment_encode(agent_id) + "/computer/";
  path.append(tail);
  return path;
}

// The result already contains '?', so further parameters must be added with '&'.
std::string agent_computer_file_content_path(std::string_view agent_id, std::string_view path) {
  return agent_computer_path(agent_id, "files/content?path=" + text::url_path_segment_encode(path));
}

boost::asio::awaitable<shell::Outcome> computer_set_wallpaper_command(
    shell::Payload body, shell::Headers headers, std::shared_ptr<GatewayState> state) {
  auto upload = upload_decode<WallpaperMeta>(body, headers);
  if (!upload) co_return gateway_failure(upload.error());
  const auto& type = upload->meta.content_type;
  // The type is compared exactly and before the snapshot is taken, so an unsupported image is
  // refused even when the gateway is not initialized.
  if (std::find(kWallpaperTypes.begin(), kWallpaperTypes.end(), type) == kWallpaperTypes.end()) {
    co_return gateway_failure(
        GatewayError::invalid_argument("wallpaper must be jpeg, png or webp, not '" + type + "'"));
  }
  auto snapshot = co_await gateway_api_snapshot(*state);
  if (!snapshot) co_return gateway_failure(GatewayError::not_initialized());
  // `type` refers into upload->meta and stays valid, because only upload->bytes is moved away.
  auto response =
      co_await put_bytes(*state, *snapshot, agent_computer_path(upload->meta.agent_id, "wallpaper"),
                         type, std::move(upload->bytes));
  if (!response) co_return gateway_failure(response.error());
  co_return shell::Answer::null();
}

boost::asio::awaitable<shell::Outcome> computer_upload_file_command(
    shell::Payload body, shell::Headers headers, std::shared_ptr<GatewayState> state) {
  auto upload = upload_decode<FileUploadMeta>(body, headers);
  if (!upload) co_return gateway_failure(upload.error());
  auto snapshot = co_await gateway_api_snapshot(*state);
  if (!snapshot) co_return gateway_failure(GatewayError::not_initialized());
  std::string path =
      agent_computer_path(upload->meta.agent_id,
                          "files/upload?path=" + text::url_path_segment_encode(upload->meta.path));
  // The bytes go out as a plain octet stream whatever the file's name; no type is read from the
  // metadata.
  auto response = co_await put_bytes(*state, *snapshot, std::move(path), kOctetStream,
                                     std::move(upload->bytes));
  if (!response) co_return gateway_failure(response.error());
  co_return co_await single_json_reply(std::move(*response));
}

boost::asio::awaitable<shell::Outcome> computer_put_file_command(
    shell::Payload body, shell::Headers headers, std::shared_ptr<GatewayState> state) {
  auto upload = upload_decode<FileSaveMeta>(body, headers);
  if (!upload) co_return gateway_failure(upload.error());
  auto snapshot = co_await gateway_api_snapshot(*state);
  if (!snapshot) co_return gateway_failure(GatewayError::not_initialized());
  // base_sha256 comes from the page's metadata and is passed on encoded; it is neither computed
  // nor compared with the bytes here.
  std::string path = agent_computer_file_content_path(upload->meta.agent_id, upload->meta.path) +
                     "&baseSha256=" + text::url_path_segment_encode(upload->meta.base_sha256);
  auto response = co_await put_bytes(*state, *snapshot, std::move(path), kWordDocumentType,
                                     std::move(upload->bytes));
  if (!response) co_return gateway_failure(response.error());
  co_return co_await single_json_reply(std::move(*response));
}

boost::asio::awaitable<shell::Outcome> computer_wallpaper_bytes_command(
    std::string agent_id, std::shared_ptr<GatewayState> state) {
  // The helper takes the state by reference; the shared pointer held by this coroutine keeps it
  // alive during the wait.
  co_return co_await gateway_get_bytes(*state, agent_computer_path(agent_id, "wallpaper"));
}

boost::asio::awaitable<shell::Outcome> computer_file_bytes_command(
    std::string agent_id, std::string path, std::shared_ptr<GatewayState> state) {
  co_return co_await gateway_get_bytes(*state, agent_computer_file_content_path(agent_id, path));
}

}  // namespace tessary::gateway
