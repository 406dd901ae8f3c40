#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/command_result.hpp"
#include "shell/webview.hpp"
#include "webview_health/webview_health.hpp"

namespace tessary::hang {

inline constexpr std::uint64_t kProbeRepostMs = 60'000;
inline constexpr std::uint64_t kLateTickMs = 4'000;
inline constexpr std::uint64_t kAppHangMs = 5'000;
inline constexpr std::uint64_t kRendererHangMs = 15'000;
inline constexpr std::string_view kRendererHangReason =
    "main page did not answer after renderer_hang";

// Process-wide cells; times are Unix milliseconds, 0 for none.
std::atomic<bool>& page_visible_flag();  // what the main page last said of itself; true at start
std::atomic<std::uint64_t>& main_probe_pending_ms();  // post time of the unanswered probe
std::atomic<std::uint64_t>& main_last_answer_ms();    // when the main thread last ran a probe
std::atomic<std::uint64_t>& main_visible_since_ms();  // since when "main" has been shown

// "0-10s", "10-30s", "30-60s", "1-5m" or "5m+".
std::string_view hang_bucket(std::uint64_t duration_ms);

// The main-thread probe: records the answer and whether "main" is shown. Runs on the main loop.
void main_probe(const shell::App& app, std::uint64_t now_ms);

// Starts a health check with a reason; the watchdog's way to reach the page.
using HealthCheckStart = std::function<void(const shell::App&, std::string)>;

// The watchdog loop, one tick at a time.
class HangWatchdog {
 public:
  // `clock` is the probe's (Unix ms); `check` defaults to webview_health_check.
  HangWatchdog(shell::App app, std::uint64_t start_ms, webview_health::MillisClock clock = {},
               HealthCheckStart check = {});
  // One tick at `now_ms`, after its sleep. False when the probe cannot be posted, or a probe is
  // pending and the main loop has ended: the loop ends.
  bool tick(std::uint64_t now_ms);

 private:
  shell::App app_;
  webview_health::MillisClock clock_;
  HealthCheckStart check_;
  std::uint64_t baseline_;
  std::uint64_t previous_tick_;
  bool in_hang_ = false;
  std::uint64_t hang_start_ = 0;
  bool renderer_reported_ = false;
  std::uint64_t reported_clock_ = 0;
};

// The "hang-watchdog" thread's body: a tick each second until the main loop is gone.
void hang_watchdog_thread(shell::App app);

// Starts the thread named "hang-watchdog"; false when it cannot be created.
bool hang_watchdog_start(const shell::App& app);

// Commands.
shell::Outcome ui_heartbeat(bool visible, std::shared_ptr<webview_health::WebviewHealth> health,
                            shell::Webview webview);
shell::Outcome stall_excused(std::uint64_t within_ms);
shell::Outcome run_marker_exit_ahead(bool clean);

// stall_excused's answer at `now_ms`.
bool stall_excused_at(std::uint64_t within_ms, std::uint64_t now_ms);

}  // namespace tessary::hang
