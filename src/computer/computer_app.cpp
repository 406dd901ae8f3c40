/*
 * Joins the computer-use state to the running application. Events leave the state through a
 * callback that shares ownership of a sink, which passes them on only while an application is
 * attached. The remaining functions reach the state through the application, or are handed it by
 * the stop command.
 */
#include "computer/computer_app.hpp"

#include <string>
#include <utility>

#include "base/panic.hpp"
#include "computer/desktop_runner.hpp"
#include "computer/session_end.hpp"
#include "shell/app_paths.hpp"
#include "token_store/session_key.hpp"

namespace tessary::computer {

void AppEventSink::attach(shell::App app) {
  std::lock_guard lock(mutex_);
  app_ = std::move(app);
}

void AppEventSink::detach() {
  // Declared before the lock, so it is destroyed after the mutex is released and the application's
  // destructor runs outside it.
  std::optional<shell::App> app;
  std::lock_guard lock(mutex_);
  app.swap(app_);
}

std::optional<shell::App> AppEventSink::app() const {
  std::lock_guard lock(mutex_);
  return app_;
}

void AppEventSink::emit(std::string_view name, std::string_view payload) const {
  // Works on a copy, so the mutex is free while the application emits; an event already past this
  // point still goes out after a detach.
  if (std::optional<shell::App> app = this->app()) app->emit(name, std::string(payload));
}

ComputerEnvironment computer_app_environment(std::string_view identifier,
                                             std::shared_ptr<AppEventSink> events,
                                             boost::asio::any_io_executor executor) {
  ComputerEnvironment environment;
  environment.keys = &token_store::process_session_keys();
  environment.data_dir = [identifier = std::string(identifier)] {
    auto paths = shell::app_paths(identifier, shell::process_env);
    return paths ? std::optional<std::filesystem::path>(paths->app_data_dir) : std::nullopt;
  };
  environment.emit = [events = std::move(events)](std::string_view name, std::string_view payload) {
    events->emit(name, payload);
  };
  environment.helper = agent_desktop_path();
  environment.executor = std::move(executor);
  return environment;
}

ComputerState& computer_state_get(const shell::App& app) {
  auto state = app.state<ComputerState>();
  if (!state) panic("the computer-use state is not managed");
  return *state;
}

void computer_identity_hook_register(gateway::GatewayState& gateway) {
  // The state is looked up at each call, so it need not exist yet when the hook is registered.
  gateway.identity_hooks().set_reset_computer_use([](const shell::App& app) {
    auto state = app.state<ComputerState>();
    if (!state) return;
    computer_approvals_reset(*state);
    computer_end_cursor_session(*state);
  });
}

void computer_exit_step(const shell::App& app) {
  if (auto state = app.state<ComputerState>()) computer_exit_session_end(*state);
}

boost::asio::awaitable<shell::Outcome> computer_use_stop_command(
    std::shared_ptr<ComputerState> state) {
  // False means only that the save failed; everyone is switched off in memory either way, so both
  // answers say stopped.
  const bool saved = computer_stop_by_person(*state);
  co_return shell::Answer::raw_json(saved ? R"({"stopped":true,"saved":true})"
                                          : R"({"stopped":true,"saved":false})");
}

}  // namespace tessary::computer
