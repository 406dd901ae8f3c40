/*
 * Keeps a relay socket open for one organisation until its task is stopped. A round fetches a
 * ticket through the gateway API, turns the reply into a websocket address, connects, and hands
 * the socket to relay_session; when that returns, the connected flag and the record status are
 * reset and the next round is timed. Failures raise a counter that lengthens the wait, and a long
 * enough session sets it back to zero. The timed waits and the connect are cut short by the stop,
 * and a nudge ends the long wait after a refused ticket. The free functions at the end hold the
 * parsing, address and delay rules and wrap the loop as a relay body.
 */
#include "local_mcp/relay/connection.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/clock.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/deadline.hpp"
#include "base/async/wait_any.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/what.hpp"
#include "base/log.hpp"
#include "base/text/percent.hpp"
#include "local_mcp/relay/frames.hpp"
#include "local_mcp/relay/session.hpp"
#include "local_mcp/relay_records.hpp"
#include "net/url/url.hpp"

// Ties the JSON key relayUrl to the field relay_url. It has to stand before relay_ticket_read,
// whose use of the record reader needs this specialisation.
template <>
struct tessary::json::RecordTraits<tessary::local_mcp::relay::TicketReply> {
  using T = tessary::local_mcp::relay::TicketReply;
  static constexpr std::string_view kName = "TicketReply";
  static constexpr auto kFields =
      std::make_tuple(field("ticket", &T::ticket), field("relayUrl", &T::relay_url));
};

namespace tessary::local_mcp::relay {
namespace {

namespace ws = net::websocket;
using namespace boost::asio::experimental::awaitable_operators;

// Waits `delay` unless the stop fires first; true when stopped.
boost::asio::awaitable<bool> stopped_during(async::Clock& clock, const async::CancelReceiver& stop,
                                            async::Clock::Duration delay) {
  // Answers before a timer is armed when the stop has already fired.
  if (stop.is_cancelled()) co_return true;
  async::Deadline waited(clock);
  waited.arm(clock.steady_now() + delay);
  co_await async::wait_any(stop.when_cancelled(), waited.when_reached());
  // Asks the stop again and ignores which wait ended first, so a stop that arrives together with
  // the deadline still counts.
  co_return stop.is_cancelled();
}

class Loop {
 public:
  // `services_` is declared first and so is filled before `state_` and `clock_` read through it;
  // the parameter is null after the move. The shared pointer keeps the services alive, but not the
  // state they point to, which must outlive the loop.
  Loop(std::shared_ptr<const RelayServices> services, RelayTaskContext context)
      : services_(std::move(services)),
        state_(*services_->state),
        clock_(services_->clock ? *services_->clock : state_.clock()),
        context_(std::move(context)) {}

  boost::asio::awaitable<void> run() {
    for (;;) {
      if (context_.stop.is_cancelled()) co_return;
      // Asked for anew in every round, so an id that turns up later is picked up. Waiting for it
      // is not a failure and leaves `attempt_` alone.
      std::optional<std::string> device_id;
      if (state_.environment().device_id) device_id = state_.environment().device_id();
      if (!device_id) {
        if (co_await stopped_during(clock_, context_.stop, kNoDeviceWait)) co_return;
        continue;
      }
      auto next = co_await attempt(std::move(*device_id));
      if (next == Next::kEnd) co_return;
      if (next == Next::kBackOff) {
        // The delay uses the count before the bump: a first failure waits 500 to 1000 ms, a second
        // in a row 1000 to 2000 ms.
        if (co_await stopped_during(clock_, context_.stop, delay())) co_return;
        attempt_bump();
      }
    }
  }

 private:
  // kAgain means that any wait due has already happened inside attempt(), kBackOff leaves the wait
  // and the bump to run(), and kEnd finishes the task.
  enum class Next { kAgain, kBackOff, kEnd };

  std::chrono::milliseconds delay() const {
    return relay_backoff_delay(attempt_, services_->jitter ? services_->jitter() : relay_jitter());
  }
  void attempt_bump() {
    // Stops at the maximum, since wrapping to 0 would bring the delay back down to its shortest.
    if (attempt_ != UINT32_MAX) ++attempt_;
  }

