#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "gateway/gateway_state.hpp"
#include "net/http/error.hpp"
#include "net/http/response.hpp"

namespace tessary::chat {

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
