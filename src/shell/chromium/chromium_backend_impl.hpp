#pragma once

// The Chromium backend's state, shared by the files that drive the browser:
//   chromium_backend.cpp  the backend's public calls (any thread) and the I/O thread's core
//   chromium_targets.cpp  the browser's events, its targets and sessions, the windows
//   chromium_requests.cpp request interception and the IPC carriages (requests, the binding)
//   chromium_delivery.cpp web messages, events, channel messages and scripts into pages
//   chromium_printing.cpp printing and PDF export
// Threads: `mutex` guards the members below it up to "I/O thread only"; everything else is the
// I/O thread's (the one that runs `io`, the browser pipe and every `post`), and `workers`
// decode and answer large calls off it (answer_off_thread).

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "base/json/reader.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/system_random.hpp"
#include "base/text/ascii.hpp"
#include "base/text/base64.hpp"
#include "shell/chromium/browser_process.hpp"
#include "shell/chromium/cdp_connection.hpp"
#include "shell/chromium/chromium_backend.hpp"
#include "shell/chromium/page_shim.hpp"
#include "shell/chromium/x11_display.hpp"
#include "shell/json_text.hpp"
#include "shell/page_url.hpp"

namespace tessary::shell::chromium {

using nlohmann::json;
using shell::detail::json_quote;

// What the backend's files share; only they include this header.
namespace backend {

constexpr std::string_view kLog = "tessary::shell::chromium";
constexpr std::string_view kAppHost = "tessary.localhost";
constexpr std::string_view kIpcHost = "ipc.localhost";
constexpr std::string_view kLocalhost = ".localhost";
constexpr std::string_view kKeyHeader = "Tessary-Invoke-Key";
constexpr std::string_view kResponseHeader = "Tessary-Response";
// "<upload>/<index>/<count>" on each part of a raw call whose body comes in parts, each part's
// bytes as base64 text.
constexpr std::string_view kBodyPartHeader = "Tessary-Body-Part";
constexpr std::string_view kBindingName = "ipc";
constexpr auto kCloseGrace = std::chrono::seconds(5);
constexpr auto kFrameWait = std::chrono::seconds(10);
// How often a desktop window's state and bounds are read: the protocol reports no change of
// either.
constexpr auto kWindowPoll = std::chrono::milliseconds(250);
// How long a geometry query of the shell waits for the browser.
constexpr auto kGeometryWait = std::chrono::seconds(3);
// How long the process that asks the running browser for a window may take.
constexpr auto kWindowRequestWait = std::chrono::seconds(15);
// A close of a desktop window is first put to its page as an unload prompt, held by a
// listener in a world of ours, so the browser asks us and a person's close becomes a close
// request; only the program closes windows. The prompt also precedes a navigation, which is
// told apart by the navigation the frame reported just before it.
constexpr std::string_view kHoldWorld = "tessary-window";
constexpr std::string_view kHoldScript =
    "window.addEventListener('beforeunload', function (event) { event.preventDefault(); "
    "event.returnValue = ''; });";
// A navigation the frame reported counts for the prompt that follows it within this time.
constexpr auto kNavigationPromptWindow = std::chrono::seconds(5);

inline std::optional<std::string> header_of(const json& headers, std::string_view name) {
  if (!headers.is_object()) return std::nullopt;
  for (const auto& [key, value] : headers.items()) {
    if (text::ascii_iequal(key, name) && value.is_string()) return value.get<std::string>();
  }
  return std::nullopt;
}

inline std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Compares in time that depends only on the lengths.
inline bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

struct BodyPart {
  std::string upload;
  std::size_t index = 0;
  std::size_t count = 0;
};

inline std::optional<BodyPart> parse_body_part(std::string_view text) {
  std::size_t first = text.find('/');
  std::size_t second = first == std::string_view::npos ? first : text.find('/', first + 1);
  if (second == std::string_view::npos || first == 0) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::size_t> {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::size_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
  };
  auto index = number(text.substr(first + 1, second - first - 1));
  auto count = number(text.substr(second + 1));
  if (!index || !count || *index >= *count) return std::nullopt;
  return BodyPart{std::string(text.substr(0, first)), *index, *count};
}

inline json header_list(const std::vector<std::pair<std::string, std::string>>& headers) {
  json list = json::array();
  for (const auto& [name, value] : headers) list.push_back({{"name", name}, {"value", value}});
  return list;
}

// The shell's error sentence as a JSON text.
inline std::string error_text(std::string_view sentence) { return json_quote(sentence); }

// A fresh document token: 128 random bits as 32 lower-case hex digits.
inline std::string document_token() {
  std::optional<std::string> token = system_random_hex_16();
  if (!token) panic("no random source for document tokens");
  return std::move(*token);
}

// 128 random bits as hex, for the placeholder page of a window the browser is asked for.
inline std::string window_nonce() { return document_token(); }

// The reason code of a renderer's end, by the engine's status word: 3 crashed, 2 terminated,
// 5 out of memory, 4 failed to launch, else 0 (unexpected).
inline int crash_reason_code(std::string_view status) {
  if (status == "crashed") return 3;
  if (status == "killed") return 2;
  if (status == "oom") return 5;
  if (status == "failed to launch") return 4;
  return 0;
}

// A script that must run only in the top frame.
inline std::string main_frame_only(const std::string& source) {
  return "if (window === window.top) {\n" + source + "\n}";
}

}  // namespace backend

using namespace backend;

struct ChromiumBackend::Impl : std::enable_shared_from_this<Impl> {
  struct ContextInfo {
    std::string frame_id;
    std::string origin;
    std::string unique_id;
    bool is_default = false;
  };
  struct Session {
    std::string label;
    std::string target_id;
    bool main = false;
    std::map<int, ContextInfo> contexts;
    std::map<std::string, std::string> frames;  // frame id -> committed URL
    // Whether the main frame's latest document, let through by the request interception, has
    // been reported loaded, and the time origin of the last document reported (0 until read):
    // a refused navigation or download starts and stops loading too, but keeps the document,
    // which is not reported again.
    bool load_reported = true;
    double reported_document = 0;
    // A window a page opened, or a frame of one: its requests stay ours (the application's
    // hosts answered here, never by the network), but it is no web view of the shell's and
    // gets neither the page side nor the IPC. `decided` once its window's hook let it load.
    bool popup = false;
    bool decided = true;
    // A desktop window's main frame: when it last reported a navigation of its document (one
    // that runs the unload prompt), and the unique id of its current document's world of ours.
    std::optional<std::chrono::steady_clock::time_point> navigation_asked = std::nullopt;
    std::string hold_context{};
  };
  // A web message whose posted objects are being read.
  struct PendingMessage {
    WebMessage message;
    bool ready = false;
  };
  // A desktop window as the browser last reported it (logical pixels).
  struct Bounds {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    std::string state;  // "normal", "minimized", "maximized" or "fullscreen"
  };
  struct WindowState {
    std::string label;
    std::string target_id;
    std::string session;  // empty until attached
    std::string url;
    // The page's calls carry the token of their document, which the scripts gave it; the
    // shell's key for the page goes with the document that committed last. A navigation swaps
    // the scripts to a new token before its request goes on, but the page (and the key) change
    // only when a document commits: one that never does (a download, a 204) leaves the page as
    // it was.
    std::string key;               // the shell's, for the committed document
    std::string token;             // the committed document's
    std::string script_token;      // the one the registered scripts carry
    std::string coming_url;        // the address of the document the scripts are for
    bool committed_early = false;  // its commit was seen by its context, before its report
    std::vector<std::string> script_ids;
    double width = 0;
    double height = 0;
    bool closing = false;
    std::optional<std::string> prepared_url;
    std::string reloaded_key;  // the page that was loaded again for a missing page side  //
                               // navigate_to's, until its document request
    std::vector<std::move_only_function<void(WindowState&)>> queued;  // until attached
    std::deque<std::shared_ptr<PendingMessage>> messages;             // in the order posted
    // Desktop only: the configured title, the placeholder page the browser was asked to open
    // the window on (its nonce), the browser's window id, the bounds last read, the state last
    // asked for, and the place and size asked for while the window was not in its normal
    // state (applied when it is shown).
    std::string title;
    std::string placeholder;
    int window_id = 0;
    std::optional<Bounds> seen;
    std::string asked_state = "normal";
    std::optional<std::pair<double, double>> pending_place;
    std::optional<std::pair<double, double>> pending_size;
    // The inner size given before the window manager framed the window, given again once its
    // first page has loaded: the browser sizes a window it has just mapped without its frame.
    std::optional<std::pair<double, double>> settle_size;
  };
  // The parts of a raw call's body received so far.
  struct Upload {
    std::string label;
    std::size_t next = 0;
    std::size_t count = 0;
    Bytes body;
  };

