/*
 * Declares the coroutines behind the page's download commands. Ids, options, channel and gateway
 * state are taken by value, so they live in the coroutine's frame and stay valid across its waits.
 * An unset width asks for the file as stored, and an unset channel means no progress.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_state.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"

// The download commands: a conversation's files, attachments and artifacts as raw bytes, with
// progress on `onProgress` where the command takes one. Failures are GatewayError objects.
namespace tessary::chat::files {

// Widths above 4096 are sent as 4096.
boost::asio::awaitable<shell::Outcome> chat_download_file(
    std::string conversation_id, std::string file_id, std::optional<std::uint32_t> width,
    std::optional<shell::Channel> on_progress, std::shared_ptr<gateway::GatewayState> state);
boost::asio::awaitable<shell::Outcome> chat_download_attachment(
    std::string conversation_id, std::string attachment_id, std::optional<std::uint32_t> width,
    std::shared_ptr<gateway::GatewayState> state);
// `filename` is encoded as one path segment, so a "/" in it becomes "%2F" and does not add a
// level.
boost::asio::awaitable<shell::Outcome> chat_download_artifact(
    std::string run_id, std::string filename, std::optional<std::uint32_t> width,
    std::optional<shell::Channel> on_progress, std::shared_ptr<gateway::GatewayState> state);
boost::asio::awaitable<shell::Outcome> agent_inbox_download_attachment(
    std::string agent_id, std::string message_id, std::string attachment_id,
    std::optional<std::uint32_t> width, std::optional<shell::Channel> on_progress,
    std::shared_ptr<gateway::GatewayState> state);
boost::asio::awaitable<shell::Outcome> space_thread_download_attachment(
    std::string space_id, std::string thread_id, std::string attachment_id,
    std::optional<std::uint32_t> width, std::optional<shell::Channel> on_progress,
    std::shared_ptr<gateway::GatewayState> state);
// A body of exactly `max_bytes` is let through; a larger one fails with invalid_argument instead
// of being cut. This command reports no progress.
boost::asio::awaitable<shell::Outcome> artifact_download_file(
    std::string file_id, std::optional<std::uint32_t> width, std::optional<std::uint64_t> max_bytes,
    std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::chat::files
