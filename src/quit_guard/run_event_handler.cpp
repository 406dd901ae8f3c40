#include "quit_guard/run_event_handler.hpp"

#include "agent_vault/vault_state.hpp"
#include "computer/computer_app.hpp"
#include "crash_reporting/crash_reporting.hpp"
#include "hang/run_marker.hpp"

namespace tessary::quit_guard {

void app_run_event_handler(shell::App& app, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::kExit) return;
  hang::run_marker_remove();
  computer::computer_exit_step(app);
  // A vault copy still on the clipboard does not outlive the application.
  if (auto vault = app.state<agent_vault::AgentVaultState>()) {
    agent_vault::clipboard_clear_at_exit(*vault->clipboard());
  }
  crash_reporting::crash_flush(crash_reporting::kCrashDeliveryWait);
}

}  // namespace tessary::quit_guard
