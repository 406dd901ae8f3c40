#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "shell/app_paths.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"
#include "shell/events.hpp"
#include "shell/invoke.hpp"
#include "shell/main_loop.hpp"
#include "shell/menu.hpp"
#include "shell/monitor.hpp"
#include "shell/overlay.hpp"
#include "shell/plugin.hpp"
#include "shell/tray.hpp"
#include "shell/uri_scheme.hpp"
#include "shell/webview.hpp"
#include "shell/window.hpp"

namespace tessary::shell {

class App;

// Hooks; each runs on the main loop. A setup error is a panic.
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using PageLoadHook = std::function<void(Webview&, const PageLoadEvent&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

// What one window lets its web view do. The three checks run on the web engine's thread that
// asks, never on the main loop, and must answer at once; an empty one allows everything.
struct WindowHooks {
  // A load of the main frame at `url`, the window's first included; false refuses it (the page
  // stays where it was). Loads of about:, blob: and data: URLs are not seen by every backend.
  std::function<bool(std::string_view url)> on_navigation;
  // A page asks for a new window (a popup) at `url`; false closes it before it runs.
  std::function<bool(std::string_view url)> on_new_window;
  // A download of `url` starts; false cancels it.
  std::function<bool(std::string_view url)> on_download;
  // The window's page loads, on the main loop, after the builder's page-load hook.
  PageLoadHook on_page_load;
};

namespace detail {
using StateMap = std::map<std::type_index, std::shared_ptr<void>>;
// Panics when `type` is registered already or `state` is null.
void insert_state(StateMap& states, const std::type_info& type, std::shared_ptr<void> state);
}  // namespace detail

// A handle to the running application; cheap to copy, usable from any thread.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core);

  // Runs the main loop on the calling thread until the application exits and returns the exit
  // code: plugins set up in order, then the configured windows marked `create` are created and
  // load their pages, then the setup hook, then Ready. Once per application. A setup hook that
  // fails ends the process with a panic naming its error.
  int run(RunEventHandler handler = {});
  // ExitRequested with `code` (the handler may prevent it), then Exit; run() returns `code`.
  void exit(int code) const;
  // Tears the windows down, starts the executable again (the builder's relaunch) and ends this
  // process with 0: no exit request, no Exit event. Main loop; does not return.
  [[noreturn]] void restart() const;

  MainLoop& main_loop() const;
  void post(MainLoop::Task task) const;
  bool is_main_thread() const;

  // Events go through the main loop in the order they were emitted: native listeners of the
  // name first, then the pages. False when the event loop is gone and the event was dropped.
  bool emit(std::string_view name, std::string json_text) const;
  bool emit_to(std::string_view label, std::string_view name, std::string json_text) const;
  ListenerId listen(std::string name, EventListener listener) const;
  // Every event, whatever its name (diagnostics and drivers).
  ListenerId listen_all(EventListener listener) const;
  void unlisten(ListenerId id) const;

  std::optional<Window> get_window(std::string_view label) const;
  std::optional<Webview> get_webview(std::string_view label) const;
  // By label.
  std::vector<Window> windows() const;
  // While the application runs. Labels are unique and hold only letters, digits and -/:_.
  std::expected<Window, std::string> create_window(WindowConfig config,
                                                   WindowHooks hooks = {}) const;

  // The managed state of type T, or null.
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }
  // Registers a state by type; a second state of the same type is a panic.
  template <typename T>
  void manage(std::shared_ptr<T> state) const {
    manage_erased(typeid(T), std::move(state));
  }

  const Context& context() const;
  // The origins whose pages run commands as local callers.
  const std::vector<std::string>& app_origins() const;
  std::expected<AppPaths, std::string> paths() const;

  // The application menu: installs `menu` and returns the one it replaces (none at first).
  std::expected<std::optional<Menu>, std::string> set_menu(Menu menu) const;
  std::optional<Menu> menu() const;
  // The tray icon; it stays for the life of the application. A second one is refused.
  std::expected<void, std::string> create_tray(TrayConfig config) const;
  // The tray menu's items in order; empty without a tray.
  std::vector<std::shared_ptr<MenuItem>> tray_menu() const;
  // The monitors in the window system's order, the primary one, the pointer (physical pixels).
  std::expected<std::vector<Monitor>, std::string> monitors() const;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const;
  std::expected<ScreenPoint, std::string> cursor_position() const;
  // A hidden overlay child window of `parent`; `procedure` answers its messages on the main loop.
  std::expected<OverlayHandle, std::string> overlay_create(const Window& parent,
                                                           OverlayProcedure procedure) const;
  void overlay_place(OverlayHandle overlay, const PhysicalRect& rect) const;
  void overlay_hide(OverlayHandle overlay) const;

 private:
  friend class MenuItem;

  std::shared_ptr<void> state_erased(const std::type_info& type) const;
  void manage_erased(const std::type_info& type, std::shared_ptr<void> state) const;

  std::shared_ptr<detail::AppCore> core_;
};

// Collects the application's parts; build() hands them to a new App.
class Builder {
 public:
  // Plugins are set up, get their web views and contribute scripts in registration order.
  Builder& plugin(Plugin plugin);
  // A second state of the same type is a panic.
  template <typename T>
  Builder& manage(std::shared_ptr<T> state) {
    detail::insert_state(states_, typeid(T), std::move(state));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_page_load(PageLoadHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // Tried first for every call outside the plugin namespace, on the thread that delivered it,
  // once the call has passed the invoke-key and access checks. It takes (returns true) only calls
  // that need no turn of the main loop, and must leave any other call untouched, which then goes
  // to invoke_handler on the main loop. Kept until the application is destroyed: it must not
  // hold an App.
  Builder& offloop_invoke_handler(InvokeHandler handler);
  // What App::restart runs to start the new copy; none: /proc/self/exe with `launch_args`.
  Builder& relaunch(std::function<void()> relaunch);
  // The process's arguments, the program first.
  Builder& launch_args(std::vector<std::string> args);
  // Draws the tray in place of the backend (a desktop service).
  Builder& tray_service(std::shared_ptr<TrayService> service);
  // The application menu drawn by a service of the desktop in place of the backend.
  Builder& app_menu_service(std::shared_ptr<AppMenuService> service);
  // Requests for "<scheme>:..." URLs go to `handler`.
  Builder& register_uri_scheme_protocol(std::string scheme, UriSchemeHandler handler);

  // Fails for duplicate or malformed plugin names, window labels or schemes, leaving the builder
  // as it was; on success the builder is left empty.
  std::expected<App, std::string> build(Context context, std::unique_ptr<Backend> backend);

 private:
  std::vector<Plugin> plugins_;
  detail::StateMap states_;
  SetupHook setup_;
  PageLoadHook page_load_;
  WindowEventHook window_event_;
  InvokeHandler invoke_handler_;
  InvokeHandler offloop_invoke_handler_;
  std::vector<std::pair<std::string, UriSchemeHandler>> uri_schemes_;
  std::function<void()> relaunch_;
  std::vector<std::string> launch_args_;
  std::shared_ptr<TrayService> tray_service_;
  std::shared_ptr<AppMenuService> app_menu_service_;
};

}  // namespace tessary::shell
