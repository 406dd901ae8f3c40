/*
 * Runs one chat turn from the first POST to the end of its stream, and picks the stream up again
 * when it breaks. chat_stream_run posts the body, lets chat_turn_stream_loop relay the frames, and
 * on an interruption calls reattach, whose response replaces the broken one in the next round. The
 * cursor is shared by all rounds: the stream loop is given it to update, and reattach reads the
 * request id and last event id from it. When picking up is impossible or fails, the turn closes
 * with "stream_interrupted"; a cancel ends it without closing frames.
 */
#include "chat/commands/chat_stream_command.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "chat/commands/chat_post.hpp"
#include "chat/commands/chat_turn_stream.hpp"
#include "chat/stream/error_chain.hpp"
#include "gateway/command_error.hpp"
#include "gateway/gateway_error.hpp"
#include "sse/cancel_or_sleep.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::chat {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStreamInterrupted = "stream_interrupted";
// Each delay comes before its attempt, so the first attempt is immediate and a full round waits
// 15.5 seconds in all, not counting the requests themselves.
constexpr std::array<std::chrono::milliseconds, 6> kReattachDelays = {0ms,    500ms,  1000ms,
                                                                      2000ms, 4000ms, 8000ms};

std::string error_text(const net::http::Error& error) {
  return error.display() + error_chain_format(error.causes);
}

std::string after_seq_text(const std::optional<std::uint64_t>& after_seq) {
  return after_seq ? std::to_string(*after_seq) : std::string("null");
}

struct ReattachGaveUp {};
using ReattachResult = std::variant<net::http::Response, ReattachGaveUp, PostCancelled>;

// One interruption's re-attachment: up to six attempts after the fixed delays.
boost::asio::awaitable<ReattachResult> reattach(const gateway::GatewayState& state,
                                                std::string_view conversation_id,
                                                const ChatStreamCursor& cursor,
                                                const async::CancelReceiver& cancel,
                                                async::Clock& clock) {
  // Worked out once, because the cursor does not move while no stream is being read; every attempt
  // of the round therefore posts the same body.
  const std::optional<std::uint64_t> after_seq = reattach_after_seq(cursor.last_event_id);
  json::Value request_body = json::Value::object();
  // The caller must have checked that last_request_id is set, as it is dereferenced without a test
  // here.
  request_body["requestId"] = *cursor.last_request_id;
  request_body["afterSeq"] = after_seq ? json::Value(*after_seq) : json::Value(nullptr);
  const std::string body_text = json::to_json(request_body);
  const std::string path = chat_turn_path(conversation_id, "reattach");

  for (std::size_t i = 0; i < kReattachDelays.size(); ++i) {
    const std::size_t attempt = i + 1;
    if (co_await sse::cancel_or_sleep(clock, kReattachDelays[i], cancel) ==
        sse::SleepOutcome::kCancelled) {
      co_return PostCancelled{};
    }
    ChatPostResult posted = co_await chat_post(state, path, body_text, std::nullopt, cancel);
    // A token that vanished in the middle of a turn gives up rather than returning an error, since
    // frames may already be on the channel.
    if (std::holds_alternative<PostNotInitialized>(posted)) co_return ReattachGaveUp{};
    if (std::holds_alternative<PostCancelled>(posted)) co_return PostCancelled{};
    if (auto* error = std::get_if<net::http::Error>(&posted)) {
      log::warn(kChatCommandsLogTarget, "chat_stream: re-attach failed (attempt {}): {}", attempt,
                error_text(*error));
      continue;
    }
    auto& response = std::get<net::http::Response>(posted);
    const int status = response.status();
    if (is_success_status(status)) {
      log::info(kChatCommandsLogTarget,
                "chat_stream: re-attached to the turn after id {} (attempt {})",
                after_seq_text(after_seq), attempt);
      co_return std::move(response);
    }
    // A 4xx is taken as final. Any other status outside 2xx, such as 503, goes on to the next
    // delay.
    if (status >= 400 && status <= 499) {
      log::info(kChatCommandsLogTarget,
                "chat_stream: re-attach refused ({}); the reply is read from the thread", status);
      co_return ReattachGaveUp{};
    }
    log::warn(kChatCommandsLogTarget, "chat_stream: re-attach answered {} (attempt {})", status,
              attempt);
  }
  co_return ReattachGaveUp{};
}

}  // namespace

