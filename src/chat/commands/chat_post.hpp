#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_state.hpp"
#include "net/http/error.hpp"
#include "net/http/response.hpp"
#include "shell/command_result.hpp"

namespace tessary::chat {

inline constexpr std::string_view kChatTurnPath = "/v2/assistant/turns";

// "/v2/assistant/turns/{conversationId}/{action}", the id percent-encoded.
std::string chat_turn_path(std::string_view conversation_id, std::string_view action);

inline bool is_success_status(int status) { return status >= 200 && status <= 299; }

// The command's error answer for `error`.
shell::Outcome gateway_error_outcome(const gateway::GatewayError& error);

// The body of a refused answer as text; empty when it cannot be read. The read races `cancel`:
// none when the signal fires first.
boost::asio::awaitable<std::optional<std::string>> refused_body_text(net::http::Response& response,
                                                                     async::CancelReceiver cancel);

// How a chat POST ended before its body is read.
struct PostNotInitialized {};  // no endpoints configured, or no access token
struct PostCancelled {};
using ChatPostResult =
    std::variant<net::http::Response, net::http::Error, PostNotInitialized, PostCancelled>;

// POSTs `json_body` to the api endpoint's base followed by `path` on its request client, with the
// bearer and, when given, the "Idempotency-Key" header. Both read locks of `state` (endpoints,
// then token) are held until the answer's head arrives or the request fails; the send races
// `cancel`, which releases them too. The lock waits themselves do not race it.
boost::asio::awaitable<ChatPostResult> chat_post(const gateway::GatewayState& state,
                                                 std::string path, std::string json_body,
                                                 std::optional<std::string> idempotency_key,
                                                 async::CancelReceiver cancel);

}  // namespace tessary::chat
