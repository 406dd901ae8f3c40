#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/blocking.hpp"
#include "base/async/change_signal.hpp"
#include "base/async/clock.hpp"
#include "base/async/mutex.hpp"
#include "base/guarded.hpp"
#include "computer/call_claim.hpp"
#include "computer/claims.hpp"
#include "computer/policy_book.hpp"
#include "computer/ref_node.hpp"
#include "local_mcp/computer_use_link.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/notifications.hpp"
#include "token_store/session_key.hpp"

namespace tessary::computer {

inline constexpr std::string_view kPolicyFileName = "computer-use.bin";
inline constexpr std::string_view kChangedEvent = "computer-use:changed";
inline constexpr std::string_view kActingEvent = "computer-use:acting";
inline constexpr std::string_view kLogTarget = "app_lib::computer";

// The agent acting now and the app it acts in.
struct ActingRecord {
  std::string agent_id;
  std::string app_name;

  friend bool operator==(const ActingRecord&, const ActingRecord&) = default;
};

// An ask for an app, or a short grant of one.
struct AppRecord {
  std::string person_id;
  std::string agent_id;
  AllowedApp app;  // always false
  std::chrono::steady_clock::time_point expires_at;
};

inline constexpr std::chrono::seconds kAskLifetime{600};
inline constexpr std::chrono::seconds kShortGrantLifetime{1800};

// One entry of the snapshot ledger; its contents belong to the element-reference code.
struct SnapshotEntry {
  std::string id;
  std::string app;        // the resolved app's id
  std::uint64_t run = 0;  // the process id of the app's instance
};

// The reference nodes of one recorded snapshot, by "ref_id".
struct SnapshotRefNodes {
  std::string snapshot_id;
  std::unordered_map<std::string, RefNode> nodes;
};

// An agent's latest screenshot: a whole display or one app window, in the helper's screen
// coordinates, and the size of the picture sent.
struct ScreenFrame {
  std::string agent;
  std::string app_name;  // empty for a display
  std::string app_id;    // the resolved app's id; empty for a display
  std::string id;        // the display's or the window's id
  std::uint64_t pid = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double picture_width = 0;
  double picture_height = 0;
  bool whole_screen = false;

  friend bool operator==(const ScreenFrame&, const ScreenFrame&) = default;
};

// A frame the native computer tool took, with the Unix second it was recorded.
struct NativeFrame {
  ScreenFrame frame;
  std::uint64_t recorded_at = 0;
};

class ComputerDesktop;

// An approval card shown to the person for an agent, with the monotonic instant it was shown.
struct CardedCard {
  PendingCard card;
  std::chrono::steady_clock::time_point carded_at;
};

// Where the state keeps its file and how it reaches the windows; injected so tests can point it
// at a temporary folder and watch the events.
struct ComputerEnvironment {
  token_store::SessionKeyCache* keys = nullptr;
  // The application data folder, or none when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  // Sends an application event with its JSON payload to every window; failures are ignored.
  std::function<void(std::string_view event, std::string_view payload)> emit;
  // Enables or disables the tray's item that stops computer use; unset when there is no tray.
  std::function<void(bool enabled)> tray_stop_enabled;
  // The helper that ending a cursor session starts; none when it has no location.
  std::optional<std::filesystem::path> helper;
  // Runs the start-up load and the in-use watchdog; without one the load runs on the caller's
  // thread.
  boost::asio::any_io_executor executor;
  // The time of the in-use stamp and of its watchdog; the system clock when none.
  async::Clock* clock = nullptr;
  // What Esc-to-stop uses; without shortcuts, notifications and a blocking pool the start-up
  // load installs no escape hook.
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;
  std::shared_ptr<platform::Notifications> notifications;
  async::BlockingPool* blocking = nullptr;
};

// The canonical path of the running executable as UTF-8, a leading "\\?\" removed; none when
// it cannot be found, canonicalised or read as UTF-8. Linux paths never carry that prefix, so it
// is not required here.
std::optional<std::string> own_exe_path();

// Where the cursor overlay's session stands.
enum class OverlayPhase { kNotStarted, kActive, kOff };

struct OverlaySession {
  OverlayPhase phase = OverlayPhase::kNotStarted;
  std::string session_id;        // the helper session while active
  std::uint64_t generation = 0;  // raised each time the session is taken away
};

// What the in-use flag and the key tools tell the escape hook.
struct EscapeUseBegan {
  std::optional<std::string> agent_name;
};
struct EscapeUseEnded {};
struct EscapeSuspensionChanged {};
using EscapeEvent = std::variant<EscapeUseBegan, EscapeUseEnded, EscapeSuspensionChanged>;

class EscapeShortcut;

// The call claims ledger and the state of its file, which change together.
struct CallClaims {
  ClaimsLedger ledger;
  ClaimsFile file;
};

// The one state of computer use, created once at start-up and never replaced. Each guarded
// member is reached only under its own lock, held only for a read or a short change, never
// across an await or a helper run. Where two are held at once the inner one is a GuardedAfter
// of the outer: the book before allowed_now and before asks, the ledger before the reference
// nodes, the cursor session before its label.
class ComputerState {
 public:
  explicit ComputerState(ComputerEnvironment environment);
  ComputerState(const ComputerState&) = delete;
  ComputerState& operator=(const ComputerState&) = delete;

