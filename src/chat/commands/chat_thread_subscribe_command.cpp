/*
 * Follows one inbox thread over server-sent events and relays what concerns it to a channel as
 * thread frames. The command fills in defaults and hands over to the run coroutine, whose outer
 * loop opens one connection per pass and whose inner loop feeds the body's pieces to an event
 * buffer. Each complete event goes to the relay, which filters it, sends frames and reports
 * whether the subscription has settled. The last event id, the back-off attempt, the oversized
 * streak and the connection count outlive a connection; the buffer does not.
 */
#include "chat/commands/chat_thread_subscribe_command.hpp"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/async/wait_any.hpp"
#include "base/log.hpp"
#include "base/text/percent.hpp"
#include "chat/commands/chat_turn_stream.hpp"
#include "chat/commands/thread_stream_get.hpp"
#include "chat/stream/error_chain.hpp"
#include "chat/timeline/entry_frames.hpp"
#include "chat/timeline/json_member.hpp"
#include "chat/timeline/stream_delta_frame.hpp"
#include "chat/timeline/thread_frame.hpp"
#include "chat/timeline/timeline_records.hpp"
#include "gateway/gateway_error.hpp"
#include "sse/backoff_sleep.hpp"
#include "sse/reconnect_backoff.hpp"
#include "sse/retry_after.hpp"
#include "sse/sse_buffer.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::chat {
namespace {

constexpr std::string_view kLabel = "chat_thread_subscribe";

// Both ids are percent-encoded, so a slash inside one cannot add a path segment.
std::string inbox_path(std::string_view agent_id, std::string_view thread_id) {
  return fmt::format("/v2/agents/{}/inbox/{}/stream", text::url_path_segment_encode(agent_id),
                     text::url_path_segment_encode(thread_id));
}

// What handling one event asks of the loop.
enum class EventOutcome { kGoOn, kSettled };

// The subscription's filters and its channel.
class InboxRelay {
 public:
  InboxRelay(std::string_view agent_id, std::string_view thread_id, const shell::Channel& channel,
             bool consumer_settles)
      : agent_id_(agent_id),
        thread_id_(thread_id),
        channel_(channel),
        consumer_settles_(consumer_settles) {}

  // Failed sends are ignored: the subscription goes on until it is cancelled.
  void send(const ThreadFrame& frame) const {
    if (!thread_frame_send(channel_, frame)) {
      log::debug(kChatCommandsLogTarget, "{}: channel send failed (webview gone)", kLabel);
    }
  }

  // Filters twice: the event's name decides whether its data is parsed at all, then the envelope's
  // own type picks the handler. Whatever is neither a lifecycle nor a delta envelope is tried as a
  // timeline entry. Unreadable data is dropped and the stream goes on.
  EventOutcome handle(const sse::SseEvent& event) const {
    const std::string_view name = event.event ? std::string_view(*event.event) : "";
    // Tested before the data check, so a reconnect event without data still reports a gap.
    if (name == "reconnect") {
      send(SubGap{});
      return EventOutcome::kGoOn;
    }
    if (!event.data || (name != "entry" && name != "stream_delta" && name != "run_lifecycle")) {
      return EventOutcome::kGoOn;
    }
    auto envelope = timeline_event_read(*event.data);
    if (!envelope) return EventOutcome::kGoOn;
    if (envelope->type == "run_lifecycle") return lifecycle(envelope->data);
    if (envelope->type == "stream_delta") {
      auto delta = stream_delta_read(envelope->data);
      if (delta && delta->thread_id == thread_id_) {
        send(frame_stamp_ts(stream_delta_to_frame(std::move(*delta)), std::move(envelope->ts)));
      }
      return EventOutcome::kGoOn;
    }
    return entry(envelope->data);
  }

 private:
  EventOutcome lifecycle(const json::RawValue& data) const {
    auto record = run_lifecycle_read(data);
    // A record that names no agent is accepted; only one naming a different agent is dropped.
    if (!record || (record->agent_id && *record->agent_id != agent_id_)) {
      return EventOutcome::kGoOn;
    }
    send(SubStatus{record->status, record->run_id, lifecycle_data_string(*record, "startedAt"),
                   lifecycle_data_string(*record, "entryId"), std::nullopt});
    // Of the statuses, only "failed" settles here; after any other the loop keeps reading, and an
    // agent message can still settle it in entry().
    return record->status == "failed" ? settle() : EventOutcome::kGoOn;
  }

