#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/command_result.hpp"
#include "shell/webview.hpp"
#include "webview_health/webview_health_log.hpp"

namespace tessary::webview_health {

using SteadyTime = std::chrono::steady_clock::time_point;
// Sleeps the given time; the checks' only way to wait, so tests can stand in for it.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Unix time in milliseconds.
using MillisClock = std::function<std::uint64_t()>;

inline constexpr std::size_t kStageMaxChars = 32;
inline constexpr std::size_t kErrorDetailMaxChars = 200;
inline constexpr std::uint64_t kNotesReported = 20;
inline constexpr std::chrono::seconds kMountDeadline{20};
inline constexpr std::chrono::milliseconds kBootWatchdogTick{500};
inline constexpr std::chrono::milliseconds kFirstPingWait{3000};
inline constexpr std::chrono::milliseconds kSecondPingWait{5000};
inline constexpr std::string_view kPingEvent = "tessary://ping";

// What the main page last reported. One per process, a managed state.
struct WebviewHealth {
  std::mutex mutex;  // guards the five members below; never held across a wait or a call out
  std::optional<std::string> stage;       // last boot stage from "main", at most 32 characters
  std::optional<SteadyTime> stage_since;  // when `stage` last changed; kept when it is cleared
  std::uint64_t ping_seq = 0;             // pings sent; each ping's nonce is the new value
  std::uint64_t last_pong = 0;            // the highest nonce answered
  bool mounted = false;

  std::atomic<std::uint64_t> notes{0};  // health notes of this process; never reset

  bool is_mounted();
  void set_mounted();
};

// Process-wide cells.
std::atomic<bool>& boot_watchdog_running();  // true while a boot watchdog thread exists
std::atomic<bool>& fatal_message_shown();    // set once the fatal message went up
std::atomic<std::uint64_t>& modal_dialogs_open();
std::atomic<std::uint64_t>& modal_dialog_changed_ms();  // Unix ms of the count's last change

// Commands. `boot_stage` records a boot stage of the page in "main" or notes a page error from
// any window; `ui_pong` answers pings and marks the main page mounted, from any window.
shell::Outcome boot_stage(std::string stage, std::optional<std::string> detail,
                          std::shared_ptr<WebviewHealth> health, shell::Webview webview);
shell::Outcome ui_pong(std::uint64_t nonce, std::shared_ptr<WebviewHealth> health);

// boot_stage's work with the monotonic time given.
void boot_stage_record(WebviewHealth& health, std::string_view label, std::string_view stage,
                       std::optional<std::string_view> detail, SteadyTime now);

// Writes a health note; it is also sent as a crash report while fewer than 20 notes came before
// it (every note when no `WebviewHealth` is registered).
void webview_health_note(const shell::App& app, std::string_view message,
                         const HealthFields& fields);
void webview_health_note(WebviewHealth* health, std::string_view message,
                         const HealthFields& fields);

// "true" in a remote desktop session, else "false".
std::string remote_session_text();

// A modal dialog counted as open, for the hang watchdog. Released when it is destroyed or when
// release() is called; a mark released before the main loop counted it is never counted.
class ModalDialogMark {
 public:
  struct Record;  // the state the main loop's counting step shares
  explicit ModalDialogMark(std::shared_ptr<Record> record);
  ModalDialogMark(ModalDialogMark&&) noexcept = default;
  ModalDialogMark& operator=(ModalDialogMark&&) noexcept = default;
  ~ModalDialogMark();

  void release();

 private:
  std::shared_ptr<Record> record_;
};

// A new mark, counted on the main loop (never, when the loop is gone). `clock` stamps
// `modal_dialog_changed_ms`.
ModalDialogMark modal_dialog_mark(const shell::App& app, MillisClock clock = {});

// Marks the main page not mounted and clears its stage (its time stays).
void main_page_reset(const shell::App& app);

// Asks the main web view to reload; a missing web view or a refused request is a Warn line.
void main_webview_reload(const shell::App& app);

// "Tessary could not display its window." and the support paragraph.
std::string fatal_message_text();

// Puts up the fatal message box through the main loop: once per process, never while the main
// page is mounted. The box holds a modal-dialog mark until it closes. Needs the
// `platform::Dialogs` state; without it nothing is shown.
void fatal_window_message(const shell::App& app);

// Starts one health check on a thread of its own unless the main page has not mounted: two
// pings ("tessary://ping" to "main") with 3 s and 5 s to answer; without an answer a note with
// the reason, then (unless the quit guard reports unsaved work) a reset, a reload and a boot
// watchdog. Returns at once.
void webview_health_check(const shell::App& app, std::string reason);
void webview_health_check(const shell::App& app, std::string reason, Sleeper sleeper);
// The check's thread body.
void webview_health_check_run(const shell::App& app, const std::string& reason,
                              const Sleeper& sleeper);

// The boot watchdog's loop, one tick at a time.
class BootWatchdog {
 public:
  BootWatchdog(shell::App app, SteadyTime start);
  // One tick after its sleep; false when the watchdog stops (mounted, no state, the second
  // timeout, or the application's loop has ended).
  bool tick(SteadyTime now);

 private:
  shell::App app_;
  SteadyTime start_;
  bool retried_ = false;
};

// Starts the "boot-watchdog" thread unless one runs. Returns at once.
void boot_watchdog_start(const shell::App& app);
void boot_watchdog_start(const shell::App& app, Sleeper sleeper);

}  // namespace tessary::webview_health
