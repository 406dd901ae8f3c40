/*
 * Tracks whether the main page is alive and recovers it when it is not. Page commands record
 * stages and pongs in the shared WebviewHealth, which two kinds of detached thread read under its
 * mutex. The boot watchdog waits for a mount, reloads once and then puts up the fatal message; a
 * health check pings a page that has mounted. A failed check clears the mounted mark, reloads and
 * hands the page to the watchdog, in that order. Modal dialog marks separately keep a process-wide
 * count of open dialogs.
 */
#include "webview_health/webview_health.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/ui_last_seen.hpp"
#include "base/unix_time.hpp"
#include "config/deployment.hpp"
#include "crash_reporting/crash_redact.hpp"
#include "platform/dialogs.hpp"
#include "platform/session.hpp"
#include "quit_guard/quit_guard.hpp"

namespace tessary::webview_health {
namespace {

constexpr std::string_view kMainLabel = "main";

void page_sign_of_life() { ui_last_seen_secs().store(unix_time_secs()); }

std::uint64_t clock_now(const MillisClock& clock) { return clock ? clock() : unix_time_millis(); }

}  // namespace

bool WebviewHealth::is_mounted() {
  std::lock_guard lock(mutex);
  return mounted;
}

void WebviewHealth::set_mounted() {
  std::lock_guard lock(mutex);
  mounted = true;
}

std::atomic<bool>& boot_watchdog_running() {
  static std::atomic<bool> cell{false};
  return cell;
}

std::atomic<bool>& fatal_message_shown() {
  static std::atomic<bool> cell{false};
  return cell;
}

std::atomic<std::uint64_t>& modal_dialogs_open() {
  static std::atomic<std::uint64_t> cell{0};
  return cell;
}

std::atomic<std::uint64_t>& modal_dialog_changed_ms() {
  static std::atomic<std::uint64_t> cell{0};
  return cell;
}

std::string remote_session_text() { return platform::is_remote_session() ? "true" : "false"; }

void boot_stage_record(WebviewHealth& health, std::string_view label, std::string_view stage,
                       std::optional<std::string_view> detail, SteadyTime now) {
  if (label == kMainLabel) page_sign_of_life();
  std::string cut;
  text::string_take_chars(cut, stage, kStageMaxChars);
  // An error is noted for its window and returns before the lock, so it neither becomes the stage
  // nor extends the mount deadline.
  if (cut == "error") {
    std::string detail_cut;
    text::string_take_chars(detail_cut, detail.value_or(""), kErrorDetailMaxChars);
    webview_health_note(
        &health, "page error before mount: " + crash_reporting::crash_text_redact(detail_cut),
        {{"window", std::string(label)}});
    return;
  }
  if (label != kMainLabel) return;
  std::lock_guard lock(health.mutex);
  if (cut == "mounted") health.mounted = true;
  // Repeating a stage keeps its first time: with a watchdog started at 0 s, a stage reported at 5
  // s and again at 15 s still times out at 25 s.
  if (!health.stage || *health.stage != cut) health.stage_since = now;
  health.stage = std::move(cut);
}

shell::Outcome boot_stage(std::string stage, std::optional<std::string> detail,
                          std::shared_ptr<WebviewHealth> health, shell::Webview webview) {
  boot_stage_record(*health, webview.label(), stage,
                    detail ? std::optional<std::string_view>(*detail) : std::nullopt,
                    std::chrono::steady_clock::now());
  return shell::Answer::null();
}

shell::Outcome ui_pong(std::uint64_t nonce, std::shared_ptr<WebviewHealth> health) {
  page_sign_of_life();
  std::lock_guard lock(health->mutex);
  health->mounted = true;
  // A late answer must not lower the value: with 5 recorded, a pong for 4 leaves 5.
  health->last_pong = std::max(health->last_pong, nonce);
  return shell::Answer::null();
}

void webview_health_note(WebviewHealth* health, std::string_view message,
                         const HealthFields& fields) {
  // fetch_add returns the count before this note: the 20th sees 19 and is reported, the 21st sees
  // 20 and is only logged.
  const bool report = health == nullptr || health->notes.fetch_add(1) < kNotesReported;
  webview_health_log(message, fields, report);
}

void webview_health_note(const shell::App& app, std::string_view message,
                         const HealthFields& fields) {
  webview_health_note(app.state<WebviewHealth>().get(), message, fields);
}

// The mark's state: 0 not yet counted, 1 counted, 2 ended.
struct ModalDialogMark::Record {
  std::mutex mutex;
  int state = 0;
  MillisClock clock;
};

ModalDialogMark::ModalDialogMark(std::shared_ptr<Record> record) : record_(std::move(record)) {}

ModalDialogMark::~ModalDialogMark() { release(); }

// State 2 makes a second call change nothing, and a mark still at 0 ends without touching the
// count, since it was never added. A moved-from mark has no record and returns at once.
void ModalDialogMark::release() {
  if (!record_) return;
  std::lock_guard lock(record_->mutex);
  if (record_->state == 1) {
    // Stamped before the count drops, so a reader that sees the lower count also finds its time.
    modal_dialog_changed_ms().store(clock_now(record_->clock));
    modal_dialogs_open().fetch_sub(1);
  }
  record_->state = 2;
}

ModalDialogMark modal_dialog_mark(const shell::App& app, MillisClock clock) {
  auto record = std::make_shared<ModalDialogMark::Record>();
  record->clock = std::move(clock);
  // The step shares the record, so it may run after the mark is gone; it then finds state 2 and
  // leaves the count alone. If the post fails, the state stays 0 and release() has nothing to
  // subtract.
  app.main_loop().try_post([record] {
    std::lock_guard lock(record->mutex);
    if (record->state != 0) return;
    record->state = 1;
    modal_dialogs_open().fetch_add(1);
    modal_dialog_changed_ms().store(clock_now(record->clock));
  });
  return ModalDialogMark(std::move(record));
}

void main_page_reset(const shell::App& app) {
  auto health = app.state<WebviewHealth>();
  if (!health) return;
  std::lock_guard lock(health->mutex);
  health->mounted = false;
  health->stage.reset();
}

void main_webview_reload(const shell::App& app) {
  auto webview = app.get_webview(kMainLabel);
  if (!webview) {
    log::warn(kHealthLogTarget, "webview health: no main webview to reload");
    return;
  }
  if (auto reloaded = webview->reload(); !reloaded) {
    log::warn(kHealthLogTarget, "webview health: reload failed: {}", reloaded.error());
  }
}

std::string fatal_message_text() {
  std::string text =
      "Tessary could not display its window.\n\nPlease quit Tessary from the tray icon (or "
      "restart your computer) and open it again. If this keeps happening, contact ";
  text += config::kSupportEmail;
  text += " \u2014 we have been notified.";
  return text;
}

void fatal_window_message(const shell::App& app) {
  // Checked before the flag is taken, so a call while the page is mounted does not use up the one
  // message.
  if (auto health = app.state<WebviewHealth>(); health && health->is_mounted()) return;
  if (fatal_message_shown().exchange(true)) return;
  // Shared because the mark cannot be copied, while both the posted step and the close callback
  // hold it; dropping the last holder also releases it.
  auto mark = std::make_shared<ModalDialogMark>(modal_dialog_mark(app));
  auto dialogs = app.state<platform::Dialogs>();
  if (!dialogs) return;
  app.main_loop().try_post([dialogs, mark] {
    dialogs->message(platform::MessageKind::kError, "Tessary", fatal_message_text(),
                     [mark] { mark->release(); });
  });
}

void webview_health_check(const shell::App& app, std::string reason) {
  webview_health_check(app, std::move(reason),
                       [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
}

void webview_health_check(const shell::App& app, std::string reason, Sleeper sleeper) {
  auto health = app.state<WebviewHealth>();
  if (!health || !health->is_mounted()) return;
  try {
    std::thread([app, reason = std::move(reason), sleeper = std::move(sleeper)] {
      webview_health_check_run(app, reason, sleeper);
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the check does not run.
    log::warn(kHealthLogTarget, "webview health: health check not started: {}", e.what());
  }
}

void webview_health_check_run(const shell::App& app, const std::string& reason,
                              const Sleeper& sleeper) {
  for (const std::chrono::milliseconds wait : {kFirstPingWait, kSecondPingWait}) {
    auto health = app.state<WebviewHealth>();
    if (!health) return;
    std::uint64_t nonce = 0;
    {
      // The lock ends before the send and the wait, because ui_pong needs it to record the answer.
      std::lock_guard lock(health->mutex);
      nonce = ++health->ping_seq;
    }
    if (!app.emit_to(kMainLabel, kPingEvent, std::to_string(nonce))) return;
    sleeper(wait);
    std::lock_guard lock(health->mutex);
    // An answer to an earlier ping is not enough: with pings 7 and 8, a pong for 7 arriving during
    // the second wait does not pass.
    if (health->last_pong >= nonce) return;
  }
  auto guard = app.state<quit_guard::QuitGuard>();
  const bool unsaved = guard && guard->unsaved.load();
  const std::string action = unsaved ? "none_unsaved" : "reload";
  webview_health_note(app, reason, {{"remote_session", remote_session_text()}, {"action", action}});
  if (unsaved) return;
  // The mark has to be cleared first: a watchdog that finds the page still mounted stops at its
  // first tick, and clearing after the reload could wipe what the new page has reported.
  main_page_reset(app);
  main_webview_reload(app);
  boot_watchdog_start(app);
}

BootWatchdog::BootWatchdog(shell::App app, SteadyTime start)
    : app_(std::move(app)), start_(start) {}

bool BootWatchdog::tick(SteadyTime now) {
  auto health = app_.state<WebviewHealth>();
  // An application whose loop has ended has no page left to wait for.
  if (!health || app_.main_loop().is_finished()) return false;
  // Copied under the lock so that the note, the message and the reload run without it;
  // fatal_window_message locks the same non-recursive mutex again.
  std::optional<std::string> stage;
  std::optional<SteadyTime> since;
  {
    std::lock_guard lock(health->mutex);
    if (health->mounted) return false;
    stage = health->stage;
    since = health->stage_since;
  }
  // Time counts from the later of the last stage change and the start, so a stage time left by an
  // earlier page is ignored. With the start at 0 s and a stage at 12 s, the timeout comes at 32 s.
  // Whole seconds are compared, so 19.9 s counts as 19.
  const SteadyTime reference = since && *since > start_ ? *since : start_;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - reference) < kMountDeadline) {
    return true;
  }
  const HealthFields fields = {{"stage", stage.value_or("none")},
                               {"attempt", retried_ ? "1" : "0"},
                               {"remote_session", remote_session_text()}};
  webview_health_note(health.get(), "main page did not mount", fields);
  if (retried_) {
    fatal_window_message(app_);
    return false;
  }
  {
    std::lock_guard lock(health->mutex);
    health->stage.reset();
  }
  // The new start gives the reloaded page a full 20 s, since stage_since keeps its old value.
  start_ = now;
  main_webview_reload(app_);
  retried_ = true;
  return true;
}

void boot_watchdog_start(const shell::App& app) {
  boot_watchdog_start(app,
                      [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
}

void boot_watchdog_start(const shell::App& app, Sleeper sleeper) {
  if (boot_watchdog_running().exchange(true)) return;
  try {
    std::thread([app, sleeper = std::move(sleeper)] {
      pthread_setname_np(pthread_self(), "boot-watchdog");
      BootWatchdog watchdog(app, std::chrono::steady_clock::now());
      do {
        sleeper(kBootWatchdogTick);
      } while (watchdog.tick(std::chrono::steady_clock::now()));
      boot_watchdog_running().store(false);
    }).detach();
  } catch (const std::system_error&) {
    // No thread exists to clear the flag, so it is given back here; otherwise no later call could
    // start a watchdog.
    boot_watchdog_running().store(false);
  }
}

}  // namespace tessary::webview_health
