/*
 * Holds the shared connection state and hands out copies of it, so that a request can run without
 * keeping the endpoint and token locks. Both unheld target functions go through call_target_copy
 * and differ only in the client they pick. gateway_call_target_held and gateway_token_write meet
 * on in_flight_heads, where a token change waits for the held calls. The identity hooks sit apart
 * behind their own mutex.
 */
#include "gateway/gateway_state.hpp"

#include <utility>

#include "gateway/stream_call_target.hpp"

namespace tessary::gateway {

void IdentityChangeHooks::set_reset_computer_use(Hook hook) {
  std::lock_guard lock(mutex_);
  reset_computer_use_ = std::move(hook);
}

void IdentityChangeHooks::set_restart_local_mcp(Hook hook) {
  std::lock_guard lock(mutex_);
  restart_local_mcp_ = std::move(hook);
}

IdentityChangeHooks::Hook IdentityChangeHooks::reset_computer_use() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller runs the hook with the mutex already released.
  return reset_computer_use_;
}

IdentityChangeHooks::Hook IdentityChangeHooks::restart_local_mcp() const {
  std::lock_guard lock(mutex_);
  return restart_local_mcp_;
}

GatewayState::GatewayState(boost::asio::any_io_executor executor,
                           std::shared_ptr<net::http::Client> image_client,
                           ClientInjection injection)
    : endpoints(std::make_shared<async::AsyncRw<std::optional<GatewayEndpoints>>>()),
      token(std::make_shared<async::AsyncRw<std::optional<std::string>>>()),
      refresh_token(std::make_shared<async::AsyncRw<std::optional<std::string>>>()),
      image_client(std::move(image_client)),
      in_flight_heads(std::make_shared<async::AsyncRwLock>()),
      executor_(std::move(executor)),
      injection_(std::move(injection)) {}

namespace {

// Copies the host's base, the client `which` names and the token under both read locks, then
// releases them (token first).
boost::asio::awaitable<std::optional<CallTarget>> call_target_copy(
    const GatewayState& state, GatewayHost host,
    std::shared_ptr<net::http::Client> GatewayEndpoint::*which) {
  auto endpoints = co_await state.endpoints->read();
  if (!*endpoints) co_return std::nullopt;
  // This reference points into the locked slot and is good only while the endpoints guard is held.
  const GatewayEndpoint& endpoint = (*endpoints)->at(host);
  auto token = co_await state.token->read();
  std::optional<CallTarget> target(CallTarget{endpoint.base, endpoint.*which, *token});
  token.unlock();
  endpoints.unlock();
  co_return target;
}

}  // namespace

boost::asio::awaitable<std::optional<CallTarget>> gateway_call_target(const GatewayState& state,
                                                                      GatewayHost host) {
  co_return co_await call_target_copy(state, host, &GatewayEndpoint::client);
}

boost::asio::awaitable<std::optional<CallTarget>> gateway_stream_call_target(
    const GatewayState& state, GatewayHost host) {
  co_return co_await call_target_copy(state, host, &GatewayEndpoint::stream_client);
}

boost::asio::awaitable<std::optional<HeldCallTarget>> gateway_call_target_held(
    const GatewayState& state, GatewayHost host) {
  // Taken before the other locks: a reader holding the token while waiting here would deadlock
  // with gateway_token_write, which holds this lock while waiting for the token.
  auto hold = co_await state.in_flight_heads->read();
  auto target = co_await gateway_call_target(state, host);
  if (!target) co_return std::nullopt;
  std::optional<HeldCallTarget> held(HeldCallTarget{std::move(hold), std::move(*target)});
  co_return held;
}

boost::asio::awaitable<async::AsyncRw<std::optional<std::string>>::WriteGuard> gateway_token_write(
    const GatewayState& state) {
  // Once no held target is left, the token's write lock is asked for at once; a target held
  // after this hold is released copies the token only once the change is done.
  auto heads = co_await state.in_flight_heads->write();
  // The heads lock is let go when this coroutine ends, so the returned guard covers the token
  // alone. A caller still keeping a HeldCallTarget must release it first, or it waits for itself.
  co_return co_await state.token->write();
}

}  // namespace tessary::gateway
