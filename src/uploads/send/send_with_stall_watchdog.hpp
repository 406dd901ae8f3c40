#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "gateway/gateway_error.hpp"
#include "net/http/client.hpp"
#include "net/http/request.hpp"
#include "uploads/send/send_progress.hpp"
#include "uploads/send/stall_policy.hpp"

namespace tessary::uploads::send {

// The answer, whatever its status: the caller judges it.
struct SentAnswer {
  std::uint16_t status = 0;
  std::string body;  // at most kAnswerBodyLimit bytes of it
};

// The most of an answer's body that can matter to an upload: an etag record, a created file's
// record, an error text. The rest is never read.
inline constexpr std::size_t kAnswerBodyLimit = 1 << 20;

// The first `limit` bytes of the rest of the body; the reading stops once they are in, so an
// answer without end costs no more. `cut` is set when the body went on past them.
struct AnswerPrefix {
  std::string bytes;
  bool cut = false;
};
boost::asio::awaitable<std::expected<AnswerPrefix, net::http::Error>> answer_prefix_read(
    net::http::Response& response, std::size_t limit);

// Sends `request` (method, URL and headers set, no body) with `body` as its body under the
// stall rule: network "the upload stalled" when the watch fires before the answer's head, then
// network "the answer stalled" when the whole answer body is not read within the answer-body
// window. Client failures become command errors. Nothing is retried. Run it inside one task:
// the request and the watch race on the caller's strand.
boost::asio::awaitable<std::expected<SentAnswer, gateway::GatewayError>> send_with_stall_watchdog(
    net::http::Client& client, net::http::Request request, std::vector<std::uint8_t> body,
    async::Clock& clock, StallPolicy policy = {});

// The same with the caller's progress record, which it may watch (made on `clock` just before).
boost::asio::awaitable<std::expected<SentAnswer, gateway::GatewayError>> send_with_stall_watchdog(
    net::http::Client& client, net::http::Request request, std::vector<std::uint8_t> body,
    std::shared_ptr<SendProgress> progress, StallPolicy policy);

}  // namespace tessary::uploads::send
