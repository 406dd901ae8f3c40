#include "shell/chromium/chromium_backend.hpp"

#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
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
#include "base/text/base64.hpp"
#include "shell/chromium/browser_process.hpp"
#include "shell/chromium/cdp_connection.hpp"
#include "shell/chromium/page_shim.hpp"
#include "shell/chromium/x11_display.hpp"
#include "shell/json_text.hpp"
#include "shell/page_url.hpp"

namespace tessary::shell::chromium {

using nlohmann::json;
using shell::detail::json_quote;

namespace {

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

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return low(x) == low(y);
  });
}

std::optional<std::string> header_of(const json& headers, std::string_view name) {
  if (!headers.is_object()) return std::nullopt;
  for (const auto& [key, value] : headers.items()) {
    if (iequals(key, name) && value.is_string()) return value.get<std::string>();
  }
  return std::nullopt;
}

std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Compares in time that depends only on the lengths.
bool same_secret(std::string_view a, std::string_view b) {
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

std::optional<BodyPart> parse_body_part(std::string_view text) {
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

json header_list(const std::vector<std::pair<std::string, std::string>>& headers) {
  json list = json::array();
  for (const auto& [name, value] : headers) list.push_back({{"name", name}, {"value", value}});
  return list;
}

// The shell's error sentence as a JSON text.
std::string error_text(std::string_view sentence) { return json_quote(sentence); }

// A fresh document token: 128 random bits as 32 lower-case hex digits.
std::string document_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) panic("no random source for document tokens");
    filled += static_cast<std::size_t>(n);
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0xF]);
  }
  return token;
}

// 128 random bits as hex, for the placeholder page of a window the browser is asked for.
std::string window_nonce() { return document_token(); }

// The reason code of a renderer's end, by the engine's status word: 3 crashed, 2 terminated,
// 5 out of memory, 4 failed to launch, else 0 (unexpected).
int crash_reason_code(std::string_view status) {
  if (status == "crashed") return 3;
  if (status == "killed") return 2;
  if (status == "oom") return 5;
  if (status == "failed to launch") return 4;
  return 0;
}

