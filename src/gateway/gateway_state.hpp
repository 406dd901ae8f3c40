#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/async/rw_lock.hpp"
#include "gateway/gateway_host.hpp"
#include "net/http/client.hpp"
#include "net/http/request.hpp"

namespace tessary::shell {
class App;
}

namespace tessary::gateway {

// One configured back-end origin and its clients. The clients are shared: callers clone the
// handles under the read lock and use them after releasing it.
struct GatewayEndpoint {
  std::string base{};                                  // as configured, every trailing "/" removed
  std::shared_ptr<net::http::Client> client{};         // plain requests and uploads
  std::shared_ptr<net::http::Client> stream_client{};  // long-lived streams, HTTP/1.1 only
};

struct GatewayEndpoints {
  GatewayEndpoint auth{};
  GatewayEndpoint api{};

  const GatewayEndpoint& at(GatewayHost host) const {
    return host == GatewayHost::kAuth ? auth : api;
  }
};

// Sees every request the gateway hands to a client, just before it is sent.
using RequestObserver = std::function<void(const net::http::Request&)>;

// Test-only redirections for every client the state builds (the fake service's CA, host names
// mapped to 127.0.0.1) and an observer of the requests. Production passes none.
struct ClientInjection {
  net::http::ClientInjections clients{};
  RequestObserver on_request{};
};

// Reactions to a change of the signed-in identity, filled at start-up by the subsystems that own
// the state concerned; an empty slot is skipped.
class IdentityChangeHooks {
 public:
  using Hook = std::function<void(const shell::App&)>;

  // Resets the computer-use approvals, then ends the cursor-overlay session. Registered only
  // while the computer-use state is.
  void set_reset_computer_use(Hook hook);
  // Starts the restart of the local MCP connections and the device relay and returns at once.
  void set_restart_local_mcp(Hook hook);

  Hook reset_computer_use() const;
  Hook restart_local_mcp() const;

 private:
  mutable std::mutex mutex_;
  Hook reset_computer_use_;
  Hook restart_local_mcp_;
};

template <typename T>
using SharedRw = std::shared_ptr<async::AsyncRw<T>>;

// The road to the service's back end. Lock order: `in_flight_heads`, then `endpoints`, then
// `token`. Every call copies what it needs and releases the slot locks first. The chat turn and
// its confirmation also keep a read hold of `in_flight_heads` until the answer's head
// (gateway_call_target_held), and every token change takes its write lock before the token's
// (gateway_token_write): a change still waits for those heads, yet no other reader of the token
// queues behind it meanwhile. The endpoints are set once and never repointed.
class GatewayState {
 public:
  // `executor` runs the clients that gateway_init builds.
  GatewayState(boost::asio::any_io_executor executor,
               std::shared_ptr<net::http::Client> image_client, ClientInjection injection = {});
  GatewayState(const GatewayState&) = delete;
  GatewayState& operator=(const GatewayState&) = delete;

  // Empty until the first successful gateway_init; never cleared.
  const SharedRw<std::optional<GatewayEndpoints>> endpoints;
  // The bearer (access) token; empty when signed out.
  const SharedRw<std::optional<std::string>> token;
  const SharedRw<std::optional<std::string>> refresh_token;
  // The image proxy's client, built once at start-up.
  const std::shared_ptr<net::http::Client> image_client;
  // Read-held by calls that use the token until their answer's head; see the lock order above.
  const std::shared_ptr<async::AsyncRwLock> in_flight_heads;

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const ClientInjection& injection() const { return injection_; }
  IdentityChangeHooks& identity_hooks() { return identity_hooks_; }

 private:
  boost::asio::any_io_executor executor_;
  ClientInjection injection_;
  IdentityChangeHooks identity_hooks_;
};

// What a call copies out of the state before it sends anything.
struct CallTarget {
  std::string base{};
  std::shared_ptr<net::http::Client>
      client{};  // the request client (gateway_stream_call_target: the stream client)
  std::optional<std::string> token{};
};

// Takes the read lock of `endpoints`, then of `token`, copies the host's base, request client
// and the token, and releases both (token first). None while no origins are configured.
boost::asio::awaitable<std::optional<CallTarget>> gateway_call_target(const GatewayState& state,
                                                                      GatewayHost host);

// A call target whose hold of `in_flight_heads` lasts until release() or destruction, so that a
// token change or sign-out waits for the answer's head.
struct HeldCallTarget {
  async::AsyncRwLock::ReadGuard head_hold{};
  CallTarget target{};

  void release() noexcept { head_hold.unlock(); }
};

// The same copy as gateway_call_target, taken under a read hold of `in_flight_heads` that it
// hands out. None (and nothing held) while no origins are configured.
boost::asio::awaitable<std::optional<HeldCallTarget>> gateway_call_target_held(
    const GatewayState& state, GatewayHost host);

// Write access to the `token` slot: waits for every held call target's head, then for the
// token's write lock.
boost::asio::awaitable<async::AsyncRw<std::optional<std::string>>::WriteGuard> gateway_token_write(
    const GatewayState& state);

}  // namespace tessary::gateway
