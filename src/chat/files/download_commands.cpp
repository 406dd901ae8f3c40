/*
 * Answers the page's download commands with the raw bytes of one file. Some commands hand their
 * ids to a fetch function that does the whole job; the inbox and space thread ones build a path
 * and go through download_path, which makes the GET and reads the body itself. Both ways end in
 * bytes_outcome, which turns the result into the command's answer. Progress is timed by the system
 * clock.
 */
#include "chat/files/download_commands.hpp"

#include <utility>

#include "base/async/clock.hpp"
#include "chat/files/file_fetch.hpp"
#include "gateway/api_request.hpp"

namespace tessary::chat::files {
namespace {

// The one place where a fetch result becomes an answer; on success the buffer is moved, not
// copied.
shell::Outcome bytes_outcome(FetchResult fetched) {
  if (!fetched) return gateway::gateway_failure(fetched.error());
  return shell::Answer::raw_bytes(std::move(*fetched));
}

// A borrowed pointer, null when the page asked for no progress. It points into the caller's
// optional, which must stay alive until the download is over.
const shell::Channel* channel_of(const std::optional<shell::Channel>& channel) {
  return channel ? &*channel : nullptr;
}

// A GET of `path` whose body is read with progress.
boost::asio::awaitable<shell::Outcome> download_path(
    const gateway::GatewayState& state, std::string path, std::optional<std::uint32_t> width,
    const std::optional<shell::Channel>& progress) {
  auto response = co_await file_get(state, path + width_query(width));
  // A failed GET ends here, before progress is reported.
  if (!response) co_return gateway::gateway_failure(response.error());
  co_return bytes_outcome(
      co_await download_with_progress(*response, channel_of(progress), async::system_clock()));
}

}  // namespace

boost::asio::awaitable<shell::Outcome> chat_download_file(
    std::string conversation_id, std::string file_id, std::optional<std::uint32_t> width,
    std::optional<shell::Channel> on_progress, std::shared_ptr<gateway::GatewayState> state) {
  // The optional channel is a parameter in this coroutine's frame, so the pointer stays valid
  // through the wait.
  co_return bytes_outcome(
      co_await conversation_file_fetch(*state, std::move(conversation_id), std::move(file_id),
                                       width, channel_of(on_progress), async::system_clock()));
}

// Takes no channel, so the page gets the bytes without progress. A width of 300 adds "?w=300"; 0
// counts as no width.
boost::asio::awaitable<shell::Outcome> chat_download_attachment(
    std::string conversation_id, std::string attachment_id, std::optional<std::uint32_t> width,
    std::shared_ptr<gateway::GatewayState> state) {
  co_return bytes_outcome(co_await chat_attachment_fetch(*state, std::move(conversation_id),
                                                         std::move(attachment_id), width));
}

boost::asio::awaitable<shell::Outcome> chat_download_artifact(
    std::string run_id, std::string filename, std::optional<std::uint32_t> width,
    std::optional<shell::Channel> on_progress, std::shared_ptr<gateway::GatewayState> state) {
  // The run id and file name are moved on, since nothing here needs them afterwards.
  co_return bytes_outcome(
      co_await run_artifact_fetch(*state, std::move(run_id), std::move(filename), width,
                                  channel_of(on_progress), async::system_clock()));
}

boost::asio::awaitable<shell::Outcome> agent_inbox_download_attachment(
    std::string agent_id, std::string message_id, std::string attachment_id,
    std::optional<std::uint32_t> width, std::optional<shell::Channel> on_progress,
    std::shared_ptr<gateway::GatewayState> state) {
  // download_path takes the state and the channel by reference; that holds because it is awaited
  // here, while both are kept alive by this frame.
  co_return co_await download_path(
      *state, inbox_attachment_path(agent_id, message_id, attachment_id), width, on_progress);
}

boost::asio::awaitable<shell::Outcome> space_thread_download_attachment(
    std::string space_id, std::string thread_id, std::string attachment_id,
    std::optional<std::uint32_t> width, std::optional<shell::Channel> on_progress,
    std::shared_ptr<gateway::GatewayState> state) {
  // Awaited in place for the same reason as the inbox download above.
  co_return co_await download_path(
      *state, space_thread_attachment_path(space_id, thread_id, attachment_id), width, on_progress);
}

boost::asio::awaitable<shell::Outcome> artifact_download_file(
    std::string file_id, std::optional<std::uint32_t> width, std::optional<std::uint64_t> max_bytes,
    std::shared_ptr<gateway::GatewayState> state) {
  // `max_bytes` is passed on unset when the page gave none, and the size is then not limited.
  co_return bytes_outcome(
      co_await artifact_content_fetch(*state, std::move(file_id), width, max_bytes));
}

}  // namespace tessary::chat::files
