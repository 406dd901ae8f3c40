/*
 * Builds the path of a chat turn, sends one JSON POST through the gateway and returns what
 * happened as a value the chat commands can branch on. chat_post returns once the send has ended,
 * so a response it yields still has its body to be read. The caller checks the status and, for a
 * refusal, hands the response to refused_body_text.
 */
#include "chat/commands/chat_post.hpp"

#include <utility>

#include <fmt/core.h>

#include "base/async/wait_any.hpp"
#include "base/text/percent.hpp"
#include "gateway/gateway_send.hpp"
#include "gateway/request_headers.hpp"
#include "net/http/request.hpp"

namespace tessary::chat {

std::string chat_turn_path(std::string_view conversation_id, std::string_view action) {
  return fmt::format("{}/{}/{}", kChatTurnPath, text::url_path_segment_encode(conversation_id),
                     action);
}

shell::Outcome gateway_error_outcome(const gateway::GatewayError& error) {
  return std::unexpected(gateway::gateway_error_serialize(error));
}

boost::asio::awaitable<std::optional<std::string>> refused_body_text(net::http::Response& response,
                                                                     async::CancelReceiver cancel) {
  if (cancel.is_cancelled()) co_return std::nullopt;
  auto read =
      co_await async::unless(cancel.when_cancelled(), gateway::response_text_lossy(response));
  if (!read) co_return std::nullopt;
  auto& text = *read;
  // A failed read becomes an empty string and nullopt is kept for a cancel, so a caller can still
  // report the status of a refusal whose body was lost.
  co_return text ? std::move(*text) : std::string();
}

boost::asio::awaitable<ChatPostResult> chat_post(const gateway::GatewayState& state,
                                                 std::string path, std::string json_body,
                                                 std::optional<std::string> idempotency_key,
                                                 async::CancelReceiver cancel) {
  auto held = co_await gateway::gateway_call_target_held(state, gateway::GatewayHost::kApi);
  if (!held || !held->target.token) co_return PostNotInitialized{};

  net::http::Request request;
  request.method = "POST";
  request.url = gateway::gateway_url_join(held->target.base, path);
  request = gateway::bearer_auth_apply(std::move(request), *held->target.token);
  request = gateway::request_header_set(std::move(request), "content-type", "application/json");
  if (idempotency_key) {
    request = gateway::request_header_owned_set(std::move(request), "Idempotency-Key",
                                                std::move(*idempotency_key));
  }
  request.body = std::move(json_body);
  if (state.injection().on_request) state.injection().on_request(request);

  // A cancel that arrived during the wait for the locks is caught here, before the request goes
  // out.
  if (cancel.is_cancelled()) co_return PostCancelled{};
  // This copy of the shared_ptr keeps the client alive once the hold is released.
  const std::shared_ptr<net::http::Client> client = held->target.client;
  auto sent = co_await async::unless(cancel.when_cancelled(), client->send(std::move(request)));
  // Released before the result is looked at, so every outcome of the send lets go, and reading the
  // body later does not keep a token change waiting.
  held->release();
  if (!sent) co_return PostCancelled{};
  auto& answer = *sent;
  if (!answer) co_return std::move(answer.error());
  co_return std::move(*answer);
}

}  // namespace tessary::chat
