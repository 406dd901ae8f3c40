#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/read_error.hpp"
#include "base/json/value.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/relay/services.hpp"

namespace tessary::local_mcp::relay {

inline constexpr std::string_view kTicketPath = "/v2/members/me/device-relay/ticket";
inline constexpr auto kNoDeviceWait = std::chrono::milliseconds(1'500);
inline constexpr auto kTicketRefusedWait = std::chrono::milliseconds(900'000);
inline constexpr auto kConnectLimit = std::chrono::seconds(15);
inline constexpr std::size_t kMessageLimit = 1'048'576;
inline constexpr std::int64_t kLongSessionSecs = 60;

struct TicketReply {
  std::string ticket;
  std::string relay_url;  // "relayUrl"
};

// The ticket reply: an object with the strings "ticket" and "relayUrl"; other members ignored.
std::expected<TicketReply, json::ReadError> relay_ticket_read(const json::Value& reply);

// The connect address made from relayUrl: wss for https and wss, ws for http and ws on a
// loopback host only; path "/relay/connect", the query org, device and ticket as form data, the
// fragment kept. The problem's text otherwise.
std::expected<std::string, std::string> relay_connect_address(std::string_view relay_url,
                                                              std::string_view org_id,
                                                              std::string_view device_id,
                                                              std::string_view ticket);
// "localhost" in any case, 127.x.y.z or ::1 (brackets allowed).
bool relay_host_is_loopback(std::string_view host);

// "http {status} {code}: {message}", "http {status} {code}" or "http {status}" from an error
// body {"error": {"code", "message"}}, both cleaned.
std::string relay_upgrade_refusal_text(int status, std::string_view body);
// ASCII letters, digits, space, '-', '.', '_' kept, everything else dropped, 64 kept at most.
std::string relay_text_clean(std::string_view text);

// 1 s × 2^min(attempt, 6), at most 30 s, times the jitter (held in [0.5, 1.0]), truncated.
std::chrono::milliseconds relay_backoff_delay(std::uint32_t attempt, double jitter);
// 0.5 + f / 2 for 52 random bits f / 2^52 of the thread's generator.
double relay_jitter();

// Tickets, connects and runs sessions for the task's organisation until its stop signal fires.
boost::asio::awaitable<void> relay_connection_loop(std::shared_ptr<const RelayServices> services,
                                                   RelayTaskContext context);

// The production relay: the program's WebSocket client, the managed UYAP state, the local
// signing agent, the system clock and jitter. `injections` are the client's test-only
// redirections (production passes none).
RelayServices relay_services_default(LocalMcpState& state, std::shared_ptr<uyap::UyapState> uyap,
                                     net::websocket::ClientInjections injections = {});
// The relay body that runs relay_connection_loop with these services.
RelayBody relay_body_of(std::shared_ptr<const RelayServices> services);

}  // namespace tessary::local_mcp::relay