  // The first matching kind wins, so the order of the tests matters. Approval requests, handoffs
  // and system frames are relayed without settling; only an agent message of this thread settles.
  EventOutcome entry(const json::RawValue& data) const {
    auto record = timeline_entry_read(data);
    if (!record || record->thread_id != thread_id_) return EventOutcome::kGoOn;
    if (record->entry_type == "approval_request") {
      send(chat_thread_gate_frame(*record));
      return EventOutcome::kGoOn;
    }
    if (record->entry_type == "elicitation") {
      const json::Value p = record->payload.tree();
      std::optional<std::string> run_id = json_string(p, "runId");
      // The payload's run id takes precedence; the record's own is the fallback.
      if (!run_id) run_id = record->run_id;
      std::optional<ThreadFrame> handoff =
          handoff_frame_build(record->id, std::move(run_id), json_string(p, "gateId"),
                              json_member(p, "handoff"), json_string(p, "question"));
      // An elicitation that gives no handoff frame falls through to the system and agent message
      // tests.
      if (handoff) {
        send(*handoff);
        return EventOutcome::kGoOn;
      }
    }
    if (std::optional<ThreadFrame> system = chat_thread_system_frame(*record)) {
      send(*system);
      return EventOutcome::kGoOn;
    }
    if (!is_agent_message(*record)) return EventOutcome::kGoOn;
    send(inbox_message_frame(*record, agent_id_, thread_id_));
    return settle();
  }

  // Sends SubDone before reporting kSettled, so the caller only has to return. When the consumer
  // settles, neither happens and reading continues past failures and replies.
  EventOutcome settle() const {
    if (consumer_settles_) return EventOutcome::kGoOn;
    send(SubDone{});
    return EventOutcome::kSettled;
  }

  // The two views and the channel reference borrow from whoever builds the relay, which must keep
  // the strings and the channel alive and unmoved. The run coroutine does so with its by-value
  // parameters, which live in its frame.
  std::string_view agent_id_;
  std::string_view thread_id_;
  const shell::Channel& channel_;
  const bool consumer_settles_;
};

}  // namespace