  // One round, from the ticket request to the closed socket. The kinds of failure differ in their
  // wait: a gateway that is not ready and a 404 wait in here without raising the count, the others
  // before an open socket go back as kBackOff.
  boost::asio::awaitable<Next> attempt(std::string device_id) {
    json::Value body{{"deviceId", device_id}, {"orgId", context_.org_id}};
    // Begins as an error, so an environment without an api callback takes the failure branch
    // instead of reading a reply that does not exist.
    std::expected<json::Value, gateway::GatewayApiError> reply =
        std::unexpected(gateway::GatewayApiError{});
    // Not raced with the stop: a stop during the request is seen afterwards (or the watchdog
    // aborts the task).
    if (state_.environment().api) {
      reply = co_await state_.environment().api("POST", std::string(kTicketPath), std::move(body));
    }
    if (!reply) {
      const gateway::GatewayApiError& error = reply.error();
      if (error.kind == gateway::GatewayApiError::Kind::kNotInitialized) {
        // co_await binds tighter than the conditional, so the awaited bool picks the result.
        co_return co_await stopped_during(clock_, context_.stop, kNoDeviceWait) ? Next::kEnd
                                                                                : Next::kAgain;
      }
      // A 404 is treated as a lasting refusal for this organisation, so it gets the long wait in
      // place of a backoff that tops out at 30 s.
      if (error.kind == gateway::GatewayApiError::Kind::kApi && error.status == 404) {
        log::warn(kRelayLogTarget,
                  "device-relay ticket refused for this org ({}); retrying in {} min or on a "
                  "sign-in or connection change.",
                  gateway::gateway_api_error_display(error), 15);
        co_return co_await refused_wait() ? Next::kEnd : Next::kAgain;
      }
      log::warn(kRelayLogTarget, "device-relay ticket failed: {}",
                gateway::gateway_api_error_display(error));
      co_return Next::kBackOff;
    }
    auto ticket = relay_ticket_read(*reply);
    if (!ticket) {
      log::warn(kRelayLogTarget, "device-relay ticket reply unreadable: {}",
                ticket.error().to_string());
      co_return Next::kBackOff;
    }
    auto address =
        relay_connect_address(ticket->relay_url, context_.org_id, device_id, ticket->ticket);
    if (!address) {
      log::warn(kRelayLogTarget, "relay url unusable: {}", address.error());
      co_return Next::kBackOff;
    }

    ws::ConnectOptions options;
    // The limit runs twice: here inside the client, and in the race below on `clock_`, which a
    // test can drive by hand.
    options.timeout = kConnectLimit;
    options.message_limit = kMessageLimit;
    options.wipe_reads = true;  // a relayed request may carry the e-signature PIN
    // The index tells who finished first: 0 the stop, 1 the time limit, 2 the connect; the other
    // two are cancelled. A failed connect returns an error value and does not throw, so it also
    // wins as index 2.
    auto raced =
        co_await (context_.stop.wait() ||
                  async::sleep_for(
                      clock_, std::chrono::duration_cast<async::Clock::Duration>(kConnectLimit)) ||
                  services_->connect(*address, options));
    // The stop is checked once more because it may fire just as the connect completes; a socket
    // opened at that moment is dropped along with `raced`.
    if (raced.index() == 0 || context_.stop.is_cancelled()) co_return Next::kEnd;
    if (raced.index() == 1) {
      log::warn(kRelayLogTarget, "relay connect timed out");
      co_return Next::kBackOff;
    }
    auto opened = std::get<2>(std::move(raced));
    if (!opened) {
      const ws::Error& error = opened.error();
      if (error.kind == ws::ErrorKind::kTimeout) {
        log::warn(kRelayLogTarget, "relay connect timed out");
      } else if (error.kind == ws::ErrorKind::kRefused) {
        // The body comes from the other side, so it is cut down to a short plain text before it
        // reaches the log.
        log::warn(kRelayLogTarget, "relay refused the upgrade: {}",
                  relay_upgrade_refusal_text(error.status, error.body));
      } else {
        log::warn(kRelayLogTarget, "relay connect failed: {}", error.message);
      }
      co_return Next::kBackOff;
    }

    std::unique_ptr<RelaySocket> socket = std::move(*opened);
    // Taken after the connect, so the time spent opening the socket does not count towards the
    // length of the session.
    const auto connected_at = clock_.steady_now();
    RelaySessionEnd end = co_await relay_session(services_, *socket, context_, device_id);
    // The socket goes before the flag and the status change, so neither says offline while it is
    // still open.
    socket.reset();
    {
      // The block releases the async mutex before the status update is awaited. This clean-up also
      // runs when the session ended through a stop.
      auto guard = co_await context_.connected->mutex.lock();
      context_.connected->value = false;
    }
    co_await relay_records_set_status(state_, context_.org_id, ServerStatus::kOffline);
    const auto lasted =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - connected_at);
    // The cast drops fractions, so a session just short of the limit counts as short. The count
    // changes before delay() below: from 0, a long session leads to a wait of 500 to 1000 ms, a
    // short one to 1000 to 2000 ms.
    if (lasted.count() >= kLongSessionSecs) {
      attempt_ = 0;
    } else {
      attempt_bump();
    }
    switch (end.kind) {
      case RelaySessionEnd::Kind::kStopped:
        // Leaves before the reconnect delay, which would serve no purpose after a stop.
        co_return Next::kEnd;
      case RelaySessionEnd::Kind::kEnded:
        log::info(kRelayLogTarget, "relay socket ended: {}", end.text);
        break;
      case RelaySessionEnd::Kind::kReconnecting:
        log::info(kRelayLogTarget, "relay socket reconnecting: {}", end.text);
        break;
    }
    co_return co_await stopped_during(clock_, context_.stop, delay()) ? Next::kEnd : Next::kAgain;
  }

