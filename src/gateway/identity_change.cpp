/*
 * Replaces the gateway's bearer token and runs the registered hooks when the identity behind it
 * changed. The swap happens under the token's write lock. The comparison and the hooks come after
 * its release, with the reset before the restart.
 */
#include "gateway/identity_change.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "gateway/gateway_state.hpp"
#include "gateway/token_identity.hpp"

namespace tessary::gateway {

void gateway_auth_changed(const shell::App& app, const std::optional<std::string>& previous,
                          const std::optional<std::string>& next) {
  if (!token_identity_changed(previous, next)) return;
  const auto state = app.state<GatewayState>();
  if (!state) return;
  if (auto reset = state->identity_hooks().reset_computer_use()) reset(app);
  auto restart = state->identity_hooks().restart_local_mcp();
  if (!restart) return;
  // A task of its own: the caller goes on while the restart begins.
  if (state->executor()) {
    boost::asio::post(state->executor(),
                      [restart = std::move(restart), app]() mutable { restart(app); });
  } else {
    restart(app);
  }
}

boost::asio::awaitable<void> gateway_set_auth(shell::App app, GatewayState& state,
                                              std::optional<std::string> token) {
  auto slot = co_await gateway_token_write(state);
  // Both values are taken under one lock, so the pair belongs to this replacement even if another
  // caller swaps the token right after the unlock.
  std::optional<std::string> previous = std::exchange(*slot, std::move(token));
  std::optional<std::string> next = *slot;
  slot.unlock();
  gateway_auth_changed(app, previous, next);
}

}  // namespace tessary::gateway