// A script that must run only in the top frame.
std::string main_frame_only(const std::string& source) {
  return "if (window === window.top) {\n" + source + "\n}";
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || !png.starts_with(kSignature) || png.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value = (value << 8) | static_cast<unsigned char>(png[at + i]);
    }
    return value;
  };
  return std::pair{be32(16), be32(20)};
}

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

  std::shared_ptr<BackendHost> host_ptr() {
    std::lock_guard lock(mutex);
    return host.lock();
  }

  void send(const std::string& session, std::string method, json params = json::object(),
            CdpCallback callback = {}) {
    if (!cdp) {
      if (callback) callback(std::unexpected(CdpError{0, "the browser is not running"}));
      return;
    }
    if (!callback) {
      callback = [method](CdpResult result) {
        if (!result) log::warn(kLog, "{} failed: {}", method, result.error().message);
      };
    }
    cdp->send(std::move(method), std::move(params), session, std::move(callback));
  }

  // Runs `work` on the I/O thread.
  void post(std::move_only_function<void(Impl&)> work) {
    boost::asio::post(
        io, [self = shared_from_this(), work = std::move(work)]() mutable { work(*self); });
  }

  // Runs `work` on `label`'s window once it is attached, on the I/O thread.
  void with_window(std::string label, std::move_only_function<void(WindowState&)> work) {
    post([label = std::move(label), work = std::move(work)](Impl& self) mutable {
      auto it = self.windows.find(label);
      if (it == self.windows.end() || it->second.closing) return;
      if (it->second.session.empty()) {
        it->second.queued.push_back(std::move(work));
      } else {
        work(it->second);
      }
    });
  }

  WindowState* window_of(const Session& session) {
    auto it = windows.find(session.label);
    return it == windows.end() ? nullptr : &it->second;
  }

  json fetch_patterns() {
    std::vector<std::string> hosts = {std::string(kAppHost), std::string(kIpcHost)};
    {
      std::lock_guard lock(mutex);
      for (const std::string& scheme : schemes) hosts.push_back(scheme + std::string(kLocalhost));
    }
    json patterns = json::array();
    for (const std::string& host_name : hosts) {
      patterns.push_back(
          {{"urlPattern", "http://" + host_name + "/*"}, {"requestStage", "Request"}});
    }
    patterns.push_back(
        {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
    return patterns;
  }

  std::vector<std::string> page_scripts(const std::string& key) {
    std::vector<std::string> out = {page_shim(key)};
    std::lock_guard lock(mutex);
    for (const InitScript& script : scripts) {
      out.push_back(script.frames == InitScript::Frames::kMainFrameOnly
                        ? main_frame_only(script.source)
                        : script.source);
    }
    return out;
  }

  // Enables what every frame target needs: interception, the binding, the page's scripts and
  // the auto-attach of its own out-of-process frames. `done` runs after the last of them.
  void prepare_session(const std::string& session, const std::string& key,
                       std::vector<std::string>* script_ids, std::move_only_function<void()> done) {
    send(session, "Page.enable");
    send(session, "Runtime.enable");
    send(session, "Runtime.addBinding", {{"name", kBindingName}});
    send(session, "Fetch.enable", {{"patterns", fetch_patterns()}});
    send(session, "Target.setAutoAttach",
         {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    if (script_ids != nullptr) {
      // A window's scripts come with its first document's token (prepare_document).
      if (done) done();
      return;
    }
    add_scripts(session, key, nullptr, std::move(done));
  }

  // Registers the page's scripts for the next documents of `session`, then runs `done`. The
  // browser handles a session's calls in order and holds Page calls while a document request is
  // paused, so `done` does not wait for the answers: whatever it sends next (the paused
  // document's answer, a navigation) comes after the scripts.
  void add_scripts(const std::string& session, const std::string& key,
                   std::vector<std::string>* script_ids, std::move_only_function<void()> done) {
    std::string label = sessions[session].label;
    for (const std::string& source : page_scripts(key)) {
      CdpCallback track;
      if (script_ids != nullptr) {
        track = [self = shared_from_this(), label](CdpResult result) {
          auto it = self->windows.find(label);
          if (result && it != self->windows.end() && result->contains("identifier")) {
            it->second.script_ids.push_back((*result)["identifier"].get<std::string>());
          }
        };
      }
      send(session, "Page.addScriptToEvaluateOnNewDocument", {{"source", source}},
           std::move(track));
    }
    if (done) done();
  }

  // ---- browser ----

  void on_event(std::string_view method, json& params, std::string_view session_id) {
    if (session_id.empty()) {
      if (method == "Target.targetDestroyed") {
        target_gone(params.value("targetId", ""));
      } else if (method == "Target.attachedToTarget") {
        page_attached(params);
      } else if (method == "Target.detachedFromTarget") {
        sessions.erase(params.value("sessionId", ""));
      } else if (method == "Browser.downloadWillBegin") {
        download_begins(params);
      } else if (method == "Target.targetCrashed") {
        target_crashed(params);
      } else if (method == "Target.targetInfoChanged") {
        title_changed(params.value("targetInfo", json::object()));
      }
      return;
    }
    if (method == "Target.attachedToTarget") {
      child_attached(std::string(session_id), params);
      return;
    }
    if (method == "Target.detachedFromTarget") {
      sessions.erase(params.value("sessionId", ""));
      return;
    }
    auto it = sessions.find(session_id);
    if (it == sessions.end()) return;
    Session& session = it->second;
    if (method == "Fetch.requestPaused") {
      request_paused(std::string(session_id), session, params);
    } else if (method == "Runtime.bindingCalled") {
      binding_called(std::string(session_id), session, params);
    } else if (method == "Runtime.executionContextCreated") {
      const json& context = params["context"];
      const json& aux = context.value("auxData", json::object());
      std::string frame_id = aux.value("frameId", "");
      bool is_default = aux.value("isDefault", false);
      // A frame has one default context at a time; a document that left for another process
      // does not always report its context's end.
      if (is_default) {
        std::erase_if(session.contexts, [&](const auto& entry) {
          return entry.second.is_default && entry.second.frame_id == frame_id;
        });
      }
      session.contexts[context.value("id", 0)] = {frame_id, context.value("origin", ""),
                                                  context.value("uniqueId", ""), is_default};
      if (session.main && frame_id == session.target_id && aux.value("type", "") == "isolated" &&
          context.value("name", "") == kHoldWorld && context.value("origin", "") == kAppOrigin) {
        hold_ready(std::string(session_id), session, context.value("uniqueId", ""));
      }
      // The browser does not always report a commit that moved the page to another process.
      if (!session.frames.contains(frame_id)) refresh_frames(std::string(session_id));
      if (is_default && session.main && frame_id == session.target_id) {
        // Nor always in order: a new document in the main frame while one of ours is coming
        // is that document.
        WindowState* window = window_of(session);
        if (window != nullptr && window->token != window->script_token) {
          commit_page(*window, window->coming_url);
          window->committed_early = true;
        }
        check_page_side(std::string(session_id), context.value("uniqueId", ""));
      }
    } else if (method == "Runtime.executionContextDestroyed") {
      session.contexts.erase(params.value("executionContextId", 0));
    } else if (method == "Runtime.executionContextsCleared") {
      session.contexts.clear();
    } else if (method == "Page.frameRequestedNavigation" ||
               method == "Page.frameStartedNavigating") {
      // A move within the document ("sameDocument", "historySameDocument") runs no prompt,
      // nor does a link that opens another window.
      const std::string type = params.value("navigationType", "differentDocument");
      if (session.main && params.value("frameId", "") == session.target_id &&
          !type.ends_with("SameDocument") && type != "sameDocument" &&
          params.value("disposition", "currentTab") == "currentTab") {
        session.navigation_asked = std::chrono::steady_clock::now();
      }
    } else if (method == "Page.javascriptDialogOpening") {
      if (session.main && params.value("type", "") == "beforeunload") {
        unload_prompt(std::string(session_id), session);
      }
    } else if (method == "Page.frameNavigated") {
      const json& frame = params["frame"];
      std::string url = frame.value("url", "");
      session.frames[frame.value("id", "")] = url;
      if (session.main && !frame.contains("parentId")) {
        session.navigation_asked.reset();
        if (WindowState* window = window_of(session)) {
          window->url = url;
          // Once per document: its context may have been reported first. The placeholder a
          // desktop window was asked for on is no page of ours.
          const bool committed = std::exchange(window->committed_early, false);
          if (!committed && !on_placeholder(*window, url)) commit_page(*window, url);
        }
      }
    } else if (method == "Page.navigatedWithinDocument") {
      session.frames[params.value("frameId", "")] = params.value("url", "");
    } else if (method == "Page.frameDetached") {
      // A frame that moves to another process is detached here and lives on there.
      if (params.value("reason", "") != "swap") session.frames.erase(params.value("frameId", ""));
    } else if (method == "Page.frameStoppedLoading") {
      if (session.main && params.value("frameId", "") == session.target_id) {
        // A navigation that ended without a new document (refused, a download, a 204).
        session.navigation_asked.reset();
        if (!session.load_reported) confirm_load(std::string(session_id));
      }
    } else if (method == "Page.loadEventFired") {
      if (!session.main) return;
      session.load_reported = true;
      note_reported_document(std::string(session_id));
      WindowState* window = window_of(session);
      if (window == nullptr || on_placeholder(*window, window->url)) return;
      if (window->settle_size) {
        place(*window, std::nullopt, window->pending_size.value_or(*window->settle_size));
        window->settle_size.reset();
      }
      if (auto host = host_ptr()) host->page_load_finished(window->label, window->url);
    } else if (method == "Inspector.targetCrashed") {
      // A window's page reports its end with the engine's status at the browser
      // (Target.targetCrashed); this covers the frames in processes of their own.
      if (session.popup || session.main) return;
      log::warn(kLog, "a renderer of window {} crashed", session.label);
      ProcessFailure failure{.kind = session.main ? ProcessFailure::Kind::kRenderExited
                                                  : ProcessFailure::Kind::kFrameRenderExited,
                             .exit_code = 0,
                             .reason = "crashed",
                             .process_description = {}};
      if (auto host = host_ptr()) host->process_failed(session.label, std::move(failure));
    }
  }

  void note_reported_document(std::string session_id) {
    send(session_id, "Runtime.evaluate",
         {{"expression", "performance.timeOrigin"}, {"returnByValue", true}},
         [self = shared_from_this(), session_id](CdpResult result) {
           if (!result) return;
           auto it = self->sessions.find(session_id);
           const json& value = (*result)["result"];
           if (it == self->sessions.end() || !value.contains("value") ||
               !value["value"].is_number()) {
             return;
           }
           it->second.reported_document = value["value"].get<double>();
         });
  }

  // A document that moved to another process as it committed may never report its load
  // event (nor its commit): a main frame that stopped loading without one is asked whether its
  // document is complete and new, and is then reported finished at its own address.
  void confirm_load(std::string session_id) {
    send(session_id, "Runtime.evaluate",
         {{"expression",
           "document.readyState === 'complete' ? [location.href, performance.timeOrigin] : null"},
          {"returnByValue", true}},
         [self = shared_from_this(), session_id](CdpResult result) {
           if (!result) return;
           auto it = self->sessions.find(session_id);
           if (it == self->sessions.end() || it->second.load_reported) return;
           const json& value = (*result)["result"];
           if (!value.contains("value") || !value["value"].is_array() ||
               value["value"].size() != 2 || !value["value"][0].is_string() ||
               !value["value"][1].is_number()) {
             return;
           }
           const std::string url = value["value"][0].get<std::string>();
           const double document = value["value"][1].get<double>();
           it->second.load_reported = true;
           if (url.empty() || document == it->second.reported_document) return;
           it->second.reported_document = document;
           WindowState* window = self->window_of(it->second);
           if (window == nullptr || on_placeholder(*window, url)) return;
           window->url = url;
           if (auto host = self->host_ptr()) host->page_load_finished(window->label, url);
         });
  }

  // The first document after a move to another process can miss the scripts registered for
  // it. An application page without its page side is loaded again, once per page.
  void check_page_side(std::string session_id, std::string unique_id) {
    send(session_id, "Runtime.evaluate",
         {{"expression", "[location.protocol + '//' + location.host, typeof isTessaryShell]"},
          {"uniqueContextId", unique_id},
          {"returnByValue", true}},
         [self = shared_from_this(), session_id](CdpResult result) {
           auto it = self->sessions.find(session_id);
           if (!result || it == self->sessions.end()) return;
           const json value = (*result)["result"].value("value", json::array());
           if (value.size() != 2 || value[0] != kAppOrigin || value[1] != "undefined") return;
           WindowState* window = self->window_of(it->second);
           if (window == nullptr || window->reloaded_key == window->key) return;
           log::warn(kLog, "window {} lost its page side on a process change; loading it again",
                     window->label);
           window->reloaded_key = window->key;
           self->navigate_to(*window, window->url);
         });
  }

  // Reads the committed URL of every frame of `session_id` from the browser.
  void refresh_frames(std::string session_id) {
    send(session_id, "Page.getFrameTree", json::object(),
         [self = shared_from_this(), session_id](CdpResult result) {
           auto it = self->sessions.find(session_id);
           if (!result || it == self->sessions.end()) return;
           std::vector<const json*> todo = {&(*result)["frameTree"]};
           while (!todo.empty()) {
             const json* node = todo.back();
             todo.pop_back();
             const json& frame = (*node)["frame"];
             std::string url = frame.value("url", "");
             it->second.frames[frame.value("id", "")] = url;
             if (it->second.main && !frame.contains("parentId")) {
               if (WindowState* window = self->window_of(it->second)) window->url = url;
             }
             if (auto children = node->find("childFrames"); children != node->end()) {
               for (const json& child : *children) todo.push_back(&child);
             }
           }
         });
  }

  void on_closed() {
    pipe_closed = true;
    bool expected = false;
    {
      std::lock_guard lock(mutex);
      expected = stopped;
      browser_gone = true;
      pages.clear();
      open_windows.clear();
    }
    if (expected) return;
    log::error(kLog, "the browser's pipe closed: every web view is gone");
    auto host = host_ptr();
    if (!host) return;
    for (const auto& [label, window] : windows) {
      host->process_failed(label, {.kind = ProcessFailure::Kind::kBrowserExited,
                                   .exit_code = 0,
                                   .reason = "exited",
                                   .process_description = {}});
    }
  }

  void target_gone(const std::string& target_id) {
    std::erase_if(sessions, [&](const auto& entry) {
      return entry.second.popup && entry.second.target_id == target_id;
    });
    for (auto it = windows.begin(); it != windows.end(); ++it) {
      if (it->second.target_id != target_id) continue;
      std::string label = it->first;
      bool asked = it->second.closing;
      std::erase_if(sessions, [&](const auto& entry) { return entry.second.label == label; });
      std::erase_if(uploads, [&](const auto& entry) { return entry.second.label == label; });
      windows.erase(it);
      {
        std::lock_guard lock(mutex);
        pages.erase(label);
        open_windows.erase(label);
      }
      if (!asked) {
        if (auto host = host_ptr())
          host->window_event(label, {.kind = WindowEvent::Kind::kDestroyed});
      }
      return;
    }
  }

  // A new page of the browser, paused before it runs. One without an opener is a window we
  // created: headless, it is announced before the answer that names it and runs on; on a
  // desktop, it is the application window we asked for on a placeholder page, and any other
  // (a person's new browser window, tab or private window: Ctrl+N, Ctrl+T, Ctrl+Shift+N) is
  // closed, so no window with an address bar is ever left open. Any other page is a window a
  // page of ours (or a window one of them opened) asked for: its window's hook decides, at
  // once or at its first document request when it starts blank; let run, it stays under our
  // request interception. One that no page of ours opened is closed: nothing a page opens runs
  // unwatched.
  void page_attached(const json& params) {
    if (!params.value("waitingForDebugger", false)) return;
    std::string session = params.value("sessionId", "");
    const json& info = params["targetInfo"];
    std::string target_id = info.value("targetId", "");
    std::string opener = info.value("openerId", "");
    std::string opener_frame = info.value("openerFrameId", "");
    if (opener.empty()) {
      const std::string first_url = info.value("url", "");
      for (auto it = window_requests.begin(); it != window_requests.end(); ++it) {
        if (first_url.find(it->first) == std::string::npos) continue;
        std::string label = it->second;
        window_requests.erase(it);
        adopt(label, session, target_id);
        return;
      }
    }
    if (opener.empty() && opener_frame.empty()) {
      if (!options.headless && info.value("type", "") == "page") {
        log::warn(kLog, "closed a browser window that the application did not ask for");
        send("", "Target.closeTarget", {{"targetId", target_id}});
        return;
      }
      send(session, "Runtime.runIfWaitingForDebugger");
      send("", "Target.detachFromTarget", {{"sessionId", session}});
      return;
    }
    const Session* opened_by = nullptr;
    for (const auto& [id, candidate] : sessions) {
      if ((!opener.empty() && candidate.target_id == opener) ||
          (!opener_frame.empty() &&
           (candidate.target_id == opener_frame || candidate.frames.contains(opener_frame)))) {
        opened_by = &candidate;
        break;
      }
    }
    if (opened_by == nullptr) {
      log::warn(kLog, "closed a window that no page of ours opened");
      send("", "Target.closeTarget", {{"targetId", target_id}});
      return;
    }
    std::string label = opened_by->label;
    std::string url = info.value("url", "");
    if (!url.empty() && url != "about:blank") {
      auto host = host_ptr();
      if (host && !host->page_may(label, PageAsk::kNewWindow, url)) {
        refuse_popup(label, target_id);
        return;
      }
    }
    Session popup{
        .label = label, .target_id = target_id, .main = false, .contexts = {}, .frames = {}};
    popup.popup = true;
    popup.decided = !url.empty() && url != "about:blank";
    sessions[session] = std::move(popup);
    prepare_popup(session);
  }

  void refuse_popup(const std::string& label, const std::string& target_id) {
    log::info(kLog, "window {} refused a new window", label);
    send("", "Target.closeTarget", {{"targetId", target_id}});
  }

  // What a popup's session (or one of its frames') needs: our request interception, for it
  // and for the frames and windows it opens, and nothing of the page side.
  void prepare_popup(const std::string& session) {
    send(session, "Fetch.enable", {{"patterns", fetch_patterns()}});
    send(session, "Target.setAutoAttach",
         {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    send(session, "Runtime.runIfWaitingForDebugger");
  }

  // A request of a popup: its first document is its window hook's to allow; the application's
  // hosts are answered here, the IPC refused.
  void popup_request(const std::string& session_id, Session& session, json& params) {
    std::string request_id = params.value("requestId", "");
    std::string url = params["request"].value("url", "");
    bool document = params.value("resourceType", "") == "Document" &&
                    params.value("frameId", "") == session.target_id;
    if (!session.decided && document) {
      auto host = host_ptr();
      if (host && !host->page_may(session.label, PageAsk::kNewWindow, url)) {
        send(session_id, "Fetch.failRequest",
             {{"requestId", request_id}, {"errorReason", "Aborted"}});
        refuse_popup(session.label, session.target_id);
        return;
      }
      session.decided = true;
    }
    Target target = target_of(url);
    switch (target.kind) {
      case Target::kAsset:
        serve_asset(session_id, request_id, std::move(target.path));
        break;
      case Target::kScheme:
        serve_scheme(session_id, request_id, target.scheme, session.label, params["request"]);
        break;
      case Target::kIpc:
        fulfill(session_id, request_id, 403, {}, "");
        break;
      case Target::kOther:
        send(session_id, "Fetch.continueRequest", {{"requestId", request_id}});
        break;
    }
  }

  // A download from a frame of one of our windows: its window's hook may cancel it.
  void download_begins(const json& params) {
    std::string frame_id = params.value("frameId", "");
    std::string url = params.value("url", "");
    for (const auto& [id, session] : sessions) {
      if (session.target_id != frame_id && !session.frames.contains(frame_id)) continue;
      auto host = host_ptr();
      if (host && !host->page_may(session.label, PageAsk::kDownload, url)) {
        log::info(kLog, "window {} refused a download", session.label);
        send("", "Browser.cancelDownload", {{"guid", params.value("guid", "")}});
      }
      return;
    }
  }

  // An out-of-process frame or a worker of one of our pages, paused before it runs.
  void child_attached(const std::string& parent_id, json& params) {
    std::string child = params.value("sessionId", "");
    const json& info = params["targetInfo"];
    std::string type = info.value("type", "");
    auto parent = sessions.find(parent_id);
    if (type != "iframe" || parent == sessions.end()) {
      send(child, "Runtime.runIfWaitingForDebugger");
      send("", "Target.detachFromTarget", {{"sessionId", child}});
      return;
    }
    Session session{.label = parent->second.label,
                    .target_id = info.value("targetId", ""),
                    .main = false,
                    .contexts = {},
                    .frames = {}};
    if (parent->second.popup) {
      session.popup = true;
      sessions[child] = std::move(session);
      prepare_popup(child);
      return;
    }
    std::string key;
    if (auto window = windows.find(session.label); window != windows.end())
      key = window->second.token;
    sessions[child] = std::move(session);
    prepare_session(child, key, nullptr, [self = shared_from_this(), child] {
      self->send(child, "Runtime.runIfWaitingForDebugger");
    });
  }

  // ---- desktop windows ----

  // Whether `url` is the placeholder page a desktop window was opened on (no page of ours).
  static bool on_placeholder(const WindowState& window, std::string_view url) {
    return !window.placeholder.empty() && url.find(window.placeholder) != std::string_view::npos;
  }

  // Asks the running browser for an application window on a placeholder page that names it;
  // the window arrives as a new page (page_attached), which `adopt` makes `window`'s.
  void request_window(WindowState& window) {
    window.placeholder = window_nonce();
    const std::string url = "data:text/html,%3C!--" + window.placeholder + "--%3E";
    auto child = process
                     ? process->request_app_window({.executable = options.executable,
                                                    .user_data_dir = options.user_data_dir,
                                                    .headless = false,
                                                    .accessibility_bus = options.accessibility_bus},
                                                   url)
                     : std::unexpected(std::string("the browser is not running"));
    if (!child) {
      log::error(kLog, "window {} was not created: {}", window.label, child.error());
      return;
    }
    window_requests[window.placeholder] = window.label;
    reap_request(*child, std::chrono::steady_clock::now() + kWindowRequestWait);
  }

  // Waits for the process that asked for a window, without holding the pipe's thread.
  void reap_request(pid_t child, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) {
      if (done == child && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        log::warn(kLog, "the request for a window ended with status {}", status);
      }
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(kLog, "the request for a window did not end; killing it");
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(io, std::chrono::milliseconds(50));
    timer->async_wait([self = shared_from_this(), timer, child,
                       deadline](const boost::system::error_code& error) {
      if (!error) self->reap_request(child, deadline);
    });
  }

  // The requested window `label` arrived as `target_id`, attached as `session`, paused.
  void adopt(const std::string& label, const std::string& session, const std::string& target_id) {
    auto it = windows.find(label);
    if (it == windows.end() || it->second.closing) {
      send("", "Target.closeTarget", {{"targetId", target_id}});
      if (it != windows.end()) windows.erase(it);
      return;
    }
    it->second.target_id = target_id;
    send("", "Browser.getWindowForTarget", {{"targetId", target_id}},
         [self = shared_from_this(), label](CdpResult result) {
           auto it = self->windows.find(label);
           if (!result) {
             log::warn(kLog, "the browser gave no window for {}: {}", label,
                       result.error().message);
             return;
           }
           if (it == self->windows.end()) return;
           it->second.window_id = (*result).value("windowId", 0);
           self->first_geometry(it->second);
         });
    attached(label, session, it->second.url);
  }

  // The configured size (or the one asked for since), the place asked for, and the state the
  // shell asked for so far.
  void first_geometry(WindowState& window) {
    const auto size = window.pending_size.value_or(std::pair{window.width, window.height});
    window.pending_size.reset();
    window.settle_size = size;
    send("", "Browser.setContentsSize",
         {{"windowId", window.window_id},
          {"width", static_cast<int>(std::lround(size.first))},
          {"height", static_cast<int>(std::lround(size.second))}});
    if (window.pending_place) {
      send("", "Browser.setWindowBounds",
           {{"windowId", window.window_id},
            {"bounds",
             {{"left", static_cast<int>(std::lround(window.pending_place->first))},
              {"top", static_cast<int>(std::lround(window.pending_place->second))}}}});
      window.pending_place.reset();
    }
    if (window.asked_state != "normal") {
      send("", "Browser.setWindowBounds",
           {{"windowId", window.window_id}, {"bounds", {{"windowState", window.asked_state}}}});
    }
  }

  // Puts the window in `state`. The browser restores a window asynchronously and drops a move
  // or resize until it has: what was asked for meanwhile is applied once the window is seen in
  // its normal state (window_seen), then the window is maximized when that was asked.
  void apply_state(WindowState& window, const std::string& state) {
    window.asked_state = state;
    if (window.window_id == 0) return;
    const bool pending = window.pending_place || window.pending_size;
    send("", "Browser.setWindowBounds",
         {{"windowId", window.window_id},
          {"bounds", {{"windowState", state == "minimized" || !pending ? state : "normal"}}}});
    if (state != "minimized" && pending && window.seen && window.seen->state == "normal") {
      apply_pending(window);
    }
  }

  void apply_pending(WindowState& window) {
    if (window.pending_place) {
      send("", "Browser.setWindowBounds",
           {{"windowId", window.window_id},
            {"bounds",
             {{"left", static_cast<int>(std::lround(window.pending_place->first))},
              {"top", static_cast<int>(std::lround(window.pending_place->second))}}}});
      window.pending_place.reset();
    }
    if (window.pending_size) {
      send("", "Browser.setContentsSize",
           {{"windowId", window.window_id},
            {"width", static_cast<int>(std::lround(window.pending_size->first))},
            {"height", static_cast<int>(std::lround(window.pending_size->second))}});
      window.pending_size.reset();
    }
    if (window.asked_state == "maximized") {
      send("", "Browser.setWindowBounds",
           {{"windowId", window.window_id}, {"bounds", {{"windowState", "maximized"}}}});
    }
  }

  // Moves (logical pixels) or resizes (inner size) a window now when it is in its normal
  // state, else once it is (shown again, or restored).
  void place(WindowState& window, std::optional<std::pair<double, double>> at,
             std::optional<std::pair<double, double>> size) {
    if (at) window.pending_place = at;
    if (size) window.pending_size = size;
    if (window.window_id != 0 && window.asked_state == "normal" && window.seen &&
        window.seen->state == "normal") {
      apply_pending(window);
    }
  }

  static std::optional<Bounds> bounds_from(const json& result) {
    const json& bounds = result.value("bounds", json::object());
    if (!bounds.is_object()) return std::nullopt;
    return Bounds{.left = bounds.value("left", 0.0),
                  .top = bounds.value("top", 0.0),
                  .width = bounds.value("width", 0.0),
                  .height = bounds.value("height", 0.0),
                  .state = bounds.value("windowState", "normal")};
  }

  // Reads every desktop window's state and bounds and reports what changed: minimize and
  // restore as resizes (with the minimized state), moves as moves.
  void poll_windows() {
    for (auto& [label, window] : windows) {
      if (window.window_id == 0 || window.closing) continue;
      send("", "Browser.getWindowBounds", {{"windowId", window.window_id}},
           [self = shared_from_this(), label](CdpResult result) {
             auto it = self->windows.find(label);
             if (!result || it == self->windows.end()) return;
             if (auto bounds = bounds_from(*result)) self->window_seen(it->second, *bounds);
           });
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(io, kWindowPoll);
    timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& error) {
      if (!error && !self->pipe_closed) self->poll_windows();
    });
  }

  void window_seen(WindowState& window, const Bounds& now) {
    std::optional<Bounds> before = std::exchange(window.seen, now);
    if (now.state == "normal" && window.asked_state != "minimized" &&
        (window.pending_place || window.pending_size)) {
      apply_pending(window);
    }
    if (!before) return;
    auto host = host_ptr();
    if (!host) return;
    const bool was_minimized = before->state == "minimized";
    const bool minimized = now.state == "minimized";
    // Restored (from the taskbar, say): on screen again, also when the program had hidden it,
    // since a hidden window is a minimized one.
    const bool restored = was_minimized && !minimized;
    if (restored) window.asked_state = now.state;
    if (was_minimized != minimized || before->width != now.width || before->height != now.height) {
      host->window_event(window.label,
                         {.kind = WindowEvent::Kind::kResized,
                          .width = now.width,
                          .height = now.height,
                          .minimized = minimized,
                          .visible = restored ? std::optional<bool>(true) : std::nullopt});
    }
    if (!minimized && !was_minimized && (before->left != now.left || before->top != now.top)) {
      host->window_event(window.label,
                         {.kind = WindowEvent::Kind::kMoved, .x = now.left, .y = now.top});
    }
  }

  // The main frame's new document of the application's origin has our world: it gets the
  // configured title and the user activation without which the browser skips the unload
  // prompt. A foreign document gets neither, so a close of its window is not held.
  void hold_ready(const std::string& session_id, Session& session, std::string unique_id) {
    session.hold_context = std::move(unique_id);
    WindowState* window = window_of(session);
    if (window == nullptr) return;
    send(session_id, "Runtime.evaluate",
         {{"expression", title_script(window->title)},
          {"uniqueContextId", session.hold_context},
          {"userGesture", true}});
  }

  static std::string title_script(const std::string& title) {
    if (title.empty()) return "0";
    return "document.title = " + json_quote(title);
  }

  // Keeps a desktop window's title the configured one when its page names itself.
  void title_changed(const json& info) {
    if (options.headless) return;
    const std::string target_id = info.value("targetId", "");
    for (auto& [label, window] : windows) {
      if (window.target_id != target_id || window.title.empty() || window.session.empty()) continue;
      if (info.value("title", "") == window.title) return;
      apply_title(window);
      return;
    }
  }

  void apply_title(WindowState& window) {
    auto it = sessions.find(window.session);
    if (it == sessions.end() || it->second.hold_context.empty() || window.title.empty()) return;
    send(window.session, "Runtime.evaluate",
         {{"expression", title_script(window.title)}, {"uniqueContextId", it->second.hold_context}},
         [](CdpResult) {});
  }

  // The unload prompt of a desktop window's page. Before a navigation the frame reported, or
  // while the program closes the window or the browser, the page may go; otherwise a person
  // (or the window manager) asked to close the window, which the shell decides.
  void unload_prompt(const std::string& session_id, Session& session) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex);
      stopping = stopped;
    }
    WindowState* window = window_of(session);
    const bool navigating =
        session.navigation_asked &&
        std::chrono::steady_clock::now() - *session.navigation_asked < kNavigationPromptWindow;
    const bool leave = stopping || window == nullptr || window->closing || navigating;
    send(session_id, "Page.handleJavaScriptDialog", {{"accept", leave}});
    if (leave) return;
    log::info(kLog, "window {} was asked to close", window->label);
    if (auto host = host_ptr()) {
      host->window_event(window->label, {.kind = WindowEvent::Kind::kCloseRequested});
    }
  }

  // A renderer of a window's page ended: the engine gives its status and code.
  void target_crashed(const json& params) {
    const std::string target_id = params.value("targetId", "");
    for (const auto& [id, session] : sessions) {
      if (!session.main || session.target_id != target_id) continue;
      const std::string status = params.value("status", "crashed");
      log::warn(kLog, "the renderer of window {} ended ({}, code {})", session.label, status,
                params.value("errorCode", 0));
      ProcessFailure failure{.kind = ProcessFailure::Kind::kRenderExited,
                             .exit_code = params.value("errorCode", 0),
                             .reason = status,
                             .process_description = "renderer",
                             .kind_value = std::nullopt,
                             .reason_code = crash_reason_code(status)};
      if (auto host = host_ptr()) host->process_failed(session.label, std::move(failure));
      return;
    }
  }

  // ---- windows ----

  void create(WindowConfig config, std::string url) {
    if (windows.contains(config.label)) {
      log::error(kLog, "a window labelled {} exists already", config.label);
      return;
    }
    WindowState& window = windows[config.label];
    window.label = config.label;
    window.width = config.width;
    window.height = config.height;
    if (!options.headless) {
      // An application window of the browser: no tab strip and no address bar.
      window.url = std::move(url);
      window.title = config.title;
      if (config.x && config.y) window.pending_place = std::pair{*config.x, *config.y};
      if (!config.visible) {
        window.asked_state = "minimized";
      } else if (config.maximized) {
        window.asked_state = "maximized";
      }
      request_window(window);
      return;
    }
    json params = {{"url", "about:blank"},
                   {"newWindow", true},
                   {"width", static_cast<int>(config.width)},
                   {"height", static_cast<int>(config.height)}};
    // A window that starts hidden: without a screen, a window in the background (a hidden
    // target would be no page the engine can print); on a desktop, a minimized window, which
    // showing restores.
    if (!config.visible && options.headless) {
      params["background"] = true;
    } else if (!config.visible) {
      params["windowState"] = "minimized";
    }
    send("", "Target.createTarget", std::move(params),
         [self = shared_from_this(), label = config.label,
          url = std::move(url)](CdpResult result) mutable {
           if (!result) {
             log::error(kLog, "window {} was not created: {}", label, result.error().message);
             return;
           }
           self->created(label, (*result).value("targetId", ""), std::move(url));
         });
  }

  void created(const std::string& label, const std::string& target_id, std::string url) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    it->second.target_id = target_id;
    if (it->second.closing) {
      send("", "Target.closeTarget", {{"targetId", target_id}});
      windows.erase(it);
      return;
    }
    send("", "Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}},
         [self = shared_from_this(), label, url = std::move(url)](CdpResult result) mutable {
           if (!result) {
             log::error(kLog, "window {} could not be attached: {}", label, result.error().message);
             return;
           }
           self->attached(label, (*result).value("sessionId", ""), std::move(url));
         });
    // The browser's first page is no window of ours.
    for (const std::string& initial : std::exchange(initial_targets, {})) {
      send("", "Target.closeTarget", {{"targetId", initial}});
    }
  }

  void attached(const std::string& label, const std::string& session_id, std::string url) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    WindowState& window = it->second;
    window.session = session_id;
    sessions[session_id] = {
        .label = label, .target_id = window.target_id, .main = true, .contexts = {}, .frames = {}};
    if (options.headless) {
      send(session_id, "Emulation.setDeviceMetricsOverride",
           {{"width", static_cast<int>(window.width)},
            {"height", static_cast<int>(window.height)},
            {"deviceScaleFactor", 1},
            {"mobile", false}});
    }
    prepare_session(session_id, "", &window.script_ids,
                    [self = shared_from_this(), label, session_id, url = std::move(url)]() mutable {
                      auto it = self->windows.find(label);
                      if (it == self->windows.end()) return;
                      if (!self->options.headless) {
                        self->send(session_id, "Page.addScriptToEvaluateOnNewDocument",
                                   {{"source", kHoldScript}, {"worldName", kHoldWorld}});
                        // The window was paused on its placeholder page.
                        self->send(session_id, "Runtime.runIfWaitingForDebugger");
                      }
                      self->navigate_to(it->second, url);
                      auto queued = std::move(it->second.queued);
                      for (auto& work : queued) work(it->second);
                    });
  }

  // A navigation of ours: the new document's token and scripts are in place before it starts,
  // since the browser may create a document that moves to another process before it has
  // applied what was sent while its request was paused.
  void navigate_to(WindowState& window, const std::string& url) {
    if (auto host = host_ptr(); host && !host->page_may(window.label, PageAsk::kNavigation, url)) {
      log::info(kLog, "window {} refused a navigation", window.label);
      return;
    }
    prepare_document(window, url, [self = shared_from_this(), label = window.label, url] {
      auto it = self->windows.find(label);
      if (it == self->windows.end()) return;
      it->second.prepared_url = url;
      self->send(it->second.session, "Page.navigate", {{"url", url}});
    });
  }

  // Loads the document shown now again, as a navigation of ours.
  void reload_page(WindowState& window) {
    if (auto host = host_ptr();
        host && !host->page_may(window.label, PageAsk::kNavigation, window.url)) {
      log::info(kLog, "window {} refused a reload", window.label);
      return;
    }
    prepare_document(window, window.url, [self = shared_from_this(), label = window.label] {
      auto it = self->windows.find(label);
      if (it == self->windows.end()) return;
      it->second.prepared_url = it->second.url;
      self->send(it->second.session, "Page.reload", json::object());
    });
  }

  // A coming main document: the scripts swapped to carry a new token, before the document's
  // request goes on. The page stays until a document commits.
  void prepare_document(WindowState& window, const std::string& url,
                        std::move_only_function<void()> go) {
    window.script_token = document_token();
    window.coming_url = url;
    window.committed_early = false;
    for (const std::string& id : std::exchange(window.script_ids, {})) {
      send(window.session, "Page.removeScriptToEvaluateOnNewDocument", {{"identifier", id}});
    }
    add_scripts(window.session, window.script_token, &window.script_ids, std::move(go));
  }

  // A new document committed in the main frame: a new page, whose key its token stands for.
  void commit_page(WindowState& window, const std::string& url) {
    window.token = window.script_token;
    PageTicket ticket;
    if (auto host = host_ptr()) ticket = host->page_load_started(window.label, url);
    window.key = ticket.invoke_key;
    std::erase_if(uploads, [&](const auto& entry) { return entry.second.label == window.label; });
    std::lock_guard lock(mutex);
    pages[window.label] = ticket.page_id;
  }

  // The shell's key for a call that carries `token`: the page's when the token is its
  // document's, else none (which the shell refuses).
  static std::string key_for(const WindowState* window, std::string_view token) {
    if (window == nullptr || window->token.empty() || !same_secret(token, window->token)) return {};
    return window->key;
  }

  // ---- requests ----

  // Where a request goes: the application's pages, the IPC, a custom scheme, or elsewhere.
  struct Target {
    enum Kind { kOther, kAsset, kIpc, kScheme } kind = kOther;
    std::string scheme;
    std::string path;  // the request's target (path and query) on our hosts
  };

  Target target_of(const std::string& url) {
    Target target;
    std::optional<HttpUrl> http = parse_http_url(url);
    if (!http || http->scheme != "http" || http->port != 80) return target;
    if (http->host == kAppHost) {
      target.kind = Target::kAsset;
    } else if (http->host == kIpcHost) {
      target.kind = Target::kIpc;
    } else if (http->host.ends_with(kLocalhost)) {
      std::string name = http->host.substr(0, http->host.size() - kLocalhost.size());
      std::lock_guard lock(mutex);
      if (std::ranges::find(schemes, name) == schemes.end()) return target;
      target.kind = Target::kScheme;
      target.scheme = std::move(name);
    }
    target.path = std::move(http->target);
    return target;
  }

  void request_paused(const std::string& session_id, Session& session, json& params) {
    std::string request_id = params.value("requestId", "");
    json& request = params["request"];
    std::string url = request.value("url", "");
    std::string frame_id = params.value("frameId", "");
    if (session.popup) {
      popup_request(session_id, session, params);
      return;
    }
    bool main_document = session.main && params.value("resourceType", "") == "Document" &&
                         frame_id == session.target_id;
    Target target = target_of(url);
    if (target.kind == Target::kIpc) {
      raw_call(session_id, session, request_id, request, frame_id, target.path);
      return;
    }
    auto answer = [self = shared_from_this(), session_id, request_id, target = std::move(target),
                   label = session.label, request = std::move(request)]() mutable {
      switch (target.kind) {
        case Target::kAsset:
          self->serve_asset(session_id, request_id, target.path);
          break;
        case Target::kScheme:
          self->serve_scheme(session_id, request_id, target.scheme, label, request);
          break;
        case Target::kIpc:
        case Target::kOther:
          self->send(session_id, "Fetch.continueRequest", {{"requestId", request_id}});
          break;
      }
    };
    WindowState* window = window_of(session);
    if (main_document && window != nullptr && window->prepared_url) {
      window->prepared_url.reset();
      session.load_reported = false;
      answer();
    } else if (main_document && window != nullptr) {
      // A refused navigation is aborted, so the page stays as it was (no error page).
      if (auto host = host_ptr();
          host && !host->page_may(window->label, PageAsk::kNavigation, url)) {
        log::info(kLog, "window {} refused a navigation", window->label);
        send(session_id, "Fetch.failRequest",
             {{"requestId", request_id}, {"errorReason", "Aborted"}});
        return;
      }
      session.load_reported = false;
      prepare_document(*window, url, std::move(answer));
    } else {
      answer();
    }
  }

  void fulfill(const std::string& session_id, const std::string& request_id, int status,
               const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body) {
    json params = {{"requestId", request_id},
                   {"responseCode", status},
                   {"responseHeaders", header_list(headers)},
                   {"body", text::base64_encode(body)}};
    send(session_id, "Fetch.fulfillRequest", std::move(params));
  }

  void fulfill_with(const std::string& session_id, const std::string& request_id,
                    const UriSchemeResponse& response) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const Header& header : response.headers) headers.emplace_back(header.name, header.value);
    fulfill(session_id, request_id, response.status, headers, as_text(response.body));
  }

  void serve_asset(const std::string& session_id, const std::string& request_id,
                   std::string target) {
    boost::asio::post(
        workers, [self = shared_from_this(), session_id, request_id, target = std::move(target)] {
          std::optional<AssetResponse> asset;
          if (auto host = self->host_ptr()) asset = host->serve_asset(target);
          self->fulfill_with(session_id, request_id, asset_response(std::move(asset)));
        });
  }

  // The request's body: decoded ahead on a worker for a large request (predecode), else here.
  static Bytes request_body(json& request) {
    if (auto decoded = request.find("decodedBody");
        decoded != request.end() && decoded->is_binary()) {
      return std::move(decoded->get_binary());
    }
    Bytes body;
    if (auto entries = request.find("postDataEntries");
        entries != request.end() && entries->is_array()) {
      for (const json& entry : *entries) {
        auto decoded = text::base64_decode(entry.value("bytes", ""));
        if (decoded) body.insert(body.end(), decoded->begin(), decoded->end());
      }
      return body;
    }
    std::string data = request.value("postData", "");
    return Bytes(data.begin(), data.end());
  }

  static Headers request_headers(const json& headers, bool drop_key) {
    Headers out;
    if (!headers.is_object()) return out;
    for (const auto& [name, value] : headers.items()) {
      if (drop_key && (iequals(name, kKeyHeader) || iequals(name, kBodyPartHeader))) continue;
      if (value.is_string()) out.push_back({name, value.get<std::string>()});
    }
    return out;
  }

  void serve_scheme(const std::string& session_id, const std::string& request_id,
                    const std::string& scheme, const std::string& label, json& request) {
    auto host = host_ptr();
    if (!host) {
      fulfill(session_id, request_id, 500, {}, "");
      return;
    }
    UriSchemeRequest call{
        .webview_label = label,
        .method = request.value("method", "GET"),
        .url = request.value("url", ""),
        .headers = request_headers(request.value("headers", json::object()), false),
        .body = request_body(request)};
    UriSchemeResponder responder(
        [weak = weak_from_this(), session_id, request_id](UriSchemeResponse response) {
          auto self = weak.lock();
          if (!self) return;
          boost::asio::post(self->workers,
                            [self, session_id, request_id, response = std::move(response)] {
                              self->fulfill_with(session_id, request_id, response);
                            });
        });
    host->uri_scheme_request(scheme, std::move(call), std::move(responder));
  }

  bool is_app_origin(std::string_view origin) const { return origin == kAppOrigin; }

  // The origin of the frame a request or context belongs to, by the guard's rule: protocol and
  // host of its committed URL.
  static std::string frame_origin(const Session& session, const std::string& frame_id) {
    auto it = session.frames.find(frame_id);
    if (it == session.frames.end()) return "null";
    return url_origin(it->second);
  }

  void raw_call(const std::string& session_id, Session& session, const std::string& request_id,
                json& request, const std::string& frame_id, const std::string& target) {
    const json& headers = request.value("headers", json::object());
    std::string method = request.value("method", "");
    std::optional<std::string> origin_header = header_of(headers, "Origin");
    std::string origin = frame_origin(session, frame_id);
    bool same_origin = origin_header && *origin_header == origin && origin != "null";
    auto forbidden = [&] { fulfill(session_id, request_id, 403, {}, ""); };
    if (!same_origin) {
      log::warn(kLog, "refused a raw call whose Origin does not match its frame ({})", origin);
      forbidden();
      return;
    }
    std::vector<std::pair<std::string, std::string>> cors;
    if (is_app_origin(origin)) {
      cors = {{"Access-Control-Allow-Origin", origin},
              {"Access-Control-Expose-Headers", std::string(kResponseHeader)},
              {"Vary", "Origin"}};
    }
    if (method == "OPTIONS") {
      if (cors.empty()) {
        forbidden();
        return;
      }
      cors.emplace_back("Access-Control-Allow-Methods", "POST");
      cors.emplace_back("Access-Control-Allow-Headers",
                        header_of(headers, "Access-Control-Request-Headers").value_or(""));
      cors.emplace_back("Access-Control-Max-Age", "600");
      fulfill(session_id, request_id, 204, cors, "");
      return;
    }
    if (method != "POST") {
      fulfill(session_id, request_id, 405, cors, "");
      return;
    }
    std::string path = target.substr(
        1, target.find('?') == std::string::npos ? std::string::npos : target.find('?') - 1);
    std::optional<std::string> command = percent_decode(path);
    auto host = host_ptr();
    if (!command || command->empty() || !host) {
      fulfill(session_id, request_id, 400, cors, "");
      return;
    }
    std::string content_type = header_of(headers, "Content-Type").value_or("");
    Bytes body = request_body(request);
    if (auto part = header_of(headers, kBodyPartHeader)) {
      std::optional<bool> decoded;
      if (auto it = request.find("decodedPart"); it != request.end() && it->is_boolean()) {
        decoded = it->get<bool>();
      }
      if (!take_part(session_id, session, request_id, frame_id, headers, *part, body, decoded,
                     cors)) {
        return;
      }
    }
    Payload payload = content_type.starts_with("application/json")
                          ? Payload::json(as_text(body))
                          : Payload::bytes(std::move(body));
    InvokeRequest call{
        .command = std::move(*command),
        .window_label = session.label,
        .webview_label = session.label,
        .origin = origin,
        .payload = std::move(payload),
        .headers = request_headers(headers, true),
        .invoke_key = key_for(window_of(session), header_of(headers, kKeyHeader).value_or(""))};
    Reply reply([weak = weak_from_this(), session_id, request_id,
                 cors = std::move(cors)](InvokeResponse response) mutable {
      auto self = weak.lock();
      if (!self) return;
      auto answer = [self, session_id, request_id, cors = std::move(cors),
                     response = std::move(response)]() mutable {
        std::string_view kind = "error";
        std::string body = response.json_text;
        if (response.kind == InvokeResponse::Kind::kOkJson) kind = "json";
        if (response.kind == InvokeResponse::Kind::kOkBytes) {
          kind = "bytes";
          body = as_text(response.bytes);
        }
        cors.emplace_back(std::string(kResponseHeader), std::string(kind));
        cors.emplace_back("Content-Type",
                          kind == "bytes" ? "application/octet-stream" : "application/json");
        self->fulfill(session_id, request_id, response.ok() ? 200 : 400, cors, body);
      };
      self->answer_off_thread(std::move(answer), answer_size(response));
    });
    host->invoke(std::move(call), std::move(reply));
  }

  // On a worker, for a large message: a paused request's body decoded, and a body part's base64
  // text too, so the I/O thread only moves the bytes.
  static void predecode(json& message) {
    if (message.value("method", "") != "Fetch.requestPaused") return;
    auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return;
    auto request = params->find("request");
    if (request == params->end() || !request->is_object()) return;
    if (!request->contains("postDataEntries") && !request->contains("postData")) return;
    Bytes body = request_body(*request);
    request->erase("postDataEntries");
    request->erase("postData");
    if (header_of(request->value("headers", json::object()), kBodyPartHeader)) {
      auto bytes = text::base64_decode(as_text(body));
      (*request)["decodedPart"] = bytes.has_value();
      body = bytes ? std::move(*bytes) : Bytes();
    }
    (*request)["decodedBody"] = json::binary(std::move(body));
  }

  // Keeps one part of a large body. False when the request is answered here: a part before the
  // last (204), or one out of order. With the last, `body` becomes the whole body. Only parts
  // that carry the page's key are kept; any other goes on to the shell as it came, which
  // refuses it.
  bool take_part(const std::string& session_id, const Session& session,
                 const std::string& request_id, const std::string& frame_id, const json& headers,
                 std::string_view part_header, Bytes& body, std::optional<bool> decoded,
                 const std::vector<std::pair<std::string, std::string>>& cors) {
    const WindowState* window = window_of(session);
    std::string key = header_of(headers, kKeyHeader).value_or("");
    if (window == nullptr || window->token.empty() || !same_secret(key, window->token)) return true;
    auto refuse = [&](std::string_view why) {
      auto answer = cors;
      answer.emplace_back(std::string(kResponseHeader), "error");
      answer.emplace_back("Content-Type", "application/json");
      fulfill(session_id, request_id, 400, answer, error_text(why));
      return false;
    };
    std::optional<BodyPart> part = parse_body_part(part_header);
    // A part's bytes come as base64 text, decoded ahead (`decoded` says whether that worked)
    // or here.
    std::optional<Bytes> bytes;
    if (decoded) {
      if (*decoded) bytes = std::move(body);
    } else if (auto text = text::base64_decode(as_text(body))) {
      bytes = std::move(*text);
    }
    if (!part || !bytes) return refuse("The call's body part is malformed");
    std::string id = session_id + " " + frame_id + " " + part->upload;
    auto it = uploads.find(id);
    if (part->index == 0) {
      if (it != uploads.end()) uploads.erase(it);
      it = uploads
               .emplace(id,
                        Upload{.label = session.label, .next = 0, .count = part->count, .body = {}})
               .first;
    } else if (it == uploads.end() || it->second.next != part->index ||
               it->second.count != part->count) {
      if (it != uploads.end()) uploads.erase(it);
      return refuse("The call's body parts are out of order");
    }
    Upload& upload = it->second;
    upload.body.insert(upload.body.end(), bytes->begin(), bytes->end());
    if (part->index + 1 < part->count) {
      ++upload.next;
      fulfill(session_id, request_id, 204, cors, "");
      return false;
    }
    body = std::move(upload.body);
    uploads.erase(it);
    return true;
  }

  static std::size_t answer_size(const InvokeResponse& response) {
    return response.json_text.size() + response.bytes.size();
  }

  // Encodes and sends an answer: a small one at once on the answering thread, a large one on
  // a worker, so neither the main loop nor the pipe waits for a long encoding.
  void answer_off_thread(std::move_only_function<void()> answer, std::size_t size) {
    constexpr std::size_t kSmallAnswer = 64 * 1024;
    if (size <= kSmallAnswer) {
      answer();
    } else {
      boost::asio::post(workers, std::move(answer));
    }
  }

  // ---- the binding carriage ----

  void binding_called(const std::string& session_id, Session& session, json& params) {
    if (params.value("name", "") != kBindingName) return;
    auto context = session.contexts.find(params.value("executionContextId", 0));
    if (context == session.contexts.end() || !context->second.is_default) {
      log::warn(kLog, "refused a call from a context that is not a frame's own");
      return;
    }
    const ContextInfo& info = context->second;
    std::string origin = frame_origin(session, info.frame_id);
    std::string text = params.value("payload", "");
    json envelope = json::parse(text, nullptr, false);
    if (envelope.is_object() && envelope.contains("webMessage")) {
      if (origin == "null" || origin != info.origin) {
        log::warn(kLog, "dropped a web message from a frame whose origin is not its address's");
        return;
      }
      web_message(session_id, session, info, text, envelope);
      return;
    }
    if (!envelope.is_object() || !envelope.contains("id") ||
        !(envelope["id"].is_number_unsigned() || envelope["id"].is_string())) {
      log::warn(kLog, "a page sent a call that is not an envelope");
      return;
    }
    std::string call_id = envelope["id"].dump();
    std::string unique = info.unique_id;
    auto answer_into = [weak = weak_from_this(), session_id, unique, call_id](std::string_view kind,
                                                                              std::string data_js) {
      auto self = weak.lock();
      if (!self) return;
      std::string expression = fmt::format(
          "(function(){{var i=window.__TESSARY_SHELL_INTERNALS__;if(i)i.answer({},\"{}\",{});}})()",
          call_id, kind, data_js);
      self->send(session_id, "Runtime.evaluate",
                 {{"expression", std::move(expression)}, {"uniqueContextId", unique}});
    };
    if (origin == "null" || origin != info.origin) {
      log::warn(kLog, "refused a call from a frame whose origin is not its URL's ({})", origin);
      answer_into("error", error_text("The calling frame's origin is not its address's"));
      return;
    }
    std::string payload_text = "{}";
    if (auto payload = envelope.find("payload"); payload != envelope.end()) {
      payload_text = raw_member(text, "payload").value_or(payload->dump());
    }
    auto host = host_ptr();
    if (!host) return;
    InvokeRequest call{.command = envelope.value("cmd", ""),
                       .window_label = session.label,
                       .webview_label = session.label,
                       .origin = origin,
                       .payload = Payload::json(std::move(payload_text)),
                       .headers = {},
                       .invoke_key = key_for(window_of(session), envelope.value("key", ""))};
    Reply reply([weak = weak_from_this(), answer_into](InvokeResponse response) mutable {
      auto self = weak.lock();
      if (!self) return;
      std::size_t size = answer_size(response);
      auto answer = [answer_into = std::move(answer_into),
                     response = std::move(response)]() mutable {
        switch (response.kind) {
          case InvokeResponse::Kind::kOkJson:
            answer_into("json", std::move(response.json_text));
            break;
          case InvokeResponse::Kind::kOkBytes:
            answer_into("bytes", json_quote(text::base64_encode(as_text(response.bytes))));
            break;
          case InvokeResponse::Kind::kErr:
            answer_into("error", std::move(response.json_text));
            break;
        }
      };
      self->answer_off_thread(std::move(answer), size);
    });
    host->invoke(std::move(call), std::move(reply));
  }

  // ---- web messages ----

  // A web message of a page, with the paths of the files posted along as the engine reports
  // them. Messages reach the listeners in the order their window's pages posted them.
  void web_message(const std::string& session_id, const Session& session, const ContextInfo& info,
                   std::string_view text, const json& envelope) {
    WindowState* window = window_of(session);
    if (window == nullptr) return;
    auto pending = std::make_shared<PendingMessage>();
    auto frame = session.frames.find(info.frame_id);
    pending->message.source = frame == session.frames.end() ? std::string() : frame->second;
    pending->message.json = raw_member(text, "webMessage").value_or(envelope["webMessage"].dump());
    window->messages.push_back(pending);
    auto objects = envelope.find("objects");
    if (objects == envelope.end() || !objects->is_number_unsigned()) {
      if (objects == envelope.end())
        pending->message.files = std::vector<std::optional<std::string>>{};
      pending->ready = true;
      flush_messages(window->label);
      return;
    }
    std::string expression = fmt::format(
        "(function(){{var i=window.__TESSARY_SHELL_INTERNALS__;return i&&i.objects?i.objects({}):"
        "[];}})()",
        objects->get<std::uint64_t>());
    send(session_id, "Runtime.evaluate",
         {{"expression", std::move(expression)}, {"uniqueContextId", info.unique_id}},
         [self = shared_from_this(), session_id, label = window->label, pending](CdpResult result) {
           std::string list;
           if (result && (*result)["result"].contains("objectId")) {
             list = (*result)["result"]["objectId"].get<std::string>();
           }
           if (list.empty()) {
             // No objects to read: none the page can be said to have posted.
             pending->message.files = std::vector<std::optional<std::string>>{};
             pending->ready = true;
             self->flush_messages(label);
             return;
           }
           self->read_files(session_id, label, list, pending);
         });
  }

  // The paths of the posted objects, in order: a file's path, none for anything else.
  void read_files(const std::string& session_id, const std::string& label, const std::string& list,
                  std::shared_ptr<PendingMessage> pending) {
    send(session_id, "Runtime.getProperties", {{"objectId", list}, {"ownProperties", true}},
         [self = shared_from_this(), session_id, label, list, pending](CdpResult result) {
           std::vector<std::pair<std::size_t, std::string>> items;  // index, object id
           if (result) {
             for (const json& property : (*result).value("result", json::array())) {
               const std::string name = property.value("name", "");
               if (name.empty() || name.size() > 9 ||
                   !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
                 continue;
               }
               const json& value = property.value("value", json::object());
               items.emplace_back(std::stoul(name), value.value("objectId", ""));
             }
           }
           std::ranges::sort(items);
           auto files = std::make_shared<std::vector<std::optional<std::string>>>(items.size());
           auto left = std::make_shared<std::size_t>(items.size());
           auto done = [self, session_id, label, list, pending, files] {
             self->send(session_id, "Runtime.releaseObject", {{"objectId", list}});
             pending->message.files = std::move(*files);
             pending->ready = true;
             self->flush_messages(label);
           };
           if (items.empty()) {
             done();
             return;
           }
           for (std::size_t at = 0; at < items.size(); ++at) {
             auto finish = [files, left, at, done](std::optional<std::string> path) mutable {
               (*files)[at] = std::move(path);
               if (--*left == 0) done();
             };
             if (items[at].second.empty()) {
               finish(std::nullopt);
               continue;
             }
             self->send(session_id, "DOM.getFileInfo", {{"objectId", items[at].second}},
                        [finish](CdpResult info) mutable {
                          std::string path = info ? info->value("path", "") : std::string();
                          finish(path.empty() ? std::nullopt : std::optional(std::move(path)));
                        });
           }
         });
  }

  // Hands the window's messages that are ready, up to the first that is not, to the shell.
  void flush_messages(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    auto& queue = it->second.messages;
    auto host = host_ptr();
    while (!queue.empty() && queue.front()->ready) {
      if (host) host->web_message(label, std::move(queue.front()->message), {});
      queue.pop_front();
    }
  }

  // The exact text of the top-level member `name` of the JSON object `text`.
  static std::optional<std::string> raw_member(std::string_view text, std::string_view name) {
    tessary::json::Reader reader(text);
    std::string scratch;
    if (!reader.begin_object()) return std::nullopt;
    for (;;) {
      auto key = reader.next_key(scratch);
      if (!key || !*key) return std::nullopt;
      bool wanted = **key == name;
      auto value = reader.skip_value();
      if (!value) return std::nullopt;
      if (wanted) return std::string(*value);
    }
  }

  // ---- printing ----

  // Reads the stream `handle` to its end, then hands the bytes to `done`.
  void read_stream(std::string session, std::string handle, std::shared_ptr<std::string> bytes,
                   std::shared_ptr<PdfCallback> done) {
    send(session, "IO.read", {{"handle", handle}, {"size", 1 << 20}},
         [self = shared_from_this(), session, handle, bytes, done](CdpResult result) mutable {
           if (!result) {
             (*done)(std::unexpected("reading the PDF failed: " + result.error().message));
             return;
           }
           std::string data = result->value("data", "");
           if (result->value("base64Encoded", false)) {
             auto decoded = text::base64_decode(data);
             if (!decoded) {
               (*done)(std::unexpected("the PDF stream is not base64"));
               return;
             }
             bytes->append(decoded->begin(), decoded->end());
           } else {
             bytes->append(data);
           }
           if (!result->value("eof", false)) {
             self->read_stream(std::move(session), std::move(handle), bytes, done);
             return;
           }
           self->send(session, "IO.close", {{"handle", handle}});
           (*done)(Bytes(bytes->begin(), bytes->end()));
         });
  }

  // Opens the print flow of the main frame's document from a world of our own, where the
  // document's scripts cannot have replaced window.print; deferred, so the evaluation does not
  // wait for the flow. `taken` gets the engine's refusal, if any.
  void print_page(const std::string& label,
                  std::shared_ptr<std::promise<std::expected<void, std::string>>> taken) {
    auto it = windows.find(label);
    if (it == windows.end() || it->second.session.empty() || it->second.closing) {
      taken->set_value(std::unexpected("window " + label + " shows no page yet"));
      return;
    }
    std::string session = it->second.session;
    send(session, "Page.createIsolatedWorld",
         {{"frameId", it->second.target_id}, {"worldName", "tessary-print"}},
         [self = shared_from_this(), session, taken](CdpResult world) {
           if (!world || !world->contains("executionContextId")) {
             taken->set_value(std::unexpected(
                 "the page cannot print: " +
                 (world ? std::string("no context for the print") : world.error().message)));
             return;
           }
           self->send(session, "Runtime.evaluate",
                      {{"expression", "setTimeout(function () { window.print(); }, 0), true"},
                       {"contextId", (*world)["executionContextId"]}},
                      [taken](CdpResult result) {
                        if (!result) {
                          taken->set_value(
                              std::unexpected("the page cannot print: " + result.error().message));
                        } else if (result->contains("exceptionDetails")) {
                          taken->set_value(std::unexpected(
                              std::string("the page cannot print: the print request threw")));
                        } else {
                          taken->set_value({});
                        }
                      });
         });
  }

  // ---- driving pages ----

  // The default context of the first frame of `window` whose URL starts with `prefix` (the main
  // frame for an empty prefix): its session and unique id.
  std::optional<std::pair<std::string, std::string>> find_context(const WindowState& window,
                                                                  const std::string& prefix) {
    for (const auto& [id, session] : sessions) {
      if (session.label != window.label) continue;
      if (prefix.empty() && !session.main) continue;
      for (const auto& [context_id, info] : session.contexts) {
        if (!info.is_default) continue;
        auto frame = session.frames.find(info.frame_id);
        if (frame == session.frames.end()) continue;
        bool match =
            prefix.empty() ? info.frame_id == session.target_id : frame->second.starts_with(prefix);
        if (match) return std::pair{id, info.unique_id};
      }
    }
    return std::nullopt;
  }

  // The default context of the main frame of `window` when its document is the application's
  // own, by the origin the engine gave the context and by the frame's committed address: where
  // events and channel messages may go. A foreign document gets nothing.
  std::optional<std::pair<std::string, std::string>> find_app_context(const WindowState& window) {
    auto session = sessions.find(window.session);
    if (session == sessions.end()) return std::nullopt;
    for (const auto& [context_id, info] : session->second.contexts) {
      if (!info.is_default || info.frame_id != session->second.target_id) continue;
      if (!is_app_origin(info.origin) ||
          !is_app_origin(frame_origin(session->second, info.frame_id))) {
        return std::nullopt;
      }
      return std::pair{session->first, info.unique_id};
    }
    return std::nullopt;
  }

  void evaluate_when_ready(
      std::string label, std::string expression, std::string prefix,
      std::chrono::steady_clock::time_point deadline,
      std::shared_ptr<std::promise<std::expected<std::string, std::string>>> promise) {
    auto it = windows.find(label);
    std::optional<std::pair<std::string, std::string>> found;
    if (it != windows.end() && !it->second.session.empty())
      found = find_context(it->second, prefix);
    if (!found) {
      if (std::chrono::steady_clock::now() >= deadline) {
        promise->set_value(std::unexpected(it == windows.end() ? "no window is labelled " + label
                                                               : "no frame matches " + prefix));
        return;
      }
      auto timer = std::make_shared<boost::asio::steady_timer>(io, std::chrono::milliseconds(50));
      timer->async_wait([self = shared_from_this(), timer, label = std::move(label),
                         expression = std::move(expression), prefix = std::move(prefix), deadline,
                         promise](const boost::system::error_code&) mutable {
        self->evaluate_when_ready(std::move(label), std::move(expression), std::move(prefix),
                                  deadline, std::move(promise));
      });
      return;
    }
    // As if the person had just clicked: a driver may open what only a gesture may.
    send(found->first, "Runtime.evaluate",
         {{"expression", expression},
          {"uniqueContextId", found->second},
          {"awaitPromise", true},
          {"returnByValue", true},
          {"userGesture", true}},
         [self = shared_from_this(), label, expression, prefix, deadline,
          promise](CdpResult result) mutable {
           // A document that went away under the call: ask its successor.
           bool gone = false;
           if (!result) {
             const std::string& why = result.error().message;
             gone = why.find("context") != std::string::npos ||
                    why.find("Context") != std::string::npos ||
                    why.find("navigated") != std::string::npos;
           }
           if (gone && std::chrono::steady_clock::now() < deadline) {
             auto timer = std::make_shared<boost::asio::steady_timer>(
                 self->io, std::chrono::milliseconds(50));
             timer->async_wait([self, timer, label = std::move(label),
                                expression = std::move(expression), prefix = std::move(prefix),
                                deadline, promise](const boost::system::error_code&) mutable {
               self->evaluate_when_ready(std::move(label), std::move(expression), std::move(prefix),
                                         deadline, std::move(promise));
             });
             return;
           }
           if (!result) {
             promise->set_value(std::unexpected(result.error().message));
           } else if (result->contains("exceptionDetails")) {
             const json& details = (*result)["exceptionDetails"];
             std::string text = details.value("text", "exception");
             if (details.contains("exception")) {
               text = details["exception"].value("description", text);
             }
             promise->set_value(std::unexpected(text));
           } else {
             const json& value = (*result)["result"];
             promise->set_value(value.contains("value") ? value["value"].dump() : "null");
           }
         });
  }
};