  // 15 minutes, cut short by a nudge; true when stopped.
  boost::asio::awaitable<bool> refused_wait() {
    if (context_.stop.is_cancelled()) co_return true;
    async::Deadline given_up(clock_);
    // Armed once outside the loop, so that wake-ups without a change do not extend the wait.
    given_up.arm(clock_.steady_now() + kTicketRefusedWait);
    for (;;) {
      // Read before the check for a change: a nudge that lands between the check and the wait has
      // then moved the epoch on, and the wait returns at once instead of missing it.
      const std::uint64_t epoch = context_.nudge.wake_epoch();
      // Also takes a nudge that came in while the ticket was being requested, in which case the
      // retry follows without a wait.
      if (context_.nudge.take_change() || context_.nudge.closed()) break;
      const std::size_t woke =
          co_await async::wait_any(context_.stop.when_cancelled(), given_up.when_reached(),
                                   context_.nudge.when_woken_after(epoch));
      // Index 2 is a wake-up, which goes round to check for a real change; the stop (0) and the
      // deadline (1) end the wait.
      if (woke != 2) break;
    }
    co_return context_.stop.is_cancelled();
  }

  std::shared_ptr<const RelayServices> services_;
  LocalMcpState& state_;
  async::Clock& clock_;
  RelayTaskContext context_;
  // Rounds since the last long session that failed or ended early; it sets the backoff and nothing
  // else.
  std::uint32_t attempt_ = 0;
};

// Compares plain ASCII ranges, independent of locale, so the bytes of a non-ASCII letter are all
// dropped.
bool is_clean_kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

std::expected<TicketReply, json::ReadError> relay_ticket_read(const json::Value& reply) {
  // Rejects null, arrays and plain values before any field is read, with an error that names what
  // came instead.
  if (!reply.is_object()) {
    return std::unexpected(json::ReadError{
        json::invalid_type(json::describe(reply), "struct TicketReply"), std::nullopt});
  }
  return json::read_record_from_value<TicketReply>(reply);
}

bool relay_host_is_loopback(std::string_view host) {
  // An IPv6 host may come in brackets, which make_address would not accept: [::1] becomes ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (lower == "localhost") return true;
  boost::system::error_code ec;
  // Parses literals and does no name lookup, so a host name other than localhost ends up as false.
  const boost::asio::ip::address address = boost::asio::ip::make_address(lower, ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// Takes over the host, port and fragment of the relay URL and replaces its path and query. An
// https URL with port 8443 and path /x thus becomes wss on the same host and port with path
// /relay/connect.
std::expected<std::string, std::string> relay_connect_address(std::string_view relay_url,
                                                              std::string_view org_id,
                                                              std::string_view device_id,
                                                              std::string_view ticket) {
  auto url = net::Url::parse(relay_url);
  if (!url) return std::unexpected("bad relayUrl: " + url.error());
  std::string scheme;
  if (url->scheme == "https" || url->scheme == "wss") {
    scheme = "wss";
  } else if (url->scheme == "http" || url->scheme == "ws") {
    scheme = "ws";
  } else {
    return std::unexpected("bad relayUrl scheme " + url->scheme);
  }
  // Plain ws is accepted for a loopback host alone, since the ticket would otherwise cross the
  // network unencrypted. A ws URL without a host fails here too and is reported with "?".
  if (scheme == "ws" && !(url->host && relay_host_is_loopback(*url->host))) {
    return std::unexpected(fmt::format("relayUrl must be https/wss (got a plaintext relay at {})",
                                       url->host.value_or("?")));
  }
  if (!url->host) return std::unexpected(std::string("bad relayUrl: no host"));
  std::string address = scheme + "://" + *url->host;
  if (url->port) address += ":" + std::to_string(*url->port);
  // Encoding keeps an & or = inside a value from being read as a further parameter.
  address += "/relay/connect?org=" + text::form_urlencode(org_id) +
             "&device=" + text::form_urlencode(device_id) +
             "&ticket=" + text::form_urlencode(ticket);
  if (url->fragment) address += "#" + *url->fragment;
  return address;
}

std::string relay_text_clean(std::string_view text) {
  std::string kept;
  for (char c : text) {
    // Counts the characters kept, not those read, so dropped ones do not use up the 64.
    if (kept.size() == 64) break;
    if (is_clean_kept(c)) kept.push_back(c);
  }
  return kept;
}

// Looks for an `error` object with string members `code` and `message`; a body of another shape
// leaves just the status. Status 403 with code no_device and message "Not paired!" gives "http 403
// no_device: Not paired".
std::string relay_upgrade_refusal_text(int status, std::string_view body) {
  std::optional<std::string> code;
  std::optional<std::string> message;
  if (!body.empty()) {
    auto value = json::parse(body);
    if (value && value->is_object()) {
      auto error = value->find("error");
      if (error != value->end() && error->is_object()) {
        auto cleaned = [&](const char* key) -> std::optional<std::string> {
          auto member = error->find(key);
          if (member == error->end() || !member->is_string()) return std::nullopt;
          std::string text = relay_text_clean(member->get<std::string>());
          // A text with nothing left after cleaning counts as absent, which avoids a dangling
          // colon in the result.
          if (text.empty()) return std::nullopt;
          return text;
        };
        code = cleaned("code");
        message = cleaned("message");
      }
    }
  }
  if (code && message) return fmt::format("http {} {}: {}", status, *code, *message);
  // A message without a code is left out, and the status stands alone.
  if (code) return fmt::format("http {} {}", status, *code);
  return fmt::format("http {}", status);
}

std::chrono::milliseconds relay_backoff_delay(std::uint32_t attempt, double jitter) {
  // Doubles from one second: attempts 0, 1 and 4 give 1000, 2000 and 16000 ms, while attempt 5
  // gives 32000 and is capped at 30000. Limiting the shift to 6 keeps a large count from
  // overflowing.
  const std::int64_t base = std::int64_t{1000} << std::min<std::uint32_t>(attempt, 6);
  const std::int64_t capped = std::min<std::int64_t>(base, 30'000);
  // Holds an injected jitter to the range as well, so the wait lies between half and all of the
  // capped value: attempt 3 with 0.5 gives 4000 ms.
  const double r = std::clamp(jitter, 0.5, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(capped) * r));
}

double relay_jitter() {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Dropping 12 of 64 bits leaves 52, which a double holds exactly. The fraction is therefore
  // below 1 and the result runs from 0.5 up to, but not including, 1.0.
  const std::uint64_t bits = generator() >> 12;
  const double fraction = static_cast<double>(bits) / static_cast<double>(std::uint64_t{1} << 52);
  return 0.5 + fraction / 2;
}

boost::asio::awaitable<void> relay_connection_loop(std::shared_ptr<const RelayServices> services,
                                                   RelayTaskContext context) {
  // The loop lives in this coroutine's frame, so its members stay valid while run() is suspended.
  Loop loop(std::move(services), std::move(context));
  co_await loop.run();
}

RelayServices relay_services_default(LocalMcpState& state, std::shared_ptr<uyap::UyapState> uyap,
                                     ws::ClientInjections injections) {
  RelayServices services;
  // A plain pointer: the caller has to keep the state alive as long as the services are in use.
  // `clock` and `jitter` are not set here, and the loop then falls back to the state's clock and
  // relay_jitter.
  services.state = &state;
  services.uyap = std::move(uyap);
  services.esign = uyap::local_signer_transport();
  // The coroutine reads `injections` from the stored lambda, so the services must live until it
  // finishes; the loop's shared pointer sees to that.
  services.connect = [injections = std::move(injections)](std::string url,
                                                          ws::ConnectOptions options)
      -> boost::asio::awaitable<std::expected<std::unique_ptr<RelaySocket>, ws::Error>> {
    // Named before use: GCC 12 mishandles a co_await inside a constructor's arguments.
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    ws::Client client(executor, injections);
    auto connection = co_await client.connect(url, std::move(options));
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // The client is handed over with its connection, as the local one would be gone once this
    // coroutine returns.
    std::unique_ptr<RelaySocket> socket =
        relay_socket_of(std::move(client), std::move(*connection));
    co_return socket;
  };
  return services;
}

RelayBody relay_body_of(std::shared_ptr<const RelayServices> services) {
  // Copies the shared pointer on every call, so the body can be used for many tasks. The lambda is
  // no coroutine itself: a running loop holds its own reference and does not depend on the body
  // object.
  return [services = std::move(services)](RelayTaskContext context) {
    return relay_connection_loop(services, std::move(context));
  };
}

}  // namespace tessary::local_mcp::relay