  const ComputerEnvironment& environment() const { return environment_; }
  async::Clock& clock() const;

  async::ChangeSignal stop_counter;   // raised only by the person's stop
  async::ChangeSignal policy_signal;  // raised after changes of the policy
  std::atomic<std::uint64_t> reset_epoch{0};
  // Raised by every call of the person's main switch as it begins: the latest call is the one
  // whose word holds.
  std::atomic<std::uint64_t> switch_calls{0};
  async::AsyncMutex call_lock;

  Guarded<PolicyBook> book;

  Guarded<std::deque<SnapshotEntry>> ledger;
  // Never emptied with the ledger; entries leave only when newer snapshots push them out.
  GuardedAfter<std::deque<SnapshotRefNodes>, std::deque<SnapshotEntry>> ref_nodes;

  Guarded<std::optional<ActingRecord>> acting;

  Guarded<std::optional<std::chrono::steady_clock::time_point>> in_use;  // on clock()
  // Set while a key tool sends Esc for an agent, so that this Esc stops nothing.
  std::atomic<bool> typing{false};
  // Esc-to-stop, once the start-up load installed it.
  std::shared_ptr<EscapeShortcut> escape;

  Guarded<OverlaySession> overlay_session;
  GuardedAfter<std::optional<std::string>, OverlaySession> overlay_label;
  // Held by the one cursor session start in flight, never by anything else.
  async::AsyncMutex overlay_start_lock;

  GuardedAfter<std::vector<AppRecord>, PolicyBook> allowed_now;
  GuardedAfter<std::vector<AppRecord>, PolicyBook> asks;

  const std::uint64_t started_at;
  const std::optional<std::string> own_exe;

  Guarded<CallClaims> claims;

  // The approval card last shown for each agent.
  Guarded<std::map<std::string, CardedCard>> carded;

  // The latest screenshot of each agent, oldest first; the native tool's own pictures; the
  // desktop's accessibility and monitor ports (none: this platform's stand-ins).
  Guarded<std::vector<ScreenFrame>> frames;
  Guarded<std::vector<NativeFrame>> native_frames;
  Guarded<std::shared_ptr<ComputerDesktop>> desktop;

  // The built-in computer server's MCP session.
  local_mcp::McpSessionSlot mcp_session;

  // Set once; later calls keep the first value and return false.
  bool acting_hook_set(std::function<void(const std::optional<ActingRecord>&)> hook);
  std::function<void(const std::optional<ActingRecord>&)> acting_hook() const;
  bool in_use_hook_set(std::function<void(const EscapeEvent&)> hook);
  std::function<void(const EscapeEvent&)> in_use_hook() const;
  bool device_name_set(std::string name);
  std::optional<std::string> device_name() const;

  // Held by every save from taking the book's copy to the rename, so saves from any thread land
  // whole and in the order of their copies.
  std::mutex save_mutex;