boost::asio::awaitable<shell::Outcome> chat_thread_subscribe_run(
    std::string agent_id, std::string thread_id, sse::SubscriptionGuard subscription,
    shell::Channel on_frame, bool consumer_settles, std::shared_ptr<gateway::GatewayState> state,
    async::Clock& clock) {
  const async::CancelReceiver& cancel = subscription.cancel();
  const InboxRelay relay(agent_id, thread_id, on_frame, consumer_settles);
  const std::string path = inbox_path(agent_id, thread_id);
  const async::Clock::SteadyTime start = clock.steady_now();
  // Looked at before each connect and after each drained piece, not by a timer. The limit of
  // 3,960,000 ms is 66 minutes, and reaching it exactly counts as expired.
  const auto expired = [&] { return clock.steady_now() - start >= kInboxMaxLife; };

  std::optional<std::string> last_event_id;
  std::uint32_t connections = 0;
  std::uint32_t backoff_attempt = 0;
  std::uint32_t oversized_streak = 0;
  while (true) {
    if (connections >= kInboxMaxConnections || expired()) {
      relay.send(SubDone{});
      co_return shell::Answer::null();
    }
    if (oversized_streak >= kInboxMaxOversizedInARow) {
      log::warn(kChatCommandsLogTarget,
                "{}: {}, connections in a row ended on a frame over {} bytes after Last-Event-ID "
                "{}; ending without sub_done (the store reconciles the reply from REST)",
                kLabel, kInboxMaxOversizedInARow, sse::kSseMaxPending,
                last_event_id ? *last_event_id : std::string("none"));
      co_return shell::Answer::null();
    }
    // Counted before the request, so failed connects and retryable statuses use up the limit too:
    // after 264 attempts the next pass ends with SubDone.
    ++connections;

    ChatPostResult got = co_await thread_stream_get(*state, path, last_event_id, cancel);
    if (std::holds_alternative<PostNotInitialized>(got)) {
      co_return gateway_error_outcome(gateway::GatewayError::not_initialized());
    }
    if (std::holds_alternative<PostCancelled>(got)) co_return shell::Answer::null();
    if (auto* error = std::get_if<net::http::Error>(&got)) {
      log::warn(kChatCommandsLogTarget, "{}: connect failed: {}{}", kLabel, error->display(),
                error_chain_format(error->causes));
      // A false result means the wait was cancelled, which ends the subscription without SubDone.
      if (!co_await sse::backoff_sleep_or_cancel(clock, std::nullopt, backoff_attempt, cancel)) {
        co_return shell::Answer::null();
      }
      continue;
    }
    // Held in an optional so that the connection is let go before any wait to reconnect.
    std::optional<net::http::Response> open_answer(std::move(std::get<net::http::Response>(got)));
    // The variant still holds the moved-from response; overwriting it leaves open_answer as the
    // sole holder, so its reset really drops the response.
    got = PostCancelled{};
    net::http::Response& response = *open_answer;
    const int status = response.status();
    if (status == 429 || status >= 500) {
      log::warn(kChatCommandsLogTarget, "{}: http {} (retryable)", kLabel, status);
      // The headers belong to the response, so the hint has to be read before the reset below,
      // after which `response` dangles.
      const std::optional<std::chrono::milliseconds> hint = sse::retry_hint(response.headers());
      open_answer.reset();
      if (!co_await sse::backoff_sleep_or_cancel(clock, hint, backoff_attempt, cancel)) {
        co_return shell::Answer::null();
      }
      continue;
    }
    // Statuses 429 and 500 upwards were handled above, so a 404, for example, ends the
    // subscription here instead of being retried.
    if (!is_success_status(status)) {
      log::warn(kChatCommandsLogTarget, "{}: http {}", kLabel, status);
      relay.send(SubDone{});
      co_return shell::Answer::null();
    }

    const async::Clock::SteadyTime answered = clock.steady_now();
    // A fresh buffer for each connection keeps half an event from a dropped body from being joined
    // to the next body's bytes.
    sse::SseBuffer buffer = sse::sse_buffer_new();
    bool delivered = false;
    bool oversized = false;
    bool over = false;
    while (!over) {
      if (cancel.is_cancelled()) co_return shell::Answer::null();
      auto piece = co_await async::unless(cancel.when_cancelled(), response.next_piece());
      if (!piece) co_return shell::Answer::null();
      auto& read = *piece;
      // A read error and the end of the body are treated alike: leave the inner loop and decide
      // below whether to wait before reconnecting.
      if (!read || !*read) break;
      sse::sse_buffer_extend(buffer, **read);
      // One piece can complete several events or none, so events are taken until the buffer has no
      // complete one left.
      while (true) {
        sse::SseNext next = sse::sse_event_next(buffer);
        if (!next) {
          log::warn(kChatCommandsLogTarget, "{}: {} — reconnecting", kLabel,
                    next.error().to_string());
          oversized = true;
          relay.send(SubGap{});
          over = true;
          break;
        }
        if (!*next) break;
        delivered = true;
        // Recorded before the event is handled and even if the relay ignores it, so a reconnect
        // resumes after it. An event without an id keeps the earlier one.
        if ((*next)->id) last_event_id = (*next)->id;
        if (relay.handle(**next) == EventOutcome::kSettled) co_return shell::Answer::null();
      }
      // Tested after the drain, so events completed by the last piece are still relayed.
      if (expired() || response.body_complete()) over = true;
    }

    // An oversized event leaves the rest of its body unread: close the connection now rather
    // than let the service push into it through the back-off.
    open_answer.reset();
    // An oversized end counts even if events were delivered before it. A connection that delivered
    // nothing leaves the streak as it was; only a delivering one without an oversized event clears
    // it.
    if (oversized) {
      ++oversized_streak;
    } else if (delivered) {
      oversized_streak = 0;
    }
    // Must precede the wait below, so that the wait starts from the cleared attempt. A connection
    // open for 45 seconds clears it, one open for 10 does not.
    if (clock.steady_now() - answered >= kInboxBackoffReset) backoff_attempt = 0;
    // A connection that delivered nothing is not retried at once, so a service that answers
    // empty streams is not called in a tight loop.
    if (oversized || !delivered) {
      if (!co_await sse::backoff_sleep_or_cancel(clock, std::nullopt, backoff_attempt, cancel)) {
        co_return shell::Answer::null();
      }
    }
  }
}

boost::asio::awaitable<shell::Outcome> chat_thread_subscribe_command(
    std::string agent_id, std::string thread_id, sse::SubscriptionGuard subscription,
    shell::Channel on_frame, std::optional<bool> consumer_settles,
    std::shared_ptr<gateway::GatewayState> state) {
  co_return co_await chat_thread_subscribe_run(
      std::move(agent_id), std::move(thread_id), std::move(subscription), std::move(on_frame),
      consumer_settles.value_or(false), std::move(state), async::system_clock());
}

}  // namespace tessary::chat
