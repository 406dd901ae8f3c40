/*
 * Sends one request with a body and collects the start of its answer under time limits. The body
 * becomes a piece stream whose progress record also feeds the stall watch, and the send races that
 * watch until the answer's head arrives. From then on the watch is gone and a separate window
 * covers the reading of the answer body. Failures come back as gateway errors, while any HTTP
 * status counts as an answer.
 */
#include "uploads/send/send_with_stall_watchdog.hpp"

#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/clock_sleep.hpp"
#include "base/async/wait_any.hpp"
#include "gateway/command_error.hpp"

namespace tessary::uploads::send {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<std::expected<SentAnswer, gateway::GatewayError>> send_with_stall_watchdog(
    net::http::Client& client, net::http::Request request, std::vector<std::uint8_t> body,
    async::Clock& clock, StallPolicy policy) {
  auto progress = std::make_shared<SendProgress>(clock);
  co_return co_await send_with_stall_watchdog(client, std::move(request), std::move(body),
                                              std::move(progress), std::move(policy));
}

boost::asio::awaitable<std::expected<SentAnswer, gateway::GatewayError>> send_with_stall_watchdog(
    net::http::Client& client, net::http::Request request, std::vector<std::uint8_t> body,
    std::shared_ptr<SendProgress> progress, StallPolicy policy) {
  // Shared because the stream lends views into these bytes for as long as the client sends them.
  auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(body));
  const std::uint64_t total = held->size();
  // The stream's length goes out as the content-length header.
  request.body = piece_stream(held, progress, policy.piece_size);

  // The first to finish cancels the other. A client failure is a value inside the expected, so it
  // also wins the race and is dealt with below.
  auto head = co_await (client.send(std::move(request)) || stall_watch(progress, total, policy));
  if (head.index() == 1) {
    // The request lost the race: its transfer and connection are gone with it.
    co_return std::unexpected(gateway::GatewayError::network("the upload stalled"));
  }
  auto& sent = std::get<0>(head);
  if (!sent) co_return std::unexpected(gateway::command_error_from_request_error(sent.error()));
  net::http::Response response = std::move(*sent);
  const auto status = static_cast<std::uint16_t>(response.status());

  // One window spans the whole body and is not renewed by arriving pieces, so a slow trickle ends
  // here too.
  auto read =
      co_await async::unless(async::when_elapsed(progress->clock(), policy.answer_body_window),
                             answer_prefix_read(response, kAnswerBodyLimit));
  // The outer optional is empty when the window ran out; a client error sits in the inner
  // expected.
  if (!read) co_return std::unexpected(gateway::GatewayError::network("the answer stalled"));
  auto& answer = *read;
  if (!answer) {
    co_return std::unexpected(gateway::command_error_from_request_error(answer.error()));
  }
  co_return SentAnswer{status, std::move(answer->bytes)};
}

boost::asio::awaitable<std::expected<AnswerPrefix, net::http::Error>> answer_prefix_read(
    net::http::Response& response, std::size_t limit) {
  AnswerPrefix prefix;
  for (;;) {
    if (prefix.bytes.size() >= limit) {
      // Nothing more is read once the limit is met exactly, so the response itself must tell
      // whether the body ended there.
      prefix.cut = !response.body_complete();
      break;
    }
    auto piece = co_await response.next_piece();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) break;
    // Never zero, thanks to the check at the top of the loop. With a limit of 10 and 8 bytes held,
    // a piece of 5 adds 2 and sets the cut.
    const std::size_t room = limit - prefix.bytes.size();
    if ((*piece)->size() > room) {
      prefix.bytes.append(**piece, 0, room);
      prefix.cut = true;
      break;
    }
    prefix.bytes.append(**piece);
  }
  co_return prefix;
}

}  // namespace tessary::uploads::send
