/*
 * Keeps one event feed alive across connections. Each pass of feed_loop_run checks the limits and
 * connects through feed_connect; on a 2xx answer it reads the body into a buffer, hands complete
 * events to the dialect, updates the counters and backs off. The resumption id and the counters
 * live outside the pass, so they carry over from one connection to the next. Cancelling ends the
 * loop with null, as does a limit or a refusal; only a missing target, token or client gives an
 * error. feed_subscribe_run wraps the loop and releases the subscription before returning the
 * outcome.
 */
#include "sse/feed_loop.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/wait_any.hpp"
#include "base/log.hpp"
#include "gateway/gateway_send.hpp"
#include "gateway/request_headers.hpp"
#include "gateway/stream_call_target.hpp"
#include "net/http/request.hpp"
#include "sse/backoff_sleep.hpp"
#include "sse/reconnect_backoff.hpp"
#include "sse/retry_after.hpp"
#include "sse/sse_buffer.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::sse {
namespace {

// Ends the loop with an error reply at once, while a net::http::Error is counted as a failure and
// retried.
struct NotInitialized {};
struct Cancelled {};
using Attempt = std::variant<net::http::Response, net::http::Error, NotInitialized, Cancelled>;

// One connection attempt: the target copied and both read locks released before the send, which
// races `cancel`.
boost::asio::awaitable<Attempt> feed_connect(const gateway::GatewayState& state,
                                             const std::string& path,
                                             const std::optional<std::string>& last_event_id,
                                             const async::CancelReceiver& cancel) {
  std::optional<gateway::CallTarget> target =
      co_await gateway::gateway_stream_call_target(state, gateway::GatewayHost::kApi);
  if (!target || !target->token) co_return NotInitialized{};

  net::http::Request request;
  request.method = "GET";
  request.url = target->base + path;
  request = gateway::bearer_auth_apply(std::move(request), *target->token);
  request = gateway::request_header_set(std::move(request), "accept", "text/event-stream");
  request = gateway::request_header_owned_set(std::move(request), "x-tessary-ui-age",
                                              gateway::ui_age_header_value());
  if (last_event_id) {
    request =
        gateway::request_header_owned_set(std::move(request), "last-event-id", *last_event_id);
  }
  if (state.injection().on_request) state.injection().on_request(request);
  // The target lookup may have suspended, so the signal is checked again before anything is sent.
  if (cancel.is_cancelled()) co_return Cancelled{};
  const std::shared_ptr<net::http::Client> client = std::move(target->client);
  if (!client) co_return NotInitialized{};
  auto sent = co_await async::unless(cancel.when_cancelled(), client->send(std::move(request)));
  // Two layers are unwrapped: an empty `sent` means the cancel won the race, and inside it is
  // either the response or the transport error.
  if (!sent) co_return Cancelled{};
  auto& answer = *sent;
  if (!answer) co_return std::move(answer.error());
  co_return std::move(*answer);
}

// How reading one answered connection ended.
enum class ReadEnd { kBodyOver, kFeedOver };

// What one answered connection showed, read after its body is over to settle the counters.
// event_seen is set even for an event the dialect then skips.
struct Connection {
  bool event_seen = false;
  bool bytes_seen = false;
  bool ended_oversize = false;
};

}  // namespace