 private:
  ComputerEnvironment environment_;
  mutable std::mutex once_mutex_;
  std::function<void(const std::optional<ActingRecord>&)> acting_hook_;
  std::function<void(const EscapeEvent&)> in_use_hook_;
  std::optional<std::string> device_name_;
};

// Runs `f` on the state's blocking pool, named explicitly so that it works on any thread, not
// only on a runtime's workers; without a pool (a state made for a test) it runs here.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> computer_run_blocking(const ComputerState& state,
                                                                       F f) {
  if (async::BlockingPool* pool = state.environment().blocking) {
    co_return co_await async::run_blocking(*pool, std::move(f));
  }
  co_return f();
}

// A copy of the book.
PolicyBook policy_book_snapshot(ComputerState& state);
// The person's "enabled"; false without a person id or for a person not in the book.
bool policy_book_person_enabled(ComputerState& state, const std::optional<std::string>& person_id);

// Writes `book` to the sealed policy file. Errors: "no app data folder", the system's text, the
// key's or the sealing error's text. Logs nothing.
std::expected<void, std::string> computer_policy_save(ComputerState& state, const PolicyBook& book);
// Saves the state's current book, copied under the save lock.
std::expected<void, std::string> computer_book_save(ComputerState& state);

// Updates the tray's stop item and emits "computer-use:changed" with a null payload.
void computer_emit_changed(ComputerState& state);
// Emits "computer-use:acting" with {"agentId","appName"} or null.
void computer_emit_acting(ComputerState& state, const std::optional<ActingRecord>& record);
// Replaces the acting record; calls the acting hook only when the value changes.
void computer_set_acting(ComputerState& state, std::optional<ActingRecord> record);

// The person's stop: everybody disabled, grants and asks dropped, stop_counter raised, ledger
// emptied, the book saved and "computer-use:changed" emitted. Whether the book reached disk.
bool computer_stop_by_person(ComputerState& state);

// Enables the person when stop_counter still holds `expected_stop_count` and, when
// `switch_call` is given, no later switch call has begun; otherwise false.
bool computer_person_enable_if_unstopped(ComputerState& state, std::string_view person_id,
                                         std::uint64_t expected_stop_count,
                                         std::optional<std::uint64_t> switch_call = std::nullopt);

// Begins a call of the person's main switch; its number for computer_switch_call_latest().
std::uint64_t computer_switch_call_begin(ComputerState& state);
// Whether no switch call began after call `switch_call`.
bool computer_switch_call_latest(const ComputerState& state, std::uint64_t switch_call);

// After a change of identity: raises reset_epoch, empties the ledger, grants and asks, raises
// policy_signal.
void computer_approvals_reset(ComputerState& state);

// Stamps the last agent action now; the first stamp after none sends "use began" to the in-use
// hook with the agent's name.
void computer_in_use_touch(ComputerState& state, std::optional<std::string> agent_name);
// Clears the stamp; clearing a set stamp sends "use ended" to the in-use hook.
void computer_in_use_clear(ComputerState& state);

// Byte-equal person and agent, ASCII case-insensitive app id and path.
bool app_record_matches(const AppRecord& record, std::string_view person_id,
                        std::string_view agent_id, std::string_view app_id, std::string_view path);
bool app_record_expired(const AppRecord& record, std::chrono::steady_clock::time_point now);

// Records an ask: drops expired asks and those matching the new one, then appends it with an
// expiry of now + 600 s.
void ask_record(ComputerState& state, std::string person_id, std::string agent_id, AllowedApp app,
                std::chrono::steady_clock::time_point now);

// Awaited by the start-up load before its announcement: the local MCP store's load.
using StoreLoadedWait = std::function<boost::asio::awaitable<void>()>;

// Start-up: loads the book from the sealed file (an empty book on any failure, nothing logged),
// sets the device name when given and unset, ends a cursor session left by an earlier run
// (deleting the helper home), installs the acting hook, awaits `store_loaded` (when given) and
// then emits "computer-use:changed".
boost::asio::awaitable<void> computer_state_load(ComputerState& state,
                                                 std::optional<std::string> device_name,
                                                 StoreLoadedWait store_loaded);
// Starts computer_state_load with the process's device display name as a task on the
// environment's executor and returns at once (without an executor it runs to its end first).
void computer_state_load_start(std::shared_ptr<ComputerState> state, StoreLoadedWait store_loaded);

}  // namespace tessary::computer