ChromiumBackend::ChromiumBackend(ChromiumOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

ChromiumBackend::~ChromiumBackend() { stop(); }

std::expected<void, std::string> ChromiumBackend::launch() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->launched) return {};
    impl_->launched = true;
  }
  auto ready = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answered = ready->get_future();
  // The browser is started from the I/O thread, which lives as long as the backend: its
  // parent-death signal is tied to the thread that forked it.
  impl_->thread = std::thread([impl = impl_, ready] {
    auto process = BrowserProcess::launch({.executable = impl->options.executable,
                                           .user_data_dir = impl->options.user_data_dir,
                                           .headless = impl->options.headless,
                                           .accessibility_bus = impl->options.accessibility_bus});
    if (!process) {
      ready->set_value(std::unexpected(std::move(process.error())));
      return;
    }
    impl->process = std::move(*process);
    {
      std::lock_guard lock(impl->mutex);
      impl->pid = impl->process->pid();
    }
    std::weak_ptr<Impl> weak = impl;
    impl->cdp = std::make_shared<CdpConnection>(
        impl->io, impl->process->release_command_fd(), impl->process->release_message_fd(),
        [weak](std::string_view method, json& params, std::string_view session) {
          if (auto self = weak.lock()) self->on_event(method, params, session);
        },
        [weak] {
          if (auto self = weak.lock()) self->on_closed();
        },
        &impl->workers, &Impl::predecode);
    impl->cdp->start();
    {
      std::lock_guard lock(impl->mutex);
      impl->running = true;
    }
    impl->send("", "Browser.getVersion", json::object(), [impl, ready](CdpResult result) {
      if (!result) {
        ready->set_value(std::unexpected("the browser did not start: " + result.error().message));
        return;
      }
      impl->send("", "Target.setDiscoverTargets", {{"discover", true}});
      // New pages wait for us: a popup is decided before it loads anything.
      impl->send("", "Target.setAutoAttach",
                 {{"autoAttach", true},
                  {"waitForDebuggerOnStart", true},
                  {"flatten", true},
                  {"filter", json::array({json{{"type", "page"}}})}});
      impl->send("", "Browser.setDownloadBehavior",
                 {{"behavior", "default"}, {"eventsEnabled", true}});
      impl->send("", "Target.getTargets", json::object(), [impl, ready](CdpResult targets) {
        if (targets) {
          for (const json& info : (*targets).value("targetInfos", json::array())) {
            if (info.value("type", "") == "page") {
              impl->initial_targets.push_back(info.value("targetId", ""));
            }
          }
        }
        if (!impl->options.headless) impl->poll_windows();
        ready->set_value({});
      });
    });
    impl->io.run();
    impl->cdp.reset();
    impl->process.reset();  // kills what is left of the group
  });
  if (answered.wait_for(impl_->options.start_timeout) != std::future_status::ready) {
    stop();
    return std::unexpected(fmt::format("the browser {} did not answer within {} s",
                                       impl_->options.executable.string(),
                                       impl_->options.start_timeout.count() / 1000.0));
  }
  auto result = answered.get();
  if (!result) stop();
  return result;
}

