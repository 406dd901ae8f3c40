#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_state.hpp"
#include "net/http/response.hpp"
#include "shell/channel.hpp"
#include "shell/payload.hpp"

// Conversation files fetched from the service's api into memory with the bearer token: the
// shared requests of the downloads and the saves.
namespace tessary::chat::files {

using FetchResult = std::expected<shell::Bytes, gateway::GatewayError>;

inline constexpr std::uint32_t kMaxWidth = 4096;
// A buffer of a declared length is reserved whole up to this much (or up to the caller's own
// limit, when lower); past it, it grows as bytes come.
inline constexpr std::size_t kReserveLimit = std::size_t{512} << 20;
// Progress goes out only when both this many bytes and this much time passed since the last.
inline constexpr std::uint64_t kProgressBytes = 65'536;
inline constexpr std::chrono::milliseconds kProgressInterval{50};

// "" for none or 0, else "?w={width}" with widths above 4096 sent as 4096.
std::string width_query(std::optional<std::uint32_t> width);

// Sends {"received":…,"total":…} (total null when unknown); a failed send is ignored.
void download_progress_write(const shell::Channel& channel, std::uint64_t received,
                             std::optional<std::uint64_t> total);

// The exact length the response declares, none when it declares none (chunked or
// close-delimited).
std::optional<std::uint64_t> declared_length(const net::http::Response& response);

// GETs {api base}{path} on the api's request client with the bearer alone. not_initialized
// without origins or token (nothing sent); a failed send is command_error_from_request_error; a
// status outside 200-299 is http with the body as text (empty when unreadable).
boost::asio::awaitable<std::expected<net::http::Response, gateway::GatewayError>> file_get(
    const gateway::GatewayState& state, std::string path);

// The whole body. With a channel: {0,total} first, then after a chunk once 65,536 more bytes and
// 50 ms on `clock` passed since the last message, and the full length at the end.
boost::asio::awaitable<FetchResult> download_with_progress(net::http::Response& response,
                                                           const shell::Channel* progress,
                                                           async::Clock& clock);

// The whole body, refused with invalid_argument "artifact exceeds the {}-byte preview limit"
// when a declared length (unread) or the bytes received so far pass `max_bytes`.
boost::asio::awaitable<FetchResult> download_within(net::http::Response& response,
                                                    std::optional<std::uint64_t> max_bytes);

// The fetch operations, shared by the download and save commands.
boost::asio::awaitable<FetchResult> conversation_file_fetch(
    const gateway::GatewayState& state, std::string conversation_id, std::string file_id,
    std::optional<std::uint32_t> width, const shell::Channel* progress, async::Clock& clock);
boost::asio::awaitable<FetchResult> chat_attachment_fetch(const gateway::GatewayState& state,
                                                          std::string conversation_id,
                                                          std::string attachment_id,
                                                          std::optional<std::uint32_t> width);
boost::asio::awaitable<FetchResult> run_artifact_fetch(const gateway::GatewayState& state,
                                                       std::string run_id, std::string filename,
                                                       std::optional<std::uint32_t> width,
                                                       const shell::Channel* progress,
                                                       async::Clock& clock);
boost::asio::awaitable<FetchResult> artifact_content_fetch(const gateway::GatewayState& state,
                                                           std::string file_id,
                                                           std::optional<std::uint32_t> width,
                                                           std::optional<std::uint64_t> max_bytes);

// The paths, every id one encoded segment.
std::string conversation_file_path(std::string_view conversation_id, std::string_view file_id);
std::string chat_attachment_path(std::string_view conversation_id, std::string_view attachment_id);
std::string run_artifact_path(std::string_view run_id, std::string_view filename);
std::string artifact_content_path(std::string_view file_id);
std::string inbox_attachment_path(std::string_view agent_id, std::string_view message_id,
                                  std::string_view attachment_id);
std::string space_thread_attachment_path(std::string_view space_id, std::string_view thread_id,
                                         std::string_view attachment_id);

}  // namespace tessary::chat::files
