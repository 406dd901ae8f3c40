/*
 * Replays the recorded events of a run to the webview: one GET, then a loop that feeds body pieces
 * into an SSE buffer and turns each complete event into at most one frame. replay_event judges a
 * single event, replay_stream passes on the first step that is not kGoOn, and the command turns
 * that step into a closing "sub_done" or silence. There is no retry; a broken stream ends the
 * replay like a finished one.
 */
#include "chat/commands/chat_run_replay_command.hpp"

#include <utility>
#include <variant>

#include <fmt/core.h>

#include "base/async/wait_any.hpp"
#include "base/log.hpp"
#include "base/text/percent.hpp"
#include "chat/commands/chat_turn_stream.hpp"
#include "chat/commands/thread_stream_get.hpp"
#include "chat/stream/error_chain.hpp"
#include "chat/timeline/entry_frames.hpp"
#include "chat/timeline/stream_delta_frame.hpp"
#include "chat/timeline/thread_frame.hpp"
#include "chat/timeline/timeline_records.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_send.hpp"
#include "sse/sse_buffer.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::chat {
namespace {

constexpr std::string_view kLabel = "chat_run_replay";

// kGoOn reads on, kDone ends the replay with "sub_done", and kQuiet ends it without a frame
// because the replay was cancelled or the channel refused a delta.
enum class ReplayStep { kGoOn, kDone, kQuiet };

// Sends the frame; a refused frame other than a delta's is ignored.
void send_ignoring(const shell::Channel& channel, const ThreadFrame& frame) {
  if (!thread_frame_send(channel, frame)) {
    log::debug(kChatCommandsLogTarget, "{}: channel send failed (webview gone)", kLabel);
  }
}

ReplayStep replay_event(const shell::Channel& channel, const sse::SseEvent& event) {
  if (!event.event || !event.data) return ReplayStep::kGoOn;
  const std::string_view name = *event.event;
  // The SSE name only filters. The branches below go by the type inside the envelope, and a type
  // that is neither "run_lifecycle" nor "stream_delta" is read as a timeline entry.
  if (name != "run_lifecycle" && name != "stream_delta" && name != "entry") {
    return ReplayStep::kGoOn;
  }
  auto envelope = timeline_event_read(*event.data);
  if (!envelope) return ReplayStep::kGoOn;
  if (envelope->type == "run_lifecycle") {
    auto record = run_lifecycle_read(envelope->data);
    if (!record) return ReplayStep::kGoOn;
    // Sent before the status is judged, so the webview gets the final status first and "sub_done"
    // after it.
    send_ignoring(channel, SubStatus{record->status, record->run_id,
                                     lifecycle_data_string(*record, "startedAt"),
                                     lifecycle_data_string(*record, "entryId"), std::nullopt});
    const std::string& status = record->status;
    // These three statuses end the replay even if more events are already buffered; with another
    // status, such as "running", it goes on.
    return status == "completed" || status == "cancelled" || status == "failed" ? ReplayStep::kDone
                                                                                : ReplayStep::kGoOn;
  }
  if (envelope->type == "stream_delta") {
    auto delta = stream_delta_read(envelope->data);
    if (!delta) return ReplayStep::kGoOn;
    const ThreadFrame frame =
        frame_stamp_ts(stream_delta_to_frame(std::move(*delta)), std::move(envelope->ts));
    // A refused delta stops the replay, since the receiver is gone and a "sub_done" would not
    // reach it either.
    return thread_frame_send(channel, frame) ? ReplayStep::kGoOn : ReplayStep::kQuiet;
  }
  auto entry = timeline_entry_read(envelope->data);
  if (entry && is_agent_message(*entry)) send_ignoring(channel, replay_message_frame(*entry));
  return ReplayStep::kGoOn;
}

// Relays the answer's events; kDone when the replay should say "sub_done" now.
boost::asio::awaitable<ReplayStep> replay_stream(const shell::Channel& channel,
                                                 net::http::Response& response,
                                                 const async::CancelReceiver& cancel) {
  sse::SseBuffer buffer = sse::sse_buffer_new();
  while (true) {
    if (cancel.is_cancelled()) co_return ReplayStep::kQuiet;
    auto piece = co_await async::unless(cancel.when_cancelled(), response.next_piece());
    if (!piece) co_return ReplayStep::kQuiet;
    auto& read = *piece;
    if (!read) {
      log::warn(kChatCommandsLogTarget, "{}: stream interrupted: {}{}", kLabel,
                read.error().display(), error_chain_format(read.error().causes));
      // An interrupted read counts as the end, so the webview is told that nothing more will come
      // instead of waiting.
      co_return ReplayStep::kDone;
    }
    // A read that succeeds but holds no piece is the end of the body.
    if (!*read) co_return ReplayStep::kDone;
    sse::sse_buffer_extend(buffer, **read);
    // One piece can complete several events or none. The loop drains the complete ones, and the
    // rest of an unfinished event stays in the buffer until the next piece.
    while (true) {
      sse::SseNext next = sse::sse_event_next(buffer);
      if (!next) {
        log::warn(kChatCommandsLogTarget, "{}: {}", kLabel, next.error().to_string());
        co_return ReplayStep::kDone;
      }
      if (!*next) break;
      const ReplayStep step = replay_event(channel, **next);
      if (step != ReplayStep::kGoOn) co_return step;
    }
    // Asked only after the buffer is drained, so events that came with the last piece are still
    // relayed.
    if (response.body_complete()) co_return ReplayStep::kDone;
  }
}

}  // namespace

bool replay_content_type_accepted(std::optional<std::string_view> content_type) {
  const auto printable = gateway::content_type_printable(content_type);
  return printable && printable->find("text/event-stream") != std::string_view::npos;
}

boost::asio::awaitable<shell::Outcome> chat_run_replay_command(
    std::string run_id, sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state) {
  // The signal belongs to `subscription`, which is a parameter of this coroutine and therefore
  // lives in its frame until the replay is over.
  const async::CancelReceiver& cancel = subscription.cancel();
  std::string path =
      fmt::format("/v2/runs/{}/stream-replay", text::url_path_segment_encode(run_id));

  ChatPostResult got = co_await thread_stream_get(*state, std::move(path), std::nullopt, cancel);
  if (std::holds_alternative<PostNotInitialized>(got)) {
    co_return gateway_error_outcome(gateway::GatewayError::not_initialized());
  }
  if (std::holds_alternative<PostCancelled>(got)) co_return shell::Answer::null();
  const SubDone done;
  if (auto* error = std::get_if<net::http::Error>(&got)) {
    log::warn(kChatCommandsLogTarget, "{}: connect failed: {}{}", kLabel, error->display(),
              error_chain_format(error->causes));
    send_ignoring(on_frame, done);
    co_return shell::Answer::null();
  }
  net::http::Response response = std::move(std::get<net::http::Response>(got));
  // Failures from here on are logged or passed over and answered with null; the webview learns of
  // the end through "sub_done", not through an error.
  if (!is_success_status(response.status())) {
    log::warn(kChatCommandsLogTarget, "{}: http {}", kLabel, response.status());
    send_ignoring(on_frame, done);
    co_return shell::Answer::null();
  }
  if (!replay_content_type_accepted(response.header("content-type"))) {
    send_ignoring(on_frame, done);
    co_return shell::Answer::null();
  }
  if (co_await replay_stream(on_frame, response, cancel) == ReplayStep::kDone) {
    send_ignoring(on_frame, done);
  }
  co_return shell::Answer::null();
}

}  // namespace tessary::chat