  explicit Impl(ChromiumOptions options) : options(std::move(options)) {}

  const ChromiumOptions options;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      boost::asio::make_work_guard(io)};
  boost::asio::thread_pool workers{2};
  std::thread thread;
  std::shared_ptr<CdpConnection> cdp;

  std::mutex mutex;  // guards the members below
  std::weak_ptr<BackendHost> host;
  std::vector<InitScript> scripts;
  std::vector<std::string> schemes;
  std::map<std::string, std::uint64_t, std::less<>> pages;  // label -> page shown
  std::set<std::string, std::less<>> open_windows;          // created and not yet gone
  pid_t pid = 0;
  bool launched = false;
  bool stopped = false;
  bool running = false;       // the I/O thread runs the pipe
  bool browser_gone = false;  // the pipe closed

  // I/O thread only.
  std::unique_ptr<BrowserProcess> process;
  std::map<std::string, Session, std::less<>> sessions;
  std::map<std::string, WindowState, std::less<>> windows;
  std::map<std::string, Upload> uploads;  // by session, frame and the page's upload number
  std::vector<std::string> initial_targets;
  bool pipe_closed = false;
  std::map<std::string, std::string> window_requests;  // desktop: placeholder nonce -> label

  std::shared_ptr<BackendHost> host_ptr();

