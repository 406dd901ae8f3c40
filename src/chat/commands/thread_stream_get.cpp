/*
 * Opens a thread's event stream and hands the response back for the caller to read. The outcome is
 * one of four: not initialized, cancelled, the send's own error, or the response. The status is
 * not checked here, so the caller has to look at it before reading events.
 */
#include "chat/commands/thread_stream_get.hpp"

#include <memory>
#include <utility>

#include "base/async/wait_any.hpp"
#include "gateway/gateway_send.hpp"
#include "gateway/request_headers.hpp"
#include "net/http/request.hpp"

namespace tessary::chat {

boost::asio::awaitable<ChatPostResult> thread_stream_get(const gateway::GatewayState& state,
                                                         std::string path,
                                                         std::optional<std::string> last_event_id,
                                                         async::CancelReceiver cancel) {
  std::optional<gateway::CallTarget> target =
      co_await gateway::gateway_call_target(state, gateway::GatewayHost::kApi);
  // A missing token ends the call just as a missing endpoint does, before a request is built.
  if (!target || !target->token) co_return PostNotInitialized{};

  net::http::Request request;
  request.method = "GET";
  request.url = gateway::gateway_url_join(target->base, path);
  request = gateway::bearer_auth_apply(std::move(request), *target->token);
  request = gateway::request_header_set(std::move(request), "accept", "text/event-stream");
  request = gateway::request_header_owned_set(std::move(request), "x-tessary-ui-age",
                                              gateway::ui_age_header_value());
  // Without an id the header is left out altogether, not sent empty.
  if (last_event_id) {
    request = gateway::request_header_owned_set(std::move(request), "last-event-id",
                                                std::move(*last_event_id));
  }
  if (state.injection().on_request) state.injection().on_request(request);

  // Already cancelled: the send is not even started.
  if (cancel.is_cancelled()) co_return PostCancelled{};
  // Held in the coroutine's frame so that the client lives until the send is over.
  const std::shared_ptr<net::http::Client> client = std::move(target->client);
  auto sent = co_await async::unless(cancel.when_cancelled(), client->send(std::move(request)));
  // Two layers: an empty outer result means that the cancel won the race, while the inner one
  // holds the send's response or error.
  if (!sent) co_return PostCancelled{};
  auto& answer = *sent;
  if (!answer) co_return std::move(answer.error());
  co_return std::move(*answer);
}

}  // namespace tessary::chat
