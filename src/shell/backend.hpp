#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "shell/desktop_backend.hpp"
#include "shell/events.hpp"
#include "shell/invoke.hpp"
#include "shell/payload.hpp"
#include "shell/plugin.hpp"
#include "shell/reply.hpp"
#include "shell/uri_scheme.hpp"
#include "shell/webview.hpp"

namespace tessary::shell {

// A new page of a web view: the key its calls must carry and its number among the web view's
// loads.
struct PageTicket {
  std::string invoke_key{};  // empty for a web view the shell does not know
  std::uint64_t page_id = 0;
};

// What the shell last asked of a window.
struct WindowFlags {
  std::string title{};
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool decorations = true;  // the native title bar and frame
  friend bool operator==(const WindowFlags&, const WindowFlags&) = default;
};

// A process of the web engine that served a web view went away.
struct ProcessFailure {
  enum class Kind {
    kBrowserExited,       // the whole engine: every web view is gone
    kRenderExited,        // the renderer of the web view's page
    kRenderUnresponsive,  // the page's renderer stopped answering
    kFrameRenderExited,   // the renderer of one of the page's frames
    kGpuExited,
    kOther,
  };
  Kind kind = Kind::kOther;
  int exit_code = 0;
  std::string reason{};  // the engine's word for how it ended, e.g. "crashed"
  std::string process_description{};
  // The engine's own numbers where it has them: its kind value (none: the kind could not be
  // read) and its reason code.
  std::optional<int> kind_value = std::nullopt;
  int reason_code = 0;
  friend bool operator==(const ProcessFailure&, const ProcessFailure&) = default;
};

// What a page asks of its window that the window's hooks may refuse.
enum class PageAsk {
  kNavigation,  // a load of the main frame (the first one included)
  kNewWindow,   // a popup
  kDownload,
};

// The shell as a backend sees it. Every call may come from any thread; none calls back into the
// backend before returning, so a backend may call these while holding no lock of its own.
class BackendHost : public DesktopHost {
 public:
  virtual ~BackendHost() = default;

  // A page started loading in `label`'s web view. The page must carry the returned key.
  virtual PageTicket page_load_started(std::string_view label, std::string_view url) = 0;
  virtual void page_load_finished(std::string_view label, std::string_view url) = 0;
  virtual void invoke(InvokeRequest request, Reply reply) = 0;
  // CloseRequested, Focused, Resized and Moved as the windowing side raises them; Destroyed when
  // a window went away without the shell asking.
  virtual void window_event(std::string_view label, WindowEvent event) = 0;
  virtual void uri_scheme_request(std::string_view scheme, UriSchemeRequest request,
                                  UriSchemeResponder responder) = 0;
  // The application's own page or file at `path` (query included) from the context's assets;
  // none when nothing answers it. It may decompress: call it off any latency-bound thread.
  virtual std::optional<AssetResponse> serve_asset(std::string_view path) = 0;
  // Whether `label`'s window lets its page do `ask` for `url`. On the asking thread; the answer
  // comes at once.
  virtual bool page_may(std::string_view label, PageAsk ask, std::string_view url) = 0;
  // A process serving `label`'s web view failed; the web view's watchers hear of it on the main
  // loop.
  virtual void process_failed(std::string_view label, ProcessFailure failure) = 0;
  // A page of `label`'s web view posted `message`; the web view's listeners hear it on the main
  // loop, then `delivered` runs there (dropped uncalled when the loop has finished).
  virtual void web_message(std::string_view label, WebMessage message,
                           std::move_only_function<void()> delivered) = 0;
};

// Native windows and web views. The shell calls these from any thread and never while holding a
// lock of its own; the backend synchronises itself.
class Backend : public DesktopBackend {
 public:
  virtual ~Backend() = default;

  // Once, when the application is built, before any other call.
  virtual void attach(std::weak_ptr<BackendHost> host) = 0;
  // The origins of the application's own pages ("scheme://host[:port]"); the first one serves
  // the configured page paths. An empty list makes no page local.
  virtual std::vector<std::string> app_origins() const = 0;
  // The plugins' scripts in plugin order, given to every page loaded afterwards.
  virtual void set_init_scripts(std::vector<InitScript> scripts) = 0;
  // The custom schemes the pages may request; requests go to BackendHost::uri_scheme_request.
  virtual void set_uri_schemes(std::vector<std::string> schemes) = 0;

  // Around the main loop of App::run.
  virtual void start() = 0;
  virtual void stop() = 0;

  // Creates the window and its web view and starts loading `url`.
  virtual void create_window(const WindowConfig& config, std::string url) = 0;
  // Destroys it without reporting back.
  virtual void destroy_window(std::string_view label) = 0;
  virtual void update_window(std::string_view label, const WindowFlags& flags) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void navigate(std::string_view label, std::string url) = 0;
  // Reloads the page shown now in `label`'s web view; the error says why it cannot.
  virtual std::expected<void, std::string> reload(std::string_view label) {
    (void)label;
    return std::unexpected(std::string("this backend cannot reload a page"));
  }

  // Whether the web engine of `label`'s web view renders (hidden: it may throttle the page). A
  // backend whose engine has no such switch does nothing.
  virtual std::expected<void, std::string> set_engine_visible(std::string_view label,
                                                              bool visible) {
    (void)label;
    (void)visible;
    return {};
  }

  virtual void deliver_event(std::string_view label, std::string_view name,
                             std::string_view payload) = 0;
  // Opens the page's own print flow later and returns once the engine has taken the request;
  // the error says why it refused it.
  virtual std::expected<void, std::string> print(std::string_view label) {
    (void)label;
    return {};
  }
  // Prints the page shown now; `done` gets the PDF. A backend without printing drops it.
  virtual void print_to_pdf(std::string_view label, const PdfSettings& settings, PdfCallback done) {
    (void)label;
    (void)settings;
    (void)done;
  }

  // False when `label`'s web view no longer shows page `page_id`.
  virtual bool deliver_channel(std::string_view label, std::uint64_t page_id, std::uint64_t channel,
                               Payload message) = 0;
};

}  // namespace tessary::shell