  void send(const std::string& session, std::string method, json params = json::object(),
            CdpCallback callback = {});

  // Runs `work` on the I/O thread.
  void post(std::move_only_function<void(Impl&)> work);

  // Runs `work` on `label`'s window once it is attached, on the I/O thread.
  void with_window(std::string label, std::move_only_function<void(WindowState&)> work);

  WindowState* window_of(const Session& session);

  json fetch_patterns();

  std::vector<std::string> page_scripts(const std::string& key);

  // Enables what every frame target needs: interception, the binding, the page's scripts and
  // the auto-attach of its own out-of-process frames. `done` runs after the last of them.
  void prepare_session(const std::string& session, const std::string& key,
                       std::vector<std::string>* script_ids, std::move_only_function<void()> done);

  // Registers the page's scripts for the next documents of `session`, then runs `done`. The
  // browser handles a session's calls in order and holds Page calls while a document request is
  // paused, so `done` does not wait for the answers: whatever it sends next (the paused
  // document's answer, a navigation) comes after the scripts.
  void add_scripts(const std::string& session, const std::string& key,
                   std::vector<std::string>* script_ids, std::move_only_function<void()> done);

  // ---- the browser, its targets and windows (chromium_targets.cpp) ----
  // ---- browser ----

  void on_event(std::string_view method, json& params, std::string_view session_id);

  void note_reported_document(std::string session_id);

  // A document that moved to another process as it committed may never report its load
  // event (nor its commit): a main frame that stopped loading without one is asked whether its
  // document is complete and new, and is then reported finished at its own address.
  void confirm_load(std::string session_id);

  // The first document after a move to another process can miss the scripts registered for
  // it. An application page without its page side is loaded again, once per page.
  void check_page_side(std::string session_id, std::string unique_id);

  // Reads the committed URL of every frame of `session_id` from the browser.
  void refresh_frames(std::string session_id);

  void on_closed();

  void target_gone(const std::string& target_id);

  // A new page of the browser, paused before it runs. One without an opener is a window we
  // created: headless, it is announced before the answer that names it and runs on; on a
  // desktop, it is the application window we asked for on a placeholder page, and any other
  // (a person's new browser window, tab or private window: Ctrl+N, Ctrl+T, Ctrl+Shift+N) is
  // closed, so no window with an address bar is ever left open. Any other page is a window a
  // page of ours (or a window one of them opened) asked for: its window's hook decides, at
  // once or at its first document request when it starts blank; let run, it stays under our
  // request interception. One that no page of ours opened is closed: nothing a page opens runs
  // unwatched.
  void page_attached(const json& params);

  void refuse_popup(const std::string& label, const std::string& target_id);

  // What a popup's session (or one of its frames') needs: our request interception, for it
  // and for the frames and windows it opens, and nothing of the page side.
  void prepare_popup(const std::string& session);