boost::asio::awaitable<shell::Outcome> feed_loop_run(const gateway::GatewayState& state,
                                                     std::string path, FeedDialect& dialect,
                                                     const async::CancelReceiver& cancel,
                                                     async::Clock& clock) {
  const std::string_view label = dialect.label();
  std::optional<std::string> last_event_id;
  // `failed` counts towards kFeedReconnectBudget and oversize_run towards the oversize limit;
  // backoff_attempt belongs to the delay and is reset here only after a long enough connection.
  std::uint32_t failed = 0;
  std::uint32_t oversize_run = 0;
  std::uint32_t backoff_attempt = 0;
  const auto backoff = [&](std::optional<std::chrono::milliseconds> hint) {
    return backoff_sleep_or_cancel(clock, hint, backoff_attempt, cancel);
  };

  while (true) {
    if (cancel.is_cancelled()) co_return shell::Answer::null();
    // Tested before the budget, so a feed that has reached both limits reports the oversized
    // frames.
    if (dialect.has_oversize_limit() && oversize_run > kFeedMaxOversizeRun) {
      dialect.stopped(FeedStop::kFrameTooLarge, last_event_id);
      co_return shell::Answer::null();
    }
    // Checked at the top of a pass, so the twelfth failure in a row still sits through its
    // back-off before the closing frames go out.
    if (failed >= kFeedReconnectBudget) {
      dialect.stopped(FeedStop::kBudgetExhausted, last_event_id);
      co_return shell::Answer::null();
    }

    Attempt attempt = co_await feed_connect(state, path, last_event_id, cancel);
    if (std::holds_alternative<NotInitialized>(attempt)) {
      co_return std::unexpected(
          gateway::gateway_error_serialize(gateway::GatewayError::not_initialized()));
    }
    if (std::holds_alternative<Cancelled>(attempt)) co_return shell::Answer::null();
    if (auto* error = std::get_if<net::http::Error>(&attempt)) {
      log::warn(kFeedLogTarget, "{}: connect failed: {}", label, error->display());
      ++failed;
      if (!co_await backoff(std::nullopt)) co_return shell::Answer::null();
      continue;
    }

    // Held in an optional so that the connection is let go before any wait to reconnect.
    std::optional<net::http::Response> answered(std::move(std::get<net::http::Response>(attempt)));
    // Replaces the moved-from response, leaving `answered` as the one holder to reset.
    attempt = Cancelled{};
    net::http::Response& response = *answered;
    const int status = response.status();
    if (status == 429 || status >= 500) {
      log::warn(kFeedLogTarget, "{}: http {} (retryable)", label, status);
      ++failed;
      if (dialect.retrying(status) == FeedStep::kOver) co_return shell::Answer::null();
      // The hint is read before the reset, because `response` refers into `answered`.
      const auto hint = retry_hint(response.headers());
      answered.reset();
      if (!co_await backoff(hint)) co_return shell::Answer::null();
      continue;
    }
    // What remains outside 2xx is final: a 404 or a 304 ends the feed without a retry.
    if (status < 200 || status > 299) {
      log::warn(kFeedLogTarget, "{}: http {}", label, status);
      dialect.refused(status);
      co_return shell::Answer::null();
    }

    if (dialect.connected() == FeedStep::kOver) co_return shell::Answer::null();
    const async::Clock::SteadyTime connected_at = clock.steady_now();
    Connection connection;
    // A fresh buffer for each connection, so half an event from a broken body is not joined to the
    // start of the next one.
    SseBuffer buffer = sse_buffer_new();
    bool body_over = false;
    while (!body_over) {
      auto piece = co_await async::unless(cancel.when_cancelled(), response.next_piece());
      if (!piece) co_return shell::Answer::null();
      auto& read = *piece;
      // A read error and the normal end of the body are treated alike: both lead to the reconnect
      // below.
      if (!read || !*read) break;
      connection.bytes_seen = true;
      sse_buffer_extend(buffer, **read);
      // One piece may complete several events or none, so the buffer is drained before the next
      // read. An error from sse_event_next means oversized, an empty value means more bytes are
      // needed.
      while (true) {
        SseNext next = sse_event_next(buffer);
        if (!next) {
          log::warn(kFeedLogTarget, "{}: {} — reconnecting", label, next.error().to_string());
          connection.ended_oversize = true;
          if (dialect.oversized() == FeedStep::kOver) co_return shell::Answer::null();
          // The break leaves only the inner loop; this flag ends the outer one.
          body_over = true;
          break;
        }
        if (!*next) break;
        connection.event_seen = true;
        // Stored before the dialect sees the event, so the resumption point also moves past
        // skipped events. An event without an id keeps the earlier one.
        if (dialect.resumes() && (*next)->id) last_event_id = (*next)->id;
        if (dialect.event(**next) == FeedStep::kOver) co_return shell::Answer::null();
      }
    }
    // An oversized event leaves the rest of its body unread: close the connection now rather
    // than let the service push into it through the back-off.
    answered.reset();
    if (dialect.disconnected() == FeedStep::kOver) co_return shell::Answer::null();

    // With bytes_reset_budget, any bytes clear `failed`, even on an oversized ending. Otherwise an
    // oversized ending counts against both limits although events came before it: after 5
    // failures, one event and then an overflow make 6, while one event and a plain end make 0. A
    // connection with no event leaves oversize_run as it was.
    if (dialect.bytes_reset_budget()) {
      failed = connection.bytes_seen ? 0 : failed + 1;
    } else if (connection.ended_oversize) {
      ++failed;
      ++oversize_run;
    } else if (connection.event_seen) {
      failed = 0;
      oversize_run = 0;
    } else {
      ++failed;
    }
    if (clock.steady_now() - connected_at >= kFeedBackoffReset) backoff_attempt = 0;
    if (!co_await backoff(std::nullopt)) co_return shell::Answer::null();
  }
}

}  // namespace tessary::sse

namespace tessary::sse {

boost::asio::awaitable<shell::Outcome> feed_subscribe_run(
    std::shared_ptr<gateway::GatewayState> state, SubscriptionGuard subscription, std::string path,
    FeedDialect& dialect, async::Clock& clock) {
  // `state` and `subscription` are held by value, so the references given to the loop stay valid
  // across its suspensions. `dialect` and `clock` must be kept alive by the caller.
  shell::Outcome outcome =
      co_await feed_loop_run(*state, std::move(path), dialect, subscription.cancel(), clock);
  subscription.release();
  co_return outcome;
}

}  // namespace tessary::sse
