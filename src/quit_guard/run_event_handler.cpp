#include "quit_guard/run_event_handler.hpp"

#include "crash_reporting/crash_reporting.hpp"
#include "hang/run_marker.hpp"

namespace tessary::quit_guard {

void app_run_event_handler(shell::App&, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::kExit) return;
  hang::run_marker_remove();
  crash_reporting::crash_flush(crash_reporting::kCrashDeliveryWait);
}

}  // namespace tessary::quit_guard
