#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "base/async/change_signal.hpp"
#include "base/async/mutex.hpp"
#include "base/async/rw_lock.hpp"
#include "base/async/task_handle.hpp"
#include "base/json/value.hpp"
#include "gateway/gateway_error_body_read.hpp"
#include "gateway/token_identity.hpp"
#include "local_mcp/computer_use_link.hpp"
#include "local_mcp/server_record.hpp"
#include "shell/app.hpp"

namespace tessary::async {
class Clock;
class Runtime;
}  // namespace tessary::async

namespace tessary::gateway {
class GatewayState;
}

namespace tessary::token_store {
class SessionKeyCache;
}

namespace tessary::local_mcp {

inline constexpr std::string_view kChangedEvent = "local-mcp:changed";
inline constexpr std::string_view kLogTarget = "app_lib::local_mcp";
inline constexpr std::string_view kStoreLogTarget = "app_lib::local_mcp::store";

using ApiCall =
    std::function<boost::asio::awaitable<std::expected<json::Value, gateway::GatewayApiError>>(
        std::string method, std::string path, std::optional<json::Value> body)>;

// Where the state keeps its file, how it reaches the windows, the gateway and the runtime;
// injected so tests can point it at a temporary folder and watch the events.
struct LocalMcpEnvironment {
  token_store::SessionKeyCache* keys = nullptr;  // the storage key's cache
  // The application data folder, or the path resolver's error text.
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  // Sends an event with its JSON payload to every window; false when it could not be sent.
  std::function<bool(std::string_view event, std::string payload)> emit;
  // The bearer token's slot; none: nobody is ever signed in.
  std::shared_ptr<gateway::GatewayState> gateway;
  // Authenticated calls on the service's API under "/v2/"; null: nobody is ever signed in.
  ApiCall api;
  // The elected device id, or none before the front end elected one.
  std::function<std::optional<std::string>()> device_id;
  std::string version;                // the application's version
  async::Runtime* runtime = nullptr;  // runs the relay, watchdog and start tasks
  async::Clock* clock = nullptr;      // the relay watchdog's; null: the system clock
};

// relay_connected: true while a relay session confirmed by the service is up.
struct RelayConnected {
  async::AsyncMutex mutex;
  bool value = false;
};

// What a relay task is given.
struct RelayTaskContext {
  std::string org_id;
  async::CancelReceiver stop;
  async::ChangeReceiver nudge;
  std::shared_ptr<RelayConnected> connected;
};

// The relay connection loop; it ends when it returns or is aborted.
using RelayBody = std::function<boost::asio::awaitable<void>(RelayTaskContext)>;

// The running relay task of this process.
struct RelayHandle {
  std::string org_id;
  async::CancelSender stop;
  std::unique_ptr<async::ChangeSignal> nudge;
  async::TaskHandle task;
};

// The managed state of the local MCP servers and the device relay.
class LocalMcpState {
 public:
  explicit LocalMcpState(LocalMcpEnvironment environment);
  LocalMcpState(const LocalMcpState&) = delete;
  LocalMcpState& operator=(const LocalMcpState&) = delete;

  const LocalMcpEnvironment& environment() const { return environment_; }
  async::Clock& clock() const;

  const std::shared_ptr<RelayConnected> relay_connected = std::make_shared<RelayConnected>();
  // The stored records, in stored order.
  async::AsyncRw<std::vector<ServerRecord>> servers;
  // Set once the store file has been read (or found unusable) in this process.
  std::atomic<bool> loaded{false};

  // Held only to copy, take or replace the slot, never across a wait.
  std::mutex relay_mutex;
  std::optional<RelayHandle> relay;

  // Held across the whole of a start task, so that overlapping starts cannot leave a relay task
  // behind whose stop sender was dropped.
  async::AsyncMutex start_mutex;
  // Held by every save from its copy of the list to its event, so that the file and the last
  // event hold the newest list.
  async::AsyncMutex save_mutex;

  // Registered by computer use; none until then.
  void computer_link_set(std::shared_ptr<ComputerUseLink> link);
  std::shared_ptr<ComputerUseLink> computer_link() const;
  // Registered by the device relay; until then a relay task waits for its stop signal.
  void relay_body_set(RelayBody body);
  RelayBody relay_body() const;

 private:
  LocalMcpEnvironment environment_;
  mutable std::mutex hooks_mutex_;
  std::shared_ptr<ComputerUseLink> computer_link_;
  RelayBody relay_body_;
};

// The environment of the application's state: the process's storage key, the data folder of
// `identifier`, events to every window of the application once attached.
class LocalMcpEvents {
 public:
  void attach(shell::App app);
  void detach();
  bool emit(std::string_view name, std::string payload) const;

 private:
  mutable std::mutex mutex_;
  std::optional<shell::App> app_;
};
LocalMcpEnvironment local_mcp_app_environment(std::string_view identifier,
                                              std::shared_ptr<LocalMcpEvents> events,
                                              std::shared_ptr<gateway::GatewayState> gateway,
                                              async::Runtime& runtime);

// The registered state, or null.
std::shared_ptr<LocalMcpState> local_mcp_state_lookup(const shell::App& app);

// Takes the bearer token under its read lock, copies it and releases the lock, then reads its
// identity; none without a token or when the token yields no identity.
boost::asio::awaitable<std::optional<gateway::TokenIdentity>> gateway_current_identity(
    const gateway::GatewayState& gateway);

// The start task: loads the store once, reads the identity and starts (or nudges) the relay for
// the identity's organisation when a built-in record with a connection serves it, else stops
// the relay. Start tasks run one at a time.
boost::asio::awaitable<void> local_mcp_start(std::shared_ptr<LocalMcpState> state);
// The same for the application's state; nothing when it is not registered.
boost::asio::awaitable<void> local_mcp_start(shell::App app);
// Spawns the start task on the state's runtime and returns at once.
void local_mcp_restart(std::shared_ptr<LocalMcpState> state);
void local_mcp_restart(const shell::App& app);

// Starts the relay for `org_id`, or nudges it when it already serves `org_id`.
void relay_handle_set(LocalMcpState& state, std::string org_id);
// Stops the relay if one runs (its stop fired, aborted when it has not ended 2 s later), and in
// every case clears relay_connected. Returns without waiting.
void relay_stop(LocalMcpState& state);
// Bumps the running relay's change counter; nothing when no relay runs.
void relay_nudge(LocalMcpState& state);
// A new change counter and one watcher of it.
std::pair<std::unique_ptr<async::ChangeSignal>, async::ChangeReceiver> relay_signal_new();

}  // namespace tessary::local_mcp