pid_t ChromiumBackend::browser_pid() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pid;
}

std::future<std::expected<std::string, std::string>> ChromiumBackend::evaluate(
    std::string label, std::string expression, std::string frame) {
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  auto deadline = std::chrono::steady_clock::now() + kFrameWait;
  impl_->post([label = std::move(label), expression = std::move(expression),
               frame = std::move(frame), deadline, promise](Impl& self) mutable {
    self.evaluate_when_ready(std::move(label), std::move(expression), std::move(frame), deadline,
                             std::move(promise));
  });
  return future;
}

std::future<std::expected<std::string, std::string>> ChromiumBackend::screenshot(
    std::string label) {
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  impl_->post([label = std::move(label), promise](Impl& self) {
    auto it = self.windows.find(label);
    if (it == self.windows.end() || it->second.session.empty()) {
      promise->set_value(std::unexpected("no window is labelled " + label));
      return;
    }
    self.send(it->second.session, "Page.captureScreenshot", {{"format", "png"}},
              [promise](CdpResult result) {
                if (!result) {
                  promise->set_value(std::unexpected(result.error().message));
                  return;
                }
                auto png = text::base64_decode((*result).value("data", ""));
                if (!png) {
                  promise->set_value(std::unexpected("the screenshot is not base64"));
                  return;
                }
                promise->set_value(as_text(*png));
              });
  });
  return future;
}

