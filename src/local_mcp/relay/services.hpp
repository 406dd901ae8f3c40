#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/notify.hpp"
#include "net/websocket/client.hpp"
#include "uyap/esign.hpp"

namespace tessary::async {
class Clock;
}

namespace tessary::local_mcp {
class LocalMcpState;
}

namespace tessary::local_mcp::relay {

// One open relay WebSocket as the session uses it.
class RelaySocket {
 public:
  virtual ~RelaySocket() = default;
  // The next message; one read at a time, never raced.
  virtual boost::asio::awaitable<std::expected<net::websocket::Message, net::websocket::Error>>
  read() = 0;
  virtual boost::asio::awaitable<std::expected<void, net::websocket::Error>> write_text(
      std::string_view text) = 0;
  // Sends a close frame without a status code and gives the peer a moment to answer.
  virtual boost::asio::awaitable<void> close() = 0;
  // Sees each control frame as it is read (pings are answered by the socket itself).
  virtual void set_control_callback(net::websocket::ControlCallback callback) = 0;
};

// The relay socket over the program's WebSocket client.
std::unique_ptr<RelaySocket> relay_socket_of(net::websocket::Client client,
                                             net::websocket::Connection connection);

// The session's queue of finished frames. Forward tasks share it; once the session has ended
// it is closed and what is queued afterwards is dropped.
class RelayOutbound {
 public:
  // Queues the texts together, so that a task stopped around the call has queued all or none.
  void push(std::vector<std::string> texts);
  // The same for one relayed request's answer or cancel: only the first of them to come is
  // queued (`settled`, guarded by the queue's lock, records it). False when one came before.
  bool push_once(bool& settled, std::vector<std::string> texts);
  std::optional<std::string> pop();
  void close();
  // Notified on every push.
  async::Notify& notify() { return notify_; }

 private:
  std::mutex mutex_;
  std::deque<std::string> texts_;
  bool closed_ = false;
  async::Notify notify_;
};

using RelayConnect = std::function<
    boost::asio::awaitable<std::expected<std::unique_ptr<RelaySocket>, net::websocket::Error>>(
        std::string url, net::websocket::ConnectOptions options)>;

// What the relay reaches besides the local MCP state; injected so tests can stand in for the
// service, the socket, the clock and the randomness.
struct RelayServices {
  LocalMcpState* state = nullptr;         // outlives the relay
  std::shared_ptr<uyap::UyapState> uyap;  // the application's; a relay without it answers none
  uyap::EsignTransport esign;
  RelayConnect connect;
  std::function<double()> jitter;  // a factor in [0.5, 1.0)
  async::Clock* clock = nullptr;
};

}  // namespace tessary::local_mcp::relay
