#pragma once

// The application's shared state behind App, Window and Webview. Internal to the shell.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/main_loop.hpp"

namespace tessary::shell::detail {

// Window labels are non-empty and hold only ASCII letters, digits and -/:_.
bool valid_window_label(std::string_view label);

// One window and its web view (they share the label).
struct WindowRecord {
  explicit WindowRecord(std::string label, WindowHooks hooks = {})
      : label(std::move(label)), hooks(std::move(hooks)) {}

  const std::string label;
  const WindowHooks hooks;
  mutable std::mutex mutex;  // guards everything below
  bool alive = true;
  WindowFlags flags;
  bool focused = false;
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  std::string url;
  std::string invoke_key;
  std::uint64_t page_id = 0;
  std::vector<std::shared_ptr<const ProcessFailureWatcher>> failure_watchers;
  std::vector<std::shared_ptr<const WindowEventListener>> event_listeners;
  std::vector<std::shared_ptr<const WebMessageListener>> message_listeners;

  // Keeps the web view's calls in the order they arrive: a call may skip the main loop only while
  // none of its earlier calls waits there.
  std::mutex call_order_mutex;
  std::size_t calls_on_main = 0;  // accepted calls posted to the main loop and not yet dispatched
};

// The application menu and the tray, as the shell last installed them.
struct DesktopParts {
  mutable std::mutex mutex;  // guards the members below
  std::optional<Menu> menu;
  bool tray_created = false;
  std::vector<std::shared_ptr<MenuItem>> tray_menu;
  std::shared_ptr<const TrayMenuHandler> on_tray_menu;
  std::shared_ptr<const TrayEventHandler> on_tray_event;
};

// What the builder hands over.
struct AppParts {
  Context context;
  std::unique_ptr<Backend> backend;
  std::vector<Plugin> plugins;
  StateMap states;
  SetupHook setup;
  PageLoadHook page_load;
  WindowEventHook window_event;
  InvokeHandler invoke_handler;
  InvokeHandler offloop_invoke_handler;
  std::map<std::string, UriSchemeHandler, std::less<>> uri_handlers;
  std::function<void()> relaunch;
  std::vector<std::string> launch_args;
  std::shared_ptr<TrayService> tray_service;
  std::shared_ptr<AppMenuService> app_menu_service;
};

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  explicit AppCore(AppParts parts);
  ~AppCore() override;

  // Attaches the backend and hands it the scripts and schemes; right after construction.
  void connect();

  PageTicket page_load_started(std::string_view label, std::string_view url) override;
  void page_load_finished(std::string_view label, std::string_view url) override;
  void invoke(InvokeRequest request, Reply reply) override;
  void window_event(std::string_view label, WindowEvent event) override;
  void uri_scheme_request(std::string_view scheme, UriSchemeRequest request,
                          UriSchemeResponder responder) override;
  std::optional<AssetResponse> serve_asset(std::string_view path) override;
  bool page_may(std::string_view label, PageAsk ask, std::string_view url) override;
  void process_failed(std::string_view label, ProcessFailure failure) override;
  void tray_event(const TrayEvent& event) override;
  void tray_menu_event(std::string_view item_id) override;
  void predefined_menu_event(PredefinedKind kind, std::string_view label) override;

  DesktopParts& desktop() { return desktop_; }
  // `work` on the main loop while the application is still alive; false when it has finished.
  bool post_work(std::move_only_function<void(AppCore&)> work) { return post(std::move(work)); }

  void web_message(std::string_view label, WebMessage message,
                   std::move_only_function<void()> delivered) override;

  int run(RunEventHandler handler);
  void exit(int code);
  [[noreturn]] void restart();

  // False when the main loop has finished.
  bool emit(std::optional<std::string> target, std::string name, std::string payload);
  ListenerId listen(std::optional<std::string> name, EventListener listener);
  void unlisten(ListenerId id);

  std::shared_ptr<WindowRecord> find(std::string_view label) const;
  std::vector<std::shared_ptr<WindowRecord>> records() const;
  std::expected<std::shared_ptr<WindowRecord>, std::string> create_window(
      const WindowConfig& config, WindowHooks hooks = {});
  void update_window(WindowRecord& record, const std::function<void(WindowFlags&)>& change);
  void focus_window(const WindowRecord& record);
  void navigate(const WindowRecord& record, std::string_view url);
  void request_close(std::shared_ptr<WindowRecord> record);
  void destroy_window(const std::shared_ptr<WindowRecord>& record, bool tell_backend);
  std::expected<void, std::string> send_channel(const WindowRecord& record, std::uint64_t page,
                                                std::uint64_t channel, Payload message);

  std::shared_ptr<void> state(const std::type_info& type) const;
  void manage(const std::type_info& type, std::shared_ptr<void> state);

  const Context& context() const { return context_; }
  const std::vector<std::string>& app_origins() const { return app_origins_; }
  MainLoop& loop() { return loop_; }
  Backend& backend() { return *backend_; }
  // The desktop's tray in place of the backend's; none when the backend draws it.
  TrayService* tray_service() const { return tray_service_.get(); }
  // Tells the tray that its items changed; on the main loop.
  void tray_items_changed();
  // The desktop's application menu in place of the backend's; none when the backend draws it.
  AppMenuService* app_menu_service() const { return app_menu_service_.get(); }
  // Shows the application menu again after an item changed; on the main loop.
  void app_menu_items_changed();

 private:
  struct Listener {
    ListenerId id;
    std::optional<std::string> name;  // none: every event
    std::shared_ptr<const EventListener> fn;
  };

  // Runs `work` on the main loop while the application is still alive; false when the loop has
  // finished.
  bool post(std::move_only_function<void(AppCore&)> work);
  void post_page_load(std::shared_ptr<WindowRecord> record, PageLoadEvent event);
  void post_window_event(std::shared_ptr<WindowRecord> record, WindowEvent event);

  // Main loop only.
  void startup();
  // On the main loop: the call, named by its whole command, to its plugin or the handler.
  void dispatch(Invoke invoke);
  void deliver_event(const std::optional<std::string>& target, const std::string& name,
                     const std::string& payload);
  void raise_exit_requested(std::optional<int> code);
  void finish(int code);
  void call_run_handler(RunEvent& event);
  void after_window_gone();
  void teardown();

  std::string resolve_url(std::string_view path) const;
  bool is_app_origin(std::string_view origin) const;

  // Set at construction, read-only afterwards.
  const Context context_;
  std::unique_ptr<Backend> backend_;
  std::vector<std::string> app_origins_;

  // Read and called on the main loop only; cleared when run() ends.
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  PageLoadHook page_load_;
  WindowEventHook window_event_;
  InvokeHandler invoke_handler_;
  // Read from the backends' threads, so never changed after construction.
  const InvokeHandler offloop_invoke_handler_;
  std::map<std::string, UriSchemeHandler, std::less<>> uri_handlers_;
  RunEventHandler run_handler_;
  const std::function<void()> relaunch_;
  const std::shared_ptr<TrayService> tray_service_;
  const std::shared_ptr<AppMenuService> app_menu_service_;
  const std::vector<std::string> launch_args_;

  DesktopParts desktop_;

  mutable std::mutex states_mutex_;
  StateMap states_;

  mutable std::mutex mutex_;  // guards the members below
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows_;
  std::vector<Listener> listeners_;
  ListenerId next_listener_ = 1;
  bool ran_ = false;
  bool started_ = false;
  bool exiting_ = false;

  // Last, so queued tasks (which may answer replies) die before the backend.
  MainLoop loop_;
};

}  // namespace tessary::shell::detail