std::future<std::expected<std::string, std::string>> ChromiumBackend::page_call(
    std::string label, std::string method, std::string params_json) {
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  json params = json::parse(params_json, nullptr, false);
  if (!params.is_object()) {
    promise->set_value(std::unexpected("the parameters are not a JSON object"));
    return future;
  }
  impl_->post([label = std::move(label), method = std::move(method), params = std::move(params),
               promise](Impl& self) mutable {
    auto it = self.windows.find(label);
    if (it == self.windows.end() || it->second.session.empty()) {
      promise->set_value(std::unexpected("no window is labelled " + label));
      return;
    }
    self.send(it->second.session, std::move(method), std::move(params),
              [promise](CdpResult result) {
                if (result) {
                  promise->set_value(result->dump());
                } else {
                  promise->set_value(std::unexpected(result.error().message));
                }
              });
  });
  return future;
}

std::future<std::expected<std::string, std::string>> ChromiumBackend::browser_call(
    std::string method, std::string params_json) {
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  json params = json::parse(params_json, nullptr, false);
  if (!params.is_object()) {
    promise->set_value(std::unexpected("the parameters are not a JSON object"));
    return future;
  }
  impl_->post(
      [method = std::move(method), params = std::move(params), promise](Impl& self) mutable {
        self.send("", std::move(method), std::move(params), [promise](CdpResult result) {
          if (result) {
            promise->set_value(result->dump());
          } else {
            promise->set_value(std::unexpected(result.error().message));
          }
        });
      });
  return future;
}