  // A request of a popup: its first document is its window hook's to allow; the application's
  // hosts are answered here, the IPC refused.
  void popup_request(const std::string& session_id, Session& session, json& params);

  // A download from a frame of one of our windows: its window's hook may cancel it.
  void download_begins(const json& params);

  // An out-of-process frame or a worker of one of our pages, paused before it runs.
  void child_attached(const std::string& parent_id, json& params);

  // ---- desktop windows ----

  // Whether `url` is the placeholder page a desktop window was opened on (no page of ours).
  static bool on_placeholder(const WindowState& window, std::string_view url);

  // Asks the running browser for an application window on a placeholder page that names it;
  // the window arrives as a new page (page_attached), which `adopt` makes `window`'s.
  void request_window(WindowState& window);

  // Waits for the process that asked for a window, without holding the pipe's thread.
  void reap_request(pid_t child, std::chrono::steady_clock::time_point deadline);

  // The requested window `label` arrived as `target_id`, attached as `session`, paused.
  void adopt(const std::string& label, const std::string& session, const std::string& target_id);

  // The configured size (or the one asked for since), the place asked for, and the state the
  // shell asked for so far.
  void first_geometry(WindowState& window);

  // Puts the window in `state`. The browser restores a window asynchronously and drops a move
  // or resize until it has: what was asked for meanwhile is applied once the window is seen in
  // its normal state (window_seen), then the window is maximized when that was asked.
  void apply_state(WindowState& window, const std::string& state);

  void apply_pending(WindowState& window);

  // Moves (logical pixels) or resizes (inner size) a window now when it is in its normal
  // state, else once it is (shown again, or restored).
  void place(WindowState& window, std::optional<std::pair<double, double>> at,
             std::optional<std::pair<double, double>> size);

  static std::optional<Bounds> bounds_from(const json& result);

  // Reads every desktop window's state and bounds and reports what changed: minimize and
  // restore as resizes (with the minimized state), moves as moves.
  void poll_windows();

  void window_seen(WindowState& window, const Bounds& now);

  // The main frame's new document of the application's origin has our world: it gets the
  // configured title and the user activation without which the browser skips the unload
  // prompt. A foreign document gets neither, so a close of its window is not held.
  void hold_ready(const std::string& session_id, Session& session, std::string unique_id);

  static std::string title_script(const std::string& title);

  // Keeps a desktop window's title the configured one when its page names itself.
  void title_changed(const json& info);

  void apply_title(WindowState& window);

  // The unload prompt of a desktop window's page. Before a navigation the frame reported, or
  // while the program closes the window or the browser, the page may go; otherwise a person
  // (or the window manager) asked to close the window, which the shell decides.
  void unload_prompt(const std::string& session_id, Session& session);

  // A renderer of a window's page ended: the engine gives its status and code.
  void target_crashed(const json& params);

  // ---- windows ----

  void create(WindowConfig config, std::string url);

  void created(const std::string& label, const std::string& target_id, std::string url);

  void attached(const std::string& label, const std::string& session_id, std::string url);

  // A navigation of ours: the new document's token and scripts are in place before it starts,
  // since the browser may create a document that moves to another process before it has
  // applied what was sent while its request was paused.
  void navigate_to(WindowState& window, const std::string& url);

  // Loads the document shown now again, as a navigation of ours.
  void reload_page(WindowState& window);

  // A coming main document: the scripts swapped to carry a new token, before the document's
  // request goes on. The page stays until a document commits.
  void prepare_document(WindowState& window, const std::string& url,
                        std::move_only_function<void()> go);

  // A new document committed in the main frame: a new page, whose key its token stands for.
  void commit_page(WindowState& window, const std::string& url);

  // The shell's key for a call that carries `token`: the page's when the token is its
  // document's, else none (which the shell refuses).
  static std::string key_for(const WindowState* window, std::string_view token);

  // ---- request interception and the IPC carriages (chromium_requests.cpp) ----
  // ---- requests ----

  // Where a request goes: the application's pages, the IPC, a custom scheme, or elsewhere.
  struct Target {
    enum Kind { kOther, kAsset, kIpc, kScheme } kind = kOther;
    std::string scheme;
    std::string path;  // the request's target (path and query) on our hosts
  };

  Target target_of(const std::string& url);

