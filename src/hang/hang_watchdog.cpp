/*
 * Watches the main thread and the main page from a separate thread that ticks about once a second.
 * A tick posts a probe to the main loop, and the probe records when it ran and whether the window
 * is shown; the page's heartbeat command records when the page last spoke. The tick measures the
 * silence since those times, logs hangs and recoveries, and updates the run marker. The threads
 * share these times through process-wide atomics, while the watchdog's own fields are touched only
 * by its ticks.
 */
#include "hang/hang_watchdog.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ui_last_seen.hpp"
#include "base/unix_time.hpp"
#include "hang/hang_event.hpp"
#include "hang/run_marker.hpp"

namespace tessary::hang {
namespace {

constexpr std::string_view kMainLabel = "main";

// Yields 0 instead of wrapping when then is later than now, as when a probe answers after the tick
// took its time or the clock is set back.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Caps at the largest value, since a wrapped product would look like a page long silent.
std::uint64_t page_clock_ms() {
  const std::uint64_t secs = ui_last_seen_secs().load();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return secs > kMax / 1000 ? kMax : secs * 1000;
}

}  // namespace

std::atomic<bool>& page_visible_flag() {
  static std::atomic<bool> cell{true};
  return cell;
}

std::atomic<std::uint64_t>& main_probe_pending_ms() {
  static std::atomic<std::uint64_t> cell{0};
  return cell;
}

std::atomic<std::uint64_t>& main_last_answer_ms() {
  static std::atomic<std::uint64_t> cell{0};
  return cell;
}

std::atomic<std::uint64_t>& main_visible_since_ms() {
  static std::atomic<std::uint64_t> cell{0};
  return cell;
}

std::string_view hang_bucket(std::uint64_t duration_ms) {
  if (duration_ms < 10'000) return "0-10s";
  if (duration_ms < 30'000) return "10-30s";
  if (duration_ms < 60'000) return "30-60s";
  if (duration_ms < 300'000) return "1-5m";
  return "5m+";
}

void main_probe(const shell::App& app, std::uint64_t now_ms) {
  main_last_answer_ms().store(now_ms);
  main_probe_pending_ms().store(0);
  const auto main = app.get_window(kMainLabel);
  // A destroyed window reads not visible and not minimized.
  if (main && main->is_visible() && !main->is_minimized() && page_visible_flag().load()) {
    // Sets the time only if it is still 0, so later probes keep the moment the window was first
    // seen shown.
    std::uint64_t unset = 0;
    main_visible_since_ms().compare_exchange_strong(unset, now_ms);
  } else {
    main_visible_since_ms().store(0);
  }
}

HangWatchdog::HangWatchdog(shell::App app, std::uint64_t start_ms,
                           webview_health::MillisClock clock, HealthCheckStart check)
    : app_(std::move(app)),
      clock_(clock ? std::move(clock)
                   : webview_health::MillisClock([] { return unix_time_millis(); })),
      check_(check ? std::move(check)
                   : HealthCheckStart([](const shell::App& app, std::string reason) {
                       webview_health::webview_health_check(app, std::move(reason));
                     })),
      baseline_(start_ms),
      previous_tick_(start_ms) {}

bool HangWatchdog::tick(std::uint64_t now_ms) {
  const std::uint64_t pending = main_probe_pending_ms().load();
  // A probe still waiting is not posted again for 60 seconds, which keeps a blocked loop from
  // piling up one per tick.
  if (pending == 0 || since(now_ms, pending) >= kProbeRepostMs) {
    // Stored before posting: the probe may run at once, and its reset to 0 would otherwise be
    // overwritten. The minimum of 1 keeps a time of 0 from meaning no probe.
    main_probe_pending_ms().store(std::max<std::uint64_t>(now_ms, 1));
    const bool posted =
        app_.main_loop().try_post([app = app_, clock = clock_] { main_probe(app, clock()); });
    if (!posted) return false;
  } else if (app_.main_loop().is_finished()) {
    // The application is gone while a probe was still pending: nothing is left to watch.
    return false;
  }

  const std::uint64_t now = now_ms;
  const std::uint64_t visible_since = main_visible_since_ms().load();
  auto health = app_.state<webview_health::WebviewHealth>();
  const bool watched = visible_since != 0 && health && health->is_mounted();
  const std::uint64_t clock = page_clock_ms();

  // An open dialog ends any hang without a recovery event and moves the baseline, so time spent in
  // it never counts as silence.
  if (webview_health::modal_dialogs_open().load() != 0) {
    webview_health::modal_dialog_changed_ms().store(now);
    run_marker_write(false, 0, now);
    in_hang_ = false;
    baseline_ = now;
    // `previous_tick_` stays: the first tick after the dialog counts as late.
    return true;
  }

  if (since(now, previous_tick_) > kLateTickMs) {
    // The computer slept or the process was stopped: that gap is no hang.
    webview_health::modal_dialog_changed_ms().store(now);
    in_hang_ = false;
    baseline_ = now;
  } else {
    // Silence runs from the last answer or the baseline, whichever is later. With an answer at
    // 1,000 and a tick at 6,000 it is 5,000, which is already a hang.
    const std::uint64_t silent = since(now, std::max(main_last_answer_ms().load(), baseline_));
    if (in_hang_) {
      if (silent < kAppHangMs) {
        hang_log_event("app_hang_recovered",
                       {{"hang_duration", std::string(hang_bucket(since(now, hang_start_)))}});
        in_hang_ = false;
        baseline_ = now;
      }
    } else if (silent >= kAppHangMs) {
      hang_log_event("app_hang", {{"remote_session", webview_health::remote_session_text()}});
      // Dates the hang from the start of the silence, not from its detection.
      hang_start_ = now - silent;
      in_hang_ = true;
    } else if (watched && !(renderer_reported_ && clock == reported_clock_)) {
      renderer_reported_ = false;
      const std::uint64_t page_silent = since(now, std::max({clock, visible_since, baseline_}));
      if (page_silent >= kRendererHangMs) {
        hang_log_event("renderer_hang", {{"silent_for", std::string(hang_bucket(page_silent))}});
        check_(app_, std::string(kRendererHangReason));
        reported_clock_ = clock;
        renderer_reported_ = true;
      }
    }
  }
  run_marker_write(in_hang_, hang_start_, now);
  previous_tick_ = now;
  return true;
}

void hang_watchdog_thread(shell::App app) {
  HangWatchdog watchdog(std::move(app), unix_time_millis());
  do {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } while (watchdog.tick(unix_time_millis()));
}

bool hang_watchdog_start(const shell::App& app) {
  try {
    // The thread is detached, so it holds its own copy of the app.
    std::thread([app] {
      pthread_setname_np(pthread_self(), "hang-watchdog");
      hang_watchdog_thread(app);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

shell::Outcome ui_heartbeat(bool visible, std::shared_ptr<webview_health::WebviewHealth> health,
                            shell::Webview webview) {
  // Other webviews get the same answer but change nothing, or they would hide a silent main page.
  if (webview.label() != kMainLabel) return shell::Answer::null();
  ui_last_seen_secs().store(unix_time_secs());
  health->set_mounted();
  page_visible_flag().store(visible);
  return shell::Answer::null();
}

// The limit is inclusive: with 1,000 a stall exactly 1,000 ms after the change is excused, one at
// 1,001 is not.
bool stall_excused_at(std::uint64_t within_ms, std::uint64_t now_ms) {
  if (webview_health::modal_dialogs_open().load() != 0) return true;
  return since(now_ms, webview_health::modal_dialog_changed_ms().load()) <= within_ms;
}

shell::Outcome stall_excused(std::uint64_t within_ms) {
  return shell::Answer::raw_json(stall_excused_at(within_ms, unix_time_millis()) ? "true"
                                                                                 : "false");
}

shell::Outcome run_marker_exit_ahead(bool clean) {
  if (clean) {
    run_marker_remove();
    return shell::Answer::null();
  }
  RunMarkerCell& cell = run_marker_cell();
  std::lock_guard lock(cell.mutex);
  // Only lifts the block on writing; the file itself returns with the watchdog's next tick.
  if (cell.state) cell.state->enabled = true;
  return shell::Answer::null();
}

}  // namespace tessary::hang