void ChromiumBackend::attach(std::weak_ptr<BackendHost> host) {
  std::lock_guard lock(impl_->mutex);
  impl_->host = std::move(host);
}

std::vector<std::string> ChromiumBackend::app_origins() const { return {std::string(kAppOrigin)}; }

void ChromiumBackend::set_init_scripts(std::vector<InitScript> scripts) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts = std::move(scripts);
}

void ChromiumBackend::set_uri_schemes(std::vector<std::string> schemes) {
  std::lock_guard lock(impl_->mutex);
  impl_->schemes = std::move(schemes);
}

void ChromiumBackend::start() {
  if (auto launched = launch(); !launched) {
    panic("the web engine did not start: " + launched.error());
  }
}

void ChromiumBackend::stop() {
  bool running = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    running = impl_->running;
  }
  if (impl_->thread.joinable() && !running) {
    impl_->thread.join();
  } else if (impl_->thread.joinable()) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    impl_->post([closed](Impl& self) {
      if (self.pipe_closed || !self.cdp) {
        closed->set_value();
        return;
      }
      self.send("", "Browser.close", json::object(), [closed](CdpResult) { closed->set_value(); });
    });
    done.wait_for(kCloseGrace);
    auto exited = std::make_shared<std::promise<void>>();
    auto exit_done = exited->get_future();
    impl_->post([exited](Impl& self) {
      if (self.process && !self.process->wait_exit(kCloseGrace)) {
        log::warn(kLog, "the browser did not close within 5 s; killing it");
      }
      if (self.cdp) self.cdp->close();
      exited->set_value();
    });
    exit_done.wait_for(kCloseGrace + std::chrono::seconds(1));
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
  }
  impl_->workers.join();
}