  void request_paused(const std::string& session_id, Session& session, json& params);

  void fulfill(const std::string& session_id, const std::string& request_id, int status,
               const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body);

  void fulfill_with(const std::string& session_id, const std::string& request_id,
                    const UriSchemeResponse& response);

  void serve_asset(const std::string& session_id, const std::string& request_id,
                   std::string target);

  // The request's body: decoded ahead on a worker for a large request (predecode), else here.
  static Bytes request_body(json& request);

  static Headers request_headers(const json& headers, bool drop_key);

  void serve_scheme(const std::string& session_id, const std::string& request_id,
                    const std::string& scheme, const std::string& label, json& request);

  bool is_app_origin(std::string_view origin) const { return origin == kAppOrigin; }

  // The origin of the frame a request or context belongs to, by the guard's rule: protocol and
  // host of its committed URL.
  static std::string frame_origin(const Session& session, const std::string& frame_id);

  void raw_call(const std::string& session_id, Session& session, const std::string& request_id,
                json& request, const std::string& frame_id, const std::string& target);

  // On a worker, for a large message: a paused request's body decoded, and a body part's base64
  // text too, so the I/O thread only moves the bytes.
  static void predecode(json& message);

  // Keeps one part of a large body. False when the request is answered here: a part before the
  // last (204), or one out of order. With the last, `body` becomes the whole body. Only parts
  // that carry the page's key are kept; any other goes on to the shell as it came, which
  // refuses it.
  bool take_part(const std::string& session_id, const Session& session,
                 const std::string& request_id, const std::string& frame_id, const json& headers,
                 std::string_view part_header, Bytes& body, std::optional<bool> decoded,
                 const std::vector<std::pair<std::string, std::string>>& cors);

  static std::size_t answer_size(const InvokeResponse& response);

  // Encodes and sends an answer: a small one at once on the answering thread, a large one on
  // a worker, so neither the main loop nor the pipe waits for a long encoding.
  void answer_off_thread(std::move_only_function<void()> answer, std::size_t size);

  // ---- the binding carriage ----

  void binding_called(const std::string& session_id, Session& session, json& params);

  // ---- what goes into pages (chromium_delivery.cpp) ----
  // ---- web messages ----

  // A web message of a page, with the paths of the files posted along as the engine reports
  // them. Messages reach the listeners in the order their window's pages posted them.
  void web_message(const std::string& session_id, const Session& session, const ContextInfo& info,
                   std::string_view text, const json& envelope);

  // The paths of the posted objects, in order: a file's path, none for anything else.
  void read_files(const std::string& session_id, const std::string& label, const std::string& list,
                  std::shared_ptr<PendingMessage> pending);

  // Hands the window's messages that are ready, up to the first that is not, to the shell.
  void flush_messages(const std::string& label);

  // The exact text of the top-level member `name` of the JSON object `text`.
  static std::optional<std::string> raw_member(std::string_view text, std::string_view name);

  // ---- printing (chromium_printing.cpp) ----

  // Reads the stream `handle` to its end, then hands the bytes to `done`.
  void read_stream(std::string session, std::string handle, std::shared_ptr<std::string> bytes,
                   std::shared_ptr<PdfCallback> done);

  // Opens the print flow of the main frame's document from a world of our own, where the
  // document's scripts cannot have replaced window.print; deferred, so the evaluation does not
  // wait for the flow. `taken` gets the engine's refusal, if any.
  void print_page(const std::string& label,
                  std::shared_ptr<std::promise<std::expected<void, std::string>>> taken);

  // ---- driving pages ----

  // The default context of the first frame of `window` whose URL starts with `prefix` (the main
  // frame for an empty prefix): its session and unique id.
  std::optional<std::pair<std::string, std::string>> find_context(const WindowState& window,
                                                                  const std::string& prefix);

  // The default context of the main frame of `window` when its document is the application's
  // own, by the origin the engine gave the context and by the frame's committed address: where
  // events and channel messages may go. A foreign document gets nothing.
  std::optional<std::pair<std::string, std::string>> find_app_context(const WindowState& window);

  void evaluate_when_ready(
      std::string label, std::string expression, std::string prefix,
      std::chrono::steady_clock::time_point deadline,
      std::shared_ptr<std::promise<std::expected<std::string, std::string>>> promise);
};

}  // namespace tessary::shell::chromium
