#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "computer/computer_state.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"

namespace tessary::computer {

// Hands events to the application once it is built; events before that are dropped.
class AppEventSink {
 public:
  void attach(shell::App app);
  // Drops the application; later events are dropped too.
  void detach();
  void emit(std::string_view name, std::string_view payload) const;
  // The attached application, none once detached.
  std::optional<shell::App> app() const;

 private:
  mutable std::mutex mutex_;
  std::optional<shell::App> app_;
};

// The environment of the application's one state: the process's storage key, the application
// data folder of `identifier`, events through `events`, the helper beside the executable and
// the runtime's executor.
ComputerEnvironment computer_app_environment(std::string_view identifier,
                                             std::shared_ptr<AppEventSink> events,
                                             boost::asio::any_io_executor executor);

// The application's computer-use state; a missing state is a programming error and panics.
ComputerState& computer_state_get(const shell::App& app);

// Registers the reaction to a change of the signed-in identity: the approvals reset, then the
// end of the cursor session.
void computer_identity_hook_register(gateway::GatewayState& gateway);

// The shut-down step after the run marker's: ends the cursor session of this run without
// waiting. Skipped when the state is not managed.
void computer_exit_step(const shell::App& app);

// The person's stop from the front end: {"stopped":true,"saved":<bool>}.
boost::asio::awaitable<shell::Outcome> computer_use_stop_command(
    std::shared_ptr<ComputerState> state);

}  // namespace tessary::computer