void ChromiumBackend::create_window(const WindowConfig& config, std::string url) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->open_windows.insert(config.label);
  }
  impl_->post([config, url = std::move(url)](Impl& self) mutable {
    self.create(std::move(config), std::move(url));
  });
}

void ChromiumBackend::destroy_window(std::string_view label) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->pages.erase(std::string(label));
    impl_->open_windows.erase(std::string(label));
  }
  impl_->post([label = std::string(label)](Impl& self) {
    auto it = self.windows.find(label);
    if (it == self.windows.end()) return;
    it->second.closing = true;
    if (!it->second.target_id.empty()) {
      self.send("", "Target.closeTarget", {{"targetId", it->second.target_id}});
    }
  });
}

void ChromiumBackend::update_window(std::string_view label, const WindowFlags& flags) {
  if (impl_->options.headless) return;
  // A hidden window is a minimized one: the browser cannot unmap its windows.
  std::string state = flags.minimized || !flags.visible ? "minimized"
                      : flags.maximized                 ? "maximized"
                                                        : "normal";
  impl_->post([label = std::string(label), state, title = flags.title](Impl& self) {
    auto it = self.windows.find(label);
    if (it == self.windows.end() || it->second.closing) return;
    Impl::WindowState& window = it->second;
    if (window.title != title) {
      window.title = title;
      self.apply_title(window);
    }
    if (state != window.asked_state || (window.seen && window.seen->state != state)) {
      self.apply_state(window, state);
    }
  });
}

void ChromiumBackend::focus_window(std::string_view label) {
  impl_->with_window(std::string(label), [impl = impl_](Impl::WindowState& window) {
    impl->send("", "Target.activateTarget", {{"targetId", window.target_id}});
    if (auto host = impl->host_ptr()) {
      host->window_event(window.label, {.kind = WindowEvent::Kind::kFocused, .focused = true});
    }
  });
}

std::expected<void, std::string> ChromiumBackend::edit_command(std::string_view label,
                                                               PredefinedKind kind) {
  // The engine's names of its editing commands.
  static constexpr std::pair<PredefinedKind, std::string_view> kCommands[] = {
      {PredefinedKind::kUndo, "undo"},   {PredefinedKind::kRedo, "redo"},
      {PredefinedKind::kCut, "cut"},     {PredefinedKind::kCopy, "copy"},
      {PredefinedKind::kPaste, "paste"}, {PredefinedKind::kSelectAll, "selectAll"}};
  const auto* found =
      std::ranges::find(kCommands, kind, &std::pair<PredefinedKind, std::string_view>::first);
  if (found == std::end(kCommands)) {
    return unsupported("run the command " + std::string(predefined_kind_name(kind)));
  }
  const std::string_view command = found->second;
  impl_->with_window(std::string(label),
                     [impl = impl_, command = std::string(command)](Impl::WindowState& window) {
                       impl->send(window.session, "Input.dispatchKeyEvent",
                                  {{"type", "rawKeyDown"}, {"commands", json::array({command})}});
                       impl->send(window.session, "Input.dispatchKeyEvent", {{"type", "keyUp"}});
                     });
  return {};
}

void ChromiumBackend::navigate(std::string_view label, std::string url) {
  impl_->with_window(std::string(label),
                     [impl = impl_, url = std::move(url)](Impl::WindowState& window) {
                       impl->navigate_to(window, url);
                     });
}

std::expected<void, std::string> ChromiumBackend::reload(std::string_view label) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped || !impl_->running || impl_->browser_gone) {
      return std::unexpected(std::string("the browser is not running"));
    }
    if (!impl_->open_windows.contains(label)) {
      return std::unexpected("no open window " + std::string(label));
    }
  }
  impl_->with_window(std::string(label),
                     [impl = impl_](Impl::WindowState& window) { impl->reload_page(window); });
  return {};
}

