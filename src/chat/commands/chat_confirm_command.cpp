/*
 * Posts the user's approval or refusal of a pending confirmation and relays the turn that follows.
 * The post's result is sorted first into errors, cancel or response; a refused status becomes an
 * error outcome, and only an event stream reaches the relay loop. The one cancel receiver runs
 * through the post, the error body read and the relay.
 */
#include "chat/commands/chat_confirm_command.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "chat/commands/chat_post.hpp"
#include "chat/commands/chat_turn_stream.hpp"
#include "gateway/command_error.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_send.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::chat {

boost::asio::awaitable<shell::Outcome> chat_confirm_command(
    std::string conversation_id, std::string confirm_id, bool approve,
    sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state) {
  // The subscription is a by-value parameter, so it lives in the coroutine frame and outlasts each
  // co_await below.
  const async::CancelReceiver& cancel = subscription.cancel();
  const shell::Answer json_reply = shell::Answer::raw_json("\"json\"");

  json::Value request_body = json::Value::object();
  request_body["confirmId"] = std::move(confirm_id);
  request_body["approve"] = approve;
  ChatPostResult posted = co_await chat_post(*state, chat_turn_path(conversation_id, "confirm"),
                                             json::to_json(request_body), std::nullopt, cancel);
  if (std::holds_alternative<PostNotInitialized>(posted)) {
    co_return gateway_error_outcome(gateway::GatewayError::not_initialized());
  }
  if (std::holds_alternative<PostCancelled>(posted)) co_return json_reply;
  if (auto* error = std::get_if<net::http::Error>(&posted)) {
    co_return gateway_error_outcome(gateway::command_error_from_request_error(*error));
  }
  // std::get throws if the variant holds anything else, so a new ChatPostResult alternative needs
  // its own branch above.
  net::http::Response response = std::move(std::get<net::http::Response>(posted));
  const int status = response.status();
  if (!is_success_status(status)) {
    // A missing text ends as "json", not as an error; an empty string still counts as text and is
    // reported with the status.
    std::optional<std::string> text = co_await refused_body_text(response, cancel);
    if (!text) co_return json_reply;
    co_return gateway_error_outcome(
        gateway::GatewayError::http(static_cast<std::uint16_t>(status), std::move(*text)));
  }
  if (!gateway::content_type_starts_with(response.header("content-type"), "text/event-stream")) {
    co_return json_reply;
  }

  ChatStreamCursor cursor;
  const TurnStreamEnd end =
      co_await chat_turn_stream_loop("chat_confirm", on_frame, response, cursor, false, cancel);
  // An interruption is told only through the frame channel: the command's own answer is "streamed"
  // however the loop ended.
  if (end == TurnStreamEnd::kInterrupted) chat_turn_fail_send(on_frame, "stream_interrupted");
  co_return shell::Answer::raw_json("\"streamed\"");
}

}  // namespace tessary::chat
