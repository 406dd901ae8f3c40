/*
 * Decides which organisation the device relay serves and runs at most one relay task in the
 * state's slot. A start task loads the store, compares the signed-in identity with the stored
 * records, and then sets or stops the relay. Setting a relay for another organisation stops the
 * old task first and puts the new one, with its stop and nudge senders, into the slot. The slot is
 * guarded by `relay_mutex`, and start tasks queue on `start_mutex`. The rest builds the
 * application's environment and passes events to the attached application.
 */
#include "local_mcp/local_mcp_state.hpp"

#include <chrono>
#include <utility>

#include "base/async/clock.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/runtime.hpp"
#include "base/async/wait_any.hpp"
#include "base/panic.hpp"
#include "config/context.hpp"
#include "crash_reporting/crash_identity.hpp"
#include "gateway/gateway_state.hpp"
#include "local_mcp/store.hpp"
#include "shell/app_paths.hpp"
#include "token_store/session_key.hpp"

namespace tessary::local_mcp {
namespace {

constexpr auto kRelayStopGrace = std::chrono::seconds(2);

// Anything that starts or stops a relay needs a runtime, so a state built without one panics here
// on first use.
async::Runtime& runtime_of(const LocalMcpState& state) {
  async::Runtime* runtime = state.environment().runtime;
  if (!runtime) panic("the local MCP state has no runtime");
  return *runtime;
}

boost::asio::awaitable<void> relay_wait_for_stop(RelayTaskContext context) {
  co_await context.stop.wait();
}

// Gives the old relay task 2 s to end after its stop, then aborts it.
boost::asio::awaitable<void> relay_stop_watchdog(async::TaskHandle task, async::Clock& clock) {
  // Whichever comes first ends the wait, the task's own end or the grace period; abort is called
  // in both cases.
  co_await async::wait_any(task.when_finished(), async::when_elapsed(clock, kRelayStopGrace));
  task.abort();
}

// Empties the slot under the lock and hands the relay to the caller, who can then stop it without
// holding the mutex. Moving from an optional leaves it engaged, so without the reset the slot
// would still seem to hold a relay.
std::optional<RelayHandle> relay_take(LocalMcpState& state) {
  std::lock_guard lock(state.relay_mutex);
  std::optional<RelayHandle> handle = std::move(state.relay);
  state.relay.reset();
  return handle;
}

}  // namespace

LocalMcpState::LocalMcpState(LocalMcpEnvironment environment)
    : environment_(std::move(environment)) {}

async::Clock& LocalMcpState::clock() const {
  return environment_.clock ? *environment_.clock : async::system_clock();
}

void LocalMcpState::computer_link_set(std::shared_ptr<ComputerUseLink> link) {
  std::lock_guard lock(hooks_mutex_);
  computer_link_ = std::move(link);
}

std::shared_ptr<ComputerUseLink> LocalMcpState::computer_link() const {
  std::lock_guard lock(hooks_mutex_);
  return computer_link_;
}

void LocalMcpState::relay_body_set(RelayBody body) {
  std::lock_guard lock(hooks_mutex_);
  relay_body_ = std::move(body);
}

// Returns a copy, so the body runs outside the lock. Calling an empty std::function would throw,
// hence the default that only waits for its stop.
RelayBody LocalMcpState::relay_body() const {
  std::lock_guard lock(hooks_mutex_);
  return relay_body_ ? relay_body_ : RelayBody(relay_wait_for_stop);
}

void LocalMcpEvents::attach(shell::App app) {
  std::lock_guard lock(mutex_);
  app_ = std::move(app);
}

// `app` is declared before the lock and so destroyed after it: the last use of the application
// handle ends with the mutex already released.
void LocalMcpEvents::detach() {
  std::optional<shell::App> app;
  std::lock_guard lock(mutex_);
  app.swap(app_);
}

// Copies the handle under the lock and sends outside it, so a slow send does not hold up attach or
// detach. An event already past the copy can still go out after a detach. False when no
// application is attached.
bool LocalMcpEvents::emit(std::string_view name, std::string payload) const {
  std::optional<shell::App> app;
  {
    std::lock_guard lock(mutex_);
    app = app_;
  }
  return app && app->emit(name, std::move(payload));
}

LocalMcpEnvironment local_mcp_app_environment(std::string_view identifier,
                                              std::shared_ptr<LocalMcpEvents> events,
                                              std::shared_ptr<gateway::GatewayState> gateway,
                                              async::Runtime& runtime) {
  LocalMcpEnvironment environment;
  environment.keys = &token_store::process_session_keys();
  environment.data_dir = [identifier = std::string(
                              identifier)]() -> std::expected<std::filesystem::path, std::string> {
    auto paths = shell::app_paths(identifier, shell::process_env);
    if (!paths) return std::unexpected(paths.error());
    return paths->app_data_dir;
  };
  environment.emit = [events = std::move(events)](std::string_view name, std::string payload) {
    return events->emit(name, std::move(payload));
  };
  // Captures its own share of `gateway`, which must happen before the parameter is moved into the
  // environment below.
  environment.api = [gateway](std::string method, std::string path, std::optional<json::Value> body)
      -> boost::asio::awaitable<std::expected<json::Value, gateway::GatewayApiError>> {
    co_return co_await gateway::gateway_error_body_read(*gateway, std::move(method),
                                                        std::move(path), std::move(body));
  };
  environment.version = std::string(config::kVersion);
  environment.device_id = [] { return crash_reporting::elected_device_id(); };
  environment.gateway = std::move(gateway);
  // Kept as a plain pointer: the runtime must outlive every state built from this environment.
  // `clock` stays null, which selects the system clock.
  environment.runtime = &runtime;
  return environment;
}

std::shared_ptr<LocalMcpState> local_mcp_state_lookup(const shell::App& app) {
  return app.state<LocalMcpState>();
}

boost::asio::awaitable<std::optional<gateway::TokenIdentity>> gateway_current_identity(
    const gateway::GatewayState& gateway) {
  std::optional<std::string> token;
  {
    auto slot = co_await gateway.token->read();
    token = *slot;
  }
  if (!token) co_return std::nullopt;
  co_return gateway::token_identity_claims(*token);
}

boost::asio::awaitable<void> local_mcp_start(std::shared_ptr<LocalMcpState> state) {
  if (!state) co_return;
  // Held until the coroutine ends, so a second start waits and then decides from the newest
  // identity and records.
  auto serial = co_await state->start_mutex.lock();
  co_await local_mcp_store_load(*state);

  std::optional<gateway::TokenIdentity> identity;
  if (state->environment().gateway) {
    identity = co_await gateway_current_identity(*state->environment().gateway);
  }

  std::optional<std::string> org_id;
  {
    // The read lock ends with this block, before the relay is touched. One match is enough, since
    // a relay serves an organisation and not a single record: with identity O, a built-in record
    // connected as dc_1 for O starts it, while one connected for another organisation is passed
    // over.
    auto servers = co_await state->servers.read();
    if (identity) {
      for (const ServerRecord& record : *servers) {
        if (record.transport == ServerTransport::kBuiltIn && record.connection_id &&
            record.org_id == identity->org_id) {
          org_id = identity->org_id;
          break;
        }
      }
    }
  }

  if (org_id) {
    relay_handle_set(*state, std::move(*org_id));
  } else {
    relay_stop(*state);
  }
}

boost::asio::awaitable<void> local_mcp_start(shell::App app) {
  co_await local_mcp_start(local_mcp_state_lookup(app));
}

void local_mcp_restart(std::shared_ptr<LocalMcpState> state) {
  if (!state) return;
  // Fetched before the capture below moves `state` away. The spawned task then holds its own
  // share, so the state lives until the start has finished.
  async::Runtime& runtime = runtime_of(*state);
  runtime.spawn([state = std::move(state)]() -> boost::asio::awaitable<void> {
    co_await local_mcp_start(state);
  });
}

void local_mcp_restart(const shell::App& app) { local_mcp_restart(local_mcp_state_lookup(app)); }

std::pair<std::unique_ptr<async::ChangeSignal>, async::ChangeReceiver> relay_signal_new() {
  auto signal = std::make_unique<async::ChangeSignal>();
  async::ChangeReceiver receiver = signal->subscribe();
  return {std::move(signal), std::move(receiver)};
}

void relay_handle_set(LocalMcpState& state, std::string org_id) {
  {
    // The scope must close before relay_stop, which locks the same non-recursive mutex.
    std::lock_guard lock(state.relay_mutex);
    if (state.relay && state.relay->org_id == org_id) {
      state.relay->nudge->bump();
      return;
    }
  }
  relay_stop(state);

  auto [stop_sender, stop_receiver] = async::make_cancel_signal();
  auto [nudge_sender, nudge_receiver] = relay_signal_new();
  // Takes a copy of `org_id`, because the original moves into the handle further down.
  RelayTaskContext context{org_id, std::move(stop_receiver), std::move(nudge_receiver),
                           state.relay_connected};
  // The body is picked once for each relay; one registered later is used from the next relay on.
  RelayBody body = state.relay_body();
  async::TaskHandle task = async::TaskHandle::spawn(
      runtime_of(state),
      [body = std::move(body), context = std::move(context)]() mutable
      -> boost::asio::awaitable<void> { co_await body(std::move(context)); });

  std::optional<RelayHandle> replaced;
  {
    std::lock_guard lock(state.relay_mutex);
    replaced = std::move(state.relay);
    state.relay = RelayHandle{std::move(org_id), std::move(stop_sender), std::move(nudge_sender),
                              std::move(task)};
  }
  // Start tasks run one at a time, so nothing else fills the slot meanwhile; should anything
  // have, its task is stopped rather than left running without a stop sender.
  if (replaced) {
    replaced->stop.cancel();
    replaced->task.abort();
  }
}

void relay_stop(LocalMcpState& state) {
  async::Runtime& runtime = runtime_of(state);
  if (std::optional<RelayHandle> handle = relay_take(state)) {
    handle->stop.cancel();
    // The watchdog takes a copy of the task handle, as the relay handle itself dies at the end of
    // this block. The clock is held by reference and must outlive the grace period.
    runtime.spawn([task = handle->task, &clock = state.clock()]() -> boost::asio::awaitable<void> {
      co_await relay_stop_watchdog(task, clock);
    });
    // Dropping the counter's sender closes it and wakes its watcher.
  }
  // The flag sits behind an async mutex that this plain function cannot await, so a task clears
  // it, shortly after the return. Sharing `connected` lets that task finish even if the state is
  // gone by then.
  runtime.spawn([connected = state.relay_connected]() -> boost::asio::awaitable<void> {
    auto guard = co_await connected->mutex.lock();
    connected->value = false;
  });
}

void relay_nudge(LocalMcpState& state) {
  // Held during the bump so that a concurrent stop cannot take the handle and destroy its counter
  // meanwhile.
  std::lock_guard lock(state.relay_mutex);
  if (state.relay) state.relay->nudge->bump();
}

}  // namespace tessary::local_mcp