std::expected<void, std::string> ChromiumBackend::print(std::string_view label) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped || !impl_->running || impl_->browser_gone) {
      return std::unexpected(std::string("the browser is not running"));
    }
    if (!impl_->open_windows.contains(label)) {
      return std::unexpected("no open window " + std::string(label));
    }
  }
  auto taken = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = taken->get_future();
  impl_->post([label = std::string(label), taken](Impl& self) { self.print_page(label, taken); });
  if (answer.wait_for(kFrameWait) != std::future_status::ready) {
    return std::unexpected(std::string("the page did not take the print request"));
  }
  return answer.get();
}

void ChromiumBackend::print_to_pdf(std::string_view label, const PdfSettings& settings,
                                   PdfCallback done) {
  json params = {
      {"landscape", settings.landscape},         {"displayHeaderFooter", settings.header_footer},
      {"printBackground", settings.backgrounds}, {"paperWidth", settings.width_in},
      {"paperHeight", settings.height_in},       {"marginTop", settings.margins.top},
      {"marginRight", settings.margins.right},   {"marginBottom", settings.margins.bottom},
      {"marginLeft", settings.margins.left},     {"preferCSSPageSize", false},
      {"transferMode", "ReturnAsStream"}};
  auto callback = std::make_shared<PdfCallback>(std::move(done));
  impl_->with_window(std::string(label), [impl = impl_, params = std::move(params),
                                          callback](Impl::WindowState& window) mutable {
    impl->send(window.session, "Page.printToPDF", std::move(params),
               [impl, session = window.session, callback](CdpResult result) {
                 if (!result) {
                   (*callback)(std::unexpected("printing failed: " + result.error().message));
                   return;
                 }
                 impl->read_stream(session, result->value("stream", ""),
                                   std::make_shared<std::string>(), callback);
               });
  });
}

void ChromiumBackend::deliver_script(std::string label, std::string expression) {
  impl_->with_window(std::move(label), [impl = impl_, expression = std::move(expression)](
                                           Impl::WindowState& window) mutable {
    auto found = impl->find_app_context(window);
    if (!found) return;
    impl->send(found->first, "Runtime.evaluate",
               {{"expression", std::move(expression)}, {"uniqueContextId", found->second}});
  });
}

void ChromiumBackend::deliver_event(std::string_view label, std::string_view name,
                                    std::string_view payload) {
  deliver_script(
      std::string(label),
      fmt::format("(function(){{var i=window.__TESSARY_SHELL_INTERNALS__;if(i)i.event({},"
                  "{});}})()",
                  json_quote(name), payload));
}

bool ChromiumBackend::deliver_channel(std::string_view label, std::uint64_t page_id,
                                      std::uint64_t channel, Payload message) {
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->pages.find(label);
    if (it == impl_->pages.end() || page_id == 0 || it->second != page_id) return false;
  }
  boost::asio::post(impl_->workers, [impl = impl_, label = std::string(label), page_id, channel,
                                     message = std::move(message)]() mutable {
    std::string kind = message.is_json() ? "json" : "bytes";
    std::string data = message.is_json() ? std::move(message.json_text)
                                         : json_quote(text::base64_encode(as_text(message.data)));
    std::string expression = fmt::format(
        "(function(){{var i=window.__TESSARY_SHELL_INTERNALS__;if(i)i.channel({},\"{}\",{});}})()",
        channel, kind, data);
    impl->with_window(label, [impl, page_id, expression = std::move(expression)](
                                 Impl::WindowState& window) mutable {
      {
        std::lock_guard lock(impl->mutex);
        auto it = impl->pages.find(window.label);
        if (it == impl->pages.end() || it->second != page_id) return;
      }
      auto found = impl->find_app_context(window);
      if (!found) return;
      impl->send(found->first, "Runtime.evaluate",
                 {{"expression", std::move(expression)}, {"uniqueContextId", found->second}});
    });
  });
  return true;
}

// ---- geometry: the browser's windows on the X server's screen ----

namespace {

using BoundsResult = std::expected<std::pair<int, ChromiumBackend::Impl::Bounds>, std::string>;

}  // namespace

// The browser's window of `label` (its id and bounds, logical pixels), read now. Never on the
// pipe's thread.
static BoundsResult bounds_now(const std::shared_ptr<ChromiumBackend::Impl>& impl,
                               std::string_view label) {
  auto promise = std::make_shared<std::promise<BoundsResult>>();
  auto answer = promise->get_future();
  impl->post([label = std::string(label), promise](ChromiumBackend::Impl& self) {
    auto it = self.windows.find(label);
    if (it == self.windows.end() || it->second.window_id == 0) {
      promise->set_value(std::unexpected("no window is labelled " + label));
      return;
    }
    const int id = it->second.window_id;
    self.send("", "Browser.getWindowBounds", {{"windowId", id}}, [promise, id](CdpResult result) {
      if (!result) {
        promise->set_value(std::unexpected(result.error().message));
        return;
      }
      auto bounds = ChromiumBackend::Impl::bounds_from(*result);
      if (!bounds) {
        promise->set_value(std::unexpected(std::string("the browser gave no bounds")));
        return;
      }
      promise->set_value(std::pair{id, *bounds});
    });
  });
  if (answer.wait_for(kGeometryWait) != std::future_status::ready) {
    return std::unexpected(std::string("the browser did not answer"));
  }
  return answer.get();
}

std::optional<std::uint64_t> ChromiumBackend::x11_window_id(std::string_view label) {
  if (impl_->options.headless) return DesktopBackend::x11_window_id(label);
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answer = promise->get_future();
  impl_->post([label = std::string(label), promise](Impl& self) {
    auto it = self.windows.find(label);
    promise->set_value(it == self.windows.end() ? std::string() : it->second.placeholder);
  });
  if (answer.wait_for(kGeometryWait) != std::future_status::ready) return std::nullopt;
  const std::string nonce = answer.get();
  const pid_t pid = browser_pid();
  if (nonce.empty() || pid == 0) return std::nullopt;
  auto window = x11_client_window(pid, nonce);
  if (!window) {
    log::warn(kLog, "no X11 window for {}: {}", label, window.error());
    return std::nullopt;
  }
  return *window;
}

static std::expected<void, std::string> place_window(
    const std::shared_ptr<ChromiumBackend::Impl>& impl, std::string_view label,
    std::optional<std::pair<double, double>> at, std::optional<std::pair<double, double>> size) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto done = promise->get_future();
  impl->post([label = std::string(label), at, size, promise](ChromiumBackend::Impl& self) {
    auto it = self.windows.find(label);
    if (it == self.windows.end() || it->second.closing) {
      promise->set_value(false);
      return;
    }
    self.place(it->second, at, size);
    promise->set_value(true);
  });
  if (done.wait_for(kGeometryWait) != std::future_status::ready) {
    return std::unexpected(std::string("the browser did not answer"));
  }
  if (!done.get()) return std::unexpected("no window is labelled " + std::string(label));
  return {};
}

std::expected<void, std::string> ChromiumBackend::set_window_position(
    std::string_view label, const WindowPosition& position) {
  if (impl_->options.headless) return DesktopBackend::set_window_position(label, position);
  double scale = 1;
  if (position.unit == WindowPosition::Unit::kPhysical) {
    auto screen = x11_screen();
    if (!screen) return std::unexpected(screen.error());
    scale = usable_scale(screen->scale);
  }
  return place_window(impl_, label, std::pair{position.x / scale, position.y / scale},
                      std::nullopt);
}

std::expected<void, std::string> ChromiumBackend::set_window_size(std::string_view label,
                                                                  double width, double height) {
  if (impl_->options.headless) return DesktopBackend::set_window_size(label, width, height);
  return place_window(impl_, label, std::nullopt, std::pair{width, height});
}

namespace {

// Where a window stands now: the screen, its usable scale, the window's bounds (logical pixels)
// and the monitor holding the largest share of it, if any.
struct WindowPlace {
  X11Screen screen;
  double scale = 1;
  ChromiumBackend::Impl::Bounds bounds;
  std::optional<std::size_t> monitor;
};

}  // namespace

static std::expected<WindowPlace, std::string> window_place(
    const std::shared_ptr<ChromiumBackend::Impl>& impl, std::string_view label) {
  auto bounds = bounds_now(impl, label);
  if (!bounds) return std::unexpected(bounds.error());
  auto screen = x11_screen();
  if (!screen) return std::unexpected(screen.error());
  const double scale = usable_scale(screen->scale);
  WindowPlace place{
      .screen = std::move(*screen), .scale = scale, .bounds = bounds->second, .monitor = {}};
  const auto& now = place.bounds;
  place.monitor =
      monitor_holding(place.screen.monitors, {static_cast<std::int32_t>(now.left * place.scale),
                                              static_cast<std::int32_t>(now.top * place.scale),
                                              static_cast<std::int32_t>(now.width * place.scale),
                                              static_cast<std::int32_t>(now.height * place.scale)});
  return place;
}

std::expected<void, std::string> ChromiumBackend::center_window(std::string_view label) {
  if (impl_->options.headless) return DesktopBackend::center_window(label);
  auto place = window_place(impl_, label);
  if (!place) return std::unexpected(place.error());
  const double scale = place->scale;
  const std::size_t on = place->monitor.value_or(place->screen.primary.value_or(0));
  const PhysicalRect& work = place->screen.monitors[on].work;
  const double left =
      work.x / scale + std::max(0.0, (work.width / scale - place->bounds.width) / 2);
  const double top =
      work.y / scale + std::max(0.0, (work.height / scale - place->bounds.height) / 2);
  return place_window(impl_, label, std::pair{left, top}, std::nullopt);
}

std::expected<double, std::string> ChromiumBackend::window_scale_factor(std::string_view label) {
  if (impl_->options.headless) return DesktopBackend::window_scale_factor(label);
  auto screen = x11_screen();
  if (!screen) return std::unexpected(screen.error());
  return usable_scale(screen->scale);
}

std::expected<std::optional<Monitor>, std::string> ChromiumBackend::window_monitor(
    std::string_view label) {
  if (impl_->options.headless) return DesktopBackend::window_monitor(label);
  auto place = window_place(impl_, label);
  if (!place) return std::unexpected(place.error());
  if (!place->monitor) return std::optional<Monitor>{};
  return std::optional<Monitor>(place->screen.monitors[*place->monitor]);
}

std::expected<std::vector<Monitor>, std::string> ChromiumBackend::monitors() {
  if (impl_->options.headless) return DesktopBackend::monitors();
  auto screen = x11_screen();
  if (!screen) return std::unexpected(screen.error());
  return screen->monitors;
}

std::expected<std::optional<Monitor>, std::string> ChromiumBackend::primary_monitor() {
  if (impl_->options.headless) return DesktopBackend::primary_monitor();
  auto screen = x11_screen();
  if (!screen) return std::unexpected(screen.error());
  // A server that names no primary output counts its first monitor as primary.
  if (screen->monitors.empty()) return std::optional<Monitor>{};
  return std::optional<Monitor>(screen->monitors[screen->primary.value_or(0)]);
}

std::expected<ScreenPoint, std::string> ChromiumBackend::cursor_position() {
  if (impl_->options.headless) return DesktopBackend::cursor_position();
  return x11_pointer();
}

}  // namespace tessary::shell::chromium
