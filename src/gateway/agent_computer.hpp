#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/command_result.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"

// The agent computer's wallpaper and files: bytes carried between the page and the service's
// api with the bearer token, and no "x-tessary-ui-age" header. Failures answer the page with
// the GatewayError object.
namespace tessary::gateway {

struct WallpaperMeta {
  std::string agent_id;
  std::string content_type;
};

struct FileUploadMeta {
  std::string agent_id;
  std::string path;
};

struct FileSaveMeta {
  std::string agent_id;
  std::string path;
  std::string base_sha256;
};

inline constexpr std::string_view kWordDocumentType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// "/v2/agents/{agentId encoded}/computer/{tail}", the tail inserted as given.
std::string agent_computer_path(std::string_view agent_id, std::string_view tail);
// agent_computer_path with the tail "files/content?path={path encoded}".
std::string agent_computer_file_content_path(std::string_view agent_id, std::string_view path);

// PUT .../wallpaper with the image bytes; null on any 2xx.
boost::asio::awaitable<shell::Outcome> computer_set_wallpaper_command(
    shell::Payload body, shell::Headers headers, std::shared_ptr<GatewayState> state);
// PUT .../files/upload?path=...; the service's JSON reply as it is.
boost::asio::awaitable<shell::Outcome> computer_upload_file_command(
    shell::Payload body, shell::Headers headers, std::shared_ptr<GatewayState> state);
// PUT .../files/content?path=...&baseSha256=... with the Word document type; the JSON reply.
boost::asio::awaitable<shell::Outcome> computer_put_file_command(
    shell::Payload body, shell::Headers headers, std::shared_ptr<GatewayState> state);
// GET .../wallpaper; the body as raw bytes.
boost::asio::awaitable<shell::Outcome> computer_wallpaper_bytes_command(
    std::string agent_id, std::shared_ptr<GatewayState> state);
// GET .../files/content?path=...; the body as raw bytes.
boost::asio::awaitable<shell::Outcome> computer_file_bytes_command(
    std::string agent_id, std::string path, std::shared_ptr<GatewayState> state);

}  // namespace tessary::gateway

template <>
struct tessary::json::RecordTraits<tessary::gateway::WallpaperMeta> {
  using M = tessary::gateway::WallpaperMeta;
  static constexpr std::string_view kName = "WallpaperMeta";
  static constexpr auto kFields =
      std::make_tuple(field("agentId", &M::agent_id), field("contentType", &M::content_type));
};

template <>
struct tessary::json::RecordTraits<tessary::gateway::FileUploadMeta> {
  using M = tessary::gateway::FileUploadMeta;
  static constexpr std::string_view kName = "FileUploadMeta";
  static constexpr auto kFields =
      std::make_tuple(field("agentId", &M::agent_id), field("path", &M::path));
};

template <>
struct tessary::json::RecordTraits<tessary::gateway::FileSaveMeta> {
  using M = tessary::gateway::FileSaveMeta;
  static constexpr std::string_view kName = "FileSaveMeta";
  static constexpr auto kFields =
      std::make_tuple(field("agentId", &M::agent_id), field("path", &M::path),
                      field("baseSha256", &M::base_sha256));
};