std::optional<std::uint64_t> reattach_after_seq(const std::optional<std::string>& last_event_id) {
  if (!last_event_id) return std::nullopt;
  std::string_view digits = *last_event_id;
  // Only one sign is dropped: "+7" gives 7, while "+" and "++7" give none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 the digit 5 still fits
    // and gives the 64-bit maximum, while the digit 6 lowers the bound to 1844674407370955160 and
    // is turned down.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

boost::asio::awaitable<shell::Outcome> chat_stream_run(ChatTurnBody body,
                                                       sse::SubscriptionGuard subscription,
                                                       shell::Channel on_frame,
                                                       std::shared_ptr<gateway::GatewayState> state,
                                                       async::Clock& clock) {
  const async::CancelReceiver& cancel = subscription.cancel();

  std::optional<SpaceAskRequest> space_ask = space_ask_request(body);
  // A space ask posts to its own path and is not re-attached after an interruption.
  const bool reattach_allowed = !space_ask;
  std::string path = space_ask ? std::move(space_ask->path) : std::string(kChatTurnPath);
  std::string request_body =
      json::to_json(space_ask ? space_ask->body : chat_turn_body_write(body));
  // Only a space ask sends the key as a header; an ordinary turn leaves the header out.
  std::optional<std::string> idempotency_key =
      space_ask ? body.idempotency_key : std::optional<std::string>();

  ChatPostResult posted = co_await chat_post(*state, std::move(path), std::move(request_body),
                                             std::move(idempotency_key), cancel);
  if (std::holds_alternative<PostNotInitialized>(posted)) {
    co_return gateway_error_outcome(gateway::GatewayError::not_initialized());
  }
  if (std::holds_alternative<PostCancelled>(posted)) co_return shell::Answer::null();
  if (auto* error = std::get_if<net::http::Error>(&posted)) {
    co_return gateway_error_outcome(gateway::command_error_from_request_error(*error));
  }
  net::http::Response response = std::move(std::get<net::http::Response>(posted));
  if (!is_success_status(response.status())) {
    const std::optional<std::string> text = co_await refused_body_text(response, cancel);
    // No text means that the cancel won the race, so the turn ends without failure frames.
    if (!text) co_return shell::Answer::null();
    chat_turn_fail_send(on_frame, fmt::format("{}:{}", response.status(), *text));
    co_return shell::Answer::null();
  }

  ChatStreamCursor cursor;
  // Counts interruptions over the whole turn, not attempts, and is not reset by a successful
  // re-attach. A service that keeps dropping the stream thus cannot keep the loop going for ever.
  std::uint32_t reattachments = 0;
  while (true) {
    const TurnStreamEnd end = co_await chat_turn_stream_loop("chat_stream", on_frame, response,
                                                             cursor, reattach_allowed, cancel);
    if (end == TurnStreamEnd::kFinished) co_return shell::Answer::null();
    // Without a request id there is nothing to name in the re-attach request.
    if (!reattach_allowed || !cursor.last_request_id || reattachments >= kMaxReattachments) {
      break;
    }
    ++reattachments;
    ReattachResult next = co_await reattach(*state, body.conversation_id, cursor, cancel, clock);
    if (std::holds_alternative<PostCancelled>(next)) co_return shell::Answer::null();
    if (std::holds_alternative<ReattachGaveUp>(next)) break;
    // Only the response changes. Keeping the cursor lets a later interruption resume after the
    // newest event id seen.
    response = std::move(std::get<net::http::Response>(next));
  }
  chat_turn_fail_send(on_frame, kStreamInterrupted);
  co_return shell::Answer::null();
}

boost::asio::awaitable<shell::Outcome> chat_stream_command(
    ChatTurnBody body, sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state) {
  co_return co_await chat_stream_run(std::move(body), std::move(subscription), std::move(on_frame),
                                     std::move(state), async::system_clock());
}

}  // namespace tessary::chat
