/*
 * Runs the application behind the App handles: it keeps the window records, brings what the
 * backend reports onto the main loop, and checks and dispatches the commands pages call. Backend
 * reports look up a record by label and mostly post work that runs later on the loop. mutex_
 * guards the windows, the listeners and the life-cycle flags, and each record's own mutex guards
 * its fields; listeners and hooks run with both released. connect() needs the core to be owned by
 * a shared_ptr already, and run() works once.
 */
#include "shell/app_core.hpp"

#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/os_error_text.hpp"
#include "base/panic.hpp"
#include "base/system_random.hpp"
#include "shell/json_text.hpp"
#include "shell/plugins/single_instance.hpp"

namespace tessary::shell::detail {
namespace {

constexpr std::string_view kLog = "tessary::shell";
constexpr std::string_view kPluginPrefix = "plugin:";

// A fresh invoke key: 128 random bits as 32 lower-case hex digits.
std::string random_key() {
  std::optional<std::string> key = system_random_hex_16();
  if (!key) panic("no random source for invoke keys");
  return std::move(*key);
}

// Compares without an early exit so timing does not reveal how much of a key matched.
bool same_key(std::string_view a, std::string_view b) {
  // Only a difference in length returns early, and every issued key has the same 32 digits.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differing bits pile up in `diff`, so one unequal byte anywhere keeps it from being zero.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string not_found(std::string_view command) {
  return json_quote(fmt::format("Command {} not found", command));
}

// "plugin:<name>|<command>" split into its two non-empty parts.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(
    std::string_view command) {
  // The command must start with the prefix. "plugin:window|set_title" leaves "window|set_title"
  // with the bar at 6 and gives "window" and "set_title"; "plugin:|x" and "plugin:x|" give
  // nothing. The parts are views into `command`, which has to outlive them.
  std::string_view rest = command.substr(kPluginPrefix.size());
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return std::pair{rest.substr(0, bar), rest.substr(bar + 1)};
}

}  // namespace

bool valid_window_label(std::string_view label) {
  if (label.empty()) return false;
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

// Only stores the parts. app_origins_ is read from backend_, as parts.backend has been moved from
// by then, so backend_ must be declared before app_origins_ in the class.
AppCore::AppCore(AppParts parts)
    : context_(std::move(parts.context)),
      backend_(std::move(parts.backend)),
      app_origins_(backend_->app_origins()),
      plugins_(std::move(parts.plugins)),
      setup_(std::move(parts.setup)),
      page_load_(std::move(parts.page_load)),
      window_event_(std::move(parts.window_event)),
      invoke_handler_(std::move(parts.invoke_handler)),
      offloop_invoke_handler_(std::move(parts.offloop_invoke_handler)),
      uri_handlers_(std::move(parts.uri_handlers)),
      relaunch_(std::move(parts.relaunch)),
      tray_service_(std::move(parts.tray_service)),
      app_menu_service_(std::move(parts.app_menu_service)),
      launch_args_(std::move(parts.launch_args)),
      states_(std::move(parts.states)) {}

AppCore::~AppCore() = default;

void AppCore::connect() {
  // Not possible in the constructor: weak_from_this() is empty until a shared_ptr owns the core.
  backend_->attach(weak_from_this());
  std::vector<InitScript> scripts;
  for (const Plugin& plugin : plugins_) {
    scripts.insert(scripts.end(), plugin.init_scripts.begin(), plugin.init_scripts.end());
  }
  backend_->set_init_scripts(std::move(scripts));
  std::vector<std::string> schemes;
  for (const auto& [scheme, handler] : uri_handlers_) schemes.push_back(scheme);
  backend_->set_uri_schemes(std::move(schemes));
}

// ---- backend side ----

PageTicket AppCore::page_load_started(std::string_view label, std::string_view url) {
  std::shared_ptr<WindowRecord> record = find(label);
  if (!record) return {};
  // Each page load gets a new key, so a call still carrying the previous page's key is refused by
  // invoke().
  PageTicket ticket{random_key(), 0};
  {
    std::lock_guard lock(record->mutex);
    if (!record->alive) return {};
    // The number ties channels to their page: after a step from 4 to 5, send_channel refuses
    // messages meant for page 4.
    ticket.page_id = ++record->page_id;
    record->invoke_key = ticket.invoke_key;
    record->url = url;
  }
  post_page_load(std::move(record), {PageLoadEvent::Kind::kStarted, std::string(url)});
  return ticket;
}

void AppCore::page_load_finished(std::string_view label, std::string_view url) {
  if (std::shared_ptr<WindowRecord> record = find(label)) {
    if (app_menu_service_) {
      // The window system knows the window by now: the desktop's menu bar is told of it.
      post([record](AppCore& core) {
        {
          std::lock_guard lock(record->mutex);
          if (!record->alive) return;
        }
        // A window without an X11 id is not announced to the menu service.
        if (auto id = core.backend_->x11_window_id(record->label)) {
          core.app_menu_service_->window_shown(record->label, *id);
        }
      });
    }
    post_page_load(std::move(record), {PageLoadEvent::Kind::kFinished, std::string(url)});
  }
}

void AppCore::invoke(InvokeRequest request, Reply reply) {
  // Refusals are answered from the main loop like every other answer: the backend may be
  // holding its own lock around this call.
  auto refuse = [this](Reply reply, std::string message) {
    post([reply = std::move(reply), message = json_quote(message)](AppCore&) mutable {
      reply.err(std::move(message));
    });
  };
  std::shared_ptr<WindowRecord> record = find(request.webview_label);
  if (!record) {
    refuse(std::move(reply), fmt::format("No web view is labelled {}", request.webview_label));
    return;
  }
  bool key_ok = false;
  std::uint64_t page = 0;
  {
    std::lock_guard lock(record->mutex);
    // The test for an empty key matters because same_key takes two empty strings as equal.
    key_ok = record->alive && !record->invoke_key.empty() &&
             same_key(request.invoke_key, record->invoke_key);
    // Read under the same lock as the key, so the number belongs to the page whose key was checked
    // even if a new load starts right after.
    page = record->page_id;
  }
  if (!key_ok) {
    log::warn(kLog, "refused {} from {}: the call does not carry its page's invoke key",
              request.command, request.webview_label);
    refuse(std::move(reply), "The call does not carry the invoke key of its page");
    return;
  }
  Caller caller{
      request.window_label, request.webview_label,
      is_app_origin(request.origin) ? ExecutionContext::kLocal : ExecutionContext::kRemote};
  // Must come before the Invoke is built, which moves the command out of `request`.
  std::optional<std::vector<Grant>> grants = acl_check(context_.acl, request.command, caller);
  if (!grants) {
    log::warn(kLog, "refused {} from {} ({}): not allowed", request.command, request.webview_label,
              request.origin);
    refuse(std::move(reply), fmt::format("Command {} not allowed by ACL", request.command));
    return;
  }
  Invoke call{.command = std::move(request.command),
              .webview = Webview(shared_from_this(), record, page),
              .payload = std::move(request.payload),
              .headers = std::move(request.headers),
              .grants = std::move(*grants),
              .reply = std::move(reply)};
  // Calls of one web view reach the dispatcher in the order they arrive. An asynchronous call
  // may start off the main loop, but only while no earlier call of its web view waits there;
  // otherwise it queues behind them.
  std::lock_guard order_lock(record->call_order_mutex);
  // The lock is held while the off-loop handler runs, so a later call of this web view cannot
  // overtake it. If call A waits on the main loop, the count is 1 and an asynchronous call B
  // queues behind A, even though the handler would have taken it. A handler that returns false
  // must leave `call` whole, as it is moved into the queue below.
  if (record->calls_on_main == 0 && offloop_invoke_handler_ &&
      !call.command.starts_with(kPluginPrefix) && offloop_invoke_handler_(call)) {
    return;
  }
  ++record->calls_on_main;
  post([record, call = std::move(call)](AppCore& core) mutable {
    core.dispatch(std::move(call));
    // Only now: a later call must not start before this one has been dispatched.
    std::lock_guard order_lock(record->call_order_mutex);
    --record->calls_on_main;
  });
}

void AppCore::window_event(std::string_view label, WindowEvent event) {
  std::shared_ptr<WindowRecord> record = find(label);
  if (!record) return;
  // A close request and a destroyed window have paths of their own that post their events, so they
  // return early. The other kinds first store the new state in the record, then fall to the common
  // post; the braces release the record's lock before that.
  switch (event.kind) {
    case WindowEvent::Kind::kCloseRequested:
      request_close(std::move(record));
      return;
    case WindowEvent::Kind::kDestroyed:
      // The report came from the backend, so it is not told to destroy the window again.
      destroy_window(record, /*tell_backend=*/false);
      return;
    case WindowEvent::Kind::kFocused: {
      std::lock_guard lock(record->mutex);
      record->focused = event.focused;
      break;
    }
    case WindowEvent::Kind::kResized: {
      std::lock_guard lock(record->mutex);
      record->width = event.width;
      record->height = event.height;
      // Left as it was when the backend does not say.
      if (event.minimized) record->flags.minimized = *event.minimized;
      if (event.visible) record->flags.visible = *event.visible;
      break;
    }
    case WindowEvent::Kind::kMoved: {
      std::lock_guard lock(record->mutex);
      record->x = event.x;
      record->y = event.y;
      break;
    }
    case WindowEvent::Kind::kScaleChanged:
      break;
  }
  post_window_event(std::move(record), event);
}

void AppCore::uri_scheme_request(std::string_view scheme, UriSchemeRequest request,
                                 UriSchemeResponder responder) {
  // The scheme is copied, since the view may be gone when the loop gets to this work.
  post([scheme = std::string(scheme), request = std::move(request),
        responder = std::move(responder)](AppCore& core) mutable {
    auto it = core.uri_handlers_.find(scheme);
    if (it == core.uri_handlers_.end()) {
      responder.respond({.status = 404, .headers = {}, .body = {}});
      return;
    }
    it->second(std::move(request), std::move(responder));
  });
}

std::optional<AssetResponse> AppCore::serve_asset(std::string_view path) {
  // Answered at once on the calling thread, without a turn of the main loop.
  if (!context_.assets) return std::nullopt;
  return context_.assets->serve(path);
}

bool AppCore::page_may(std::string_view label, PageAsk ask, std::string_view url) {
  std::shared_ptr<WindowRecord> record = find(label);
  // With no record there is no hook to ask, which counts as allowed, like an empty hook below.
  if (!record) return true;
  // Hooks are set at creation and never change: no lock is held while one runs.
  const WindowHooks& hooks = record->hooks;
  const std::function<bool(std::string_view)>* hook = nullptr;
  switch (ask) {
    case PageAsk::kNavigation:
      hook = &hooks.on_navigation;
      break;
    case PageAsk::kNewWindow:
      hook = &hooks.on_new_window;
      break;
    case PageAsk::kDownload:
      hook = &hooks.on_download;
      break;
  }
  return !*hook || (*hook)(url);
}

void AppCore::process_failed(std::string_view label, ProcessFailure failure) {
  std::shared_ptr<WindowRecord> record = find(label);
  if (!record) return;
  post([record = std::move(record), failure = std::move(failure)](AppCore& core) {
    std::vector<std::shared_ptr<const ProcessFailureWatcher>> watchers;
    {
      std::lock_guard lock(record->mutex);
      // Copied under the lock and called outside it, so a watcher may use its web view, whose
      // methods may need the same lock. A window destroyed in the meantime has an empty list.
      watchers = record->failure_watchers;
    }
    Webview webview(core.shared_from_this(), record);
    for (const auto& watcher : watchers) (*watcher)(webview, failure);
  });
}

void AppCore::web_message(std::string_view label, WebMessage message,
                          std::move_only_function<void()> delivered) {
  std::shared_ptr<WindowRecord> record = find(label);
  if (!record) return;
  post([record = std::move(record), message = std::move(message),
        delivered = std::move(delivered)](AppCore& core) mutable {
    std::vector<std::shared_ptr<const WebMessageListener>> listeners;
    {
      std::lock_guard lock(record->mutex);
      // A window that is gone gets no listeners called, but `delivered` still runs below, so
      // whoever handed the message over learns that it is done with.
      if (record->alive) listeners = record->message_listeners;
    }
    Webview webview(core.shared_from_this(), record);
    for (const auto& listener : listeners) (*listener)(webview, message);
    if (delivered) delivered();
  });
}

// ---- life cycle ----

int AppCore::run(RunEventHandler handler) {
  {
    std::lock_guard lock(mutex_);
    if (ran_) panic("App::run called twice");
    ran_ = true;
  }
  // Stored before the loop starts, as startup() already raises Ready through it.
  run_handler_ = std::move(handler);
  backend_->start();
  int code = loop_.run([this] { startup(); });
  // Runs after the loop has ended, so no posted work can meet the half-dismantled core.
  teardown();
  return code;
}

void AppCore::exit(int code) {
  // Posted even from the main thread: exit() returns before the run handler has been asked.
  post([code](AppCore& core) { core.raise_exit_requested(code); });
}

void AppCore::restart() {
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;
  {
    std::lock_guard lock(mutex_);
    // Set before the windows go, so their disappearance raises no exit request. With windows_
    // emptied, a Destroyed report from the backend finds no record and is ignored.
    exiting_ = true;
    windows.swap(windows_);
  }
  for (const auto& [label, record] : windows) backend_->destroy_window(label);
  backend_->stop();
  // The new copy must find the instance free, or it would hand itself over to this one.
  plugins::single_instance_release();
  if (relaunch_) {
    relaunch_();
  } else {
    // The pointers lead into launch_args_, which stays unchanged until the spawn has returned.
    // posix_spawn wants a null pointer at the end and does not write to the strings, hence the
    // const_cast.
    std::vector<char*> argv;
    for (const std::string& arg : launch_args_) argv.push_back(const_cast<char*>(arg.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>("tessary"));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno.
    if (const int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
        rc != 0) {
      log::error(kLog, "the application could not start again: {}", os_error_text(rc));
    }
  }
  // Only the output streams: flushing every stream would wait for the lock of an input stream
  // that another thread is reading.
  std::fflush(stdout);
  // _exit below skips the usual flushing of the streams, so buffered output would be lost without
  // these two calls.
  std::fflush(stderr);
  ::_exit(0);
}

void AppCore::startup() {
  {
    std::lock_guard lock(mutex_);
    // Must come first: create_window refuses while this is false, and plugin setups may create
    // windows.
    started_ = true;
  }
  App app(shared_from_this());
  if (context_.assets) context_.assets->setup(app);
  for (Plugin& plugin : plugins_) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(app); !done) {
      log::error(kLog, "plugin {} failed to set up: {}", plugin.name, done.error());
      // A failed plugin ends the run with code 1 through the Exit event, without an exit request
      // that could be prevented. Later plugins, the windows and the setup hook are not reached.
      finish(1);
      return;
    }
  }
  // The setup hook finds the configured windows in place.
  for (const WindowConfig& config : context_.config.windows) {
    if (!config.create) continue;
    // A configured window that cannot be created is logged and the start goes on, unlike a failing
    // plugin or setup hook.
    if (auto window = create_window(config); !window) {
      log::error(kLog, "window {} was not created: {}", config.label, window.error());
    }
  }
  if (setup_) {
    if (auto done = setup_(app); !done) {
      panic(fmt::format("error while running the setup hook: {}", done.error()));
    }
  }
  RunEvent ready{.kind = RunEvent::Kind::kReady};
  call_run_handler(ready);
}

void AppCore::raise_exit_requested(std::optional<int> code) {
  {
    std::lock_guard lock(mutex_);
    // The lock ends with this block, because the run handler may call back into the core, for
    // example through get_window, which takes it again.
    if (exiting_) return;
  }
  RunEvent event{.kind = RunEvent::Kind::kExitRequested, .code = code};
  call_run_handler(event);
  // The handler answers through the event it got by reference. A request with the restart code
  // goes through even when prevented.
  if (event.exit_prevented && code != kRestartExitCode) {
    log::debug(kLog, "exit prevented");
    return;
  }
  // exit(3) ends with 3; the closing of the last window carries no code and ends with 0.
  finish(code.value_or(0));
}

void AppCore::finish(int code) {
  {
    std::lock_guard lock(mutex_);
    // Tested and set under one lock, so the Exit event is raised at most once.
    if (exiting_) return;
    exiting_ = true;
  }
  RunEvent event{.kind = RunEvent::Kind::kExit, .code = code};
  call_run_handler(event);
  // Only after the handler, so its clean-up is complete before the loop is told to end.
  loop_.quit(code);
}

void AppCore::call_run_handler(RunEvent& event) {
  if (!run_handler_) return;
  App app(shared_from_this());
  run_handler_(app, event);
}

void AppCore::after_window_gone() {
  {
    std::lock_guard lock(mutex_);
    // Closing one of two windows ends here; only the last one gone leads to an exit request.
    // During an exit or teardown nothing more is asked.
    if (!windows_.empty() || exiting_) return;
  }
  raise_exit_requested(std::nullopt);
}

void AppCore::teardown() {
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    // Swapped into locals so that the backend calls and the destruction of the listeners happen
    // without the lock.
    windows.swap(windows_);
    listeners.swap(listeners_);
  }
  for (const auto& [label, record] : windows) {
    {
      std::lock_guard lock(record->mutex);
      // Window handles can outlive the teardown; this flag turns their later calls into no-ops or
      // errors.
      record->alive = false;
      record->invoke_key.clear();
      record->failure_watchers.clear();
      record->message_listeners.clear();
    }
    backend_->destroy_window(label);
  }
  backend_->stop();
  // The loop has finished, so nothing else reads these; dropping them breaks the cycles of
  // callbacks that hold an App.
  plugins_.clear();
  setup_ = nullptr;
  page_load_ = nullptr;
  window_event_ = nullptr;
  invoke_handler_ = nullptr;
  uri_handlers_.clear();
  run_handler_ = nullptr;
}

// ---- IPC ----

void AppCore::dispatch(Invoke invoke) {
  // Kept whole for the messages below, and because `parts` holds views into it. The handler gets
  // the short name: "set_title" for "plugin:window|set_title".
  const std::string command = std::exchange(invoke.command, {});
  InvokeHandler* handler = nullptr;
  if (command.starts_with(kPluginPrefix)) {
    // The plugin namespace never reaches the program's handler.
    if (auto parts = split_plugin_command(command)) {
      auto plugin = std::ranges::find(plugins_, parts->first, &Plugin::name);
      if (plugin != plugins_.end() && plugin->invoke_handler) {
        handler = &plugin->invoke_handler;
        invoke.command = parts->second;
      }
    }
  } else if (invoke_handler_) {
    handler = &invoke_handler_;
    invoke.command = command;
  }
  // True means the handler took the call and answers it now or later. After false, a reply still
  // pending gets "not found" with the full command, so the page is not left waiting.
  if (handler != nullptr && (*handler)(invoke)) return;
  if (invoke.reply.pending()) {
    invoke.reply.err(not_found(command));
  } else if (handler != nullptr) {
    log::warn(kLog, "the handler of {} declined it after taking its reply", command);
  }
}

// ---- events ----

bool AppCore::emit(std::optional<std::string> target, std::string name, std::string payload) {
  return post([target = std::move(target), name = std::move(name), payload = std::move(payload)](
                  AppCore& core) { core.deliver_event(target, name, payload); });
}

void AppCore::deliver_event(const std::optional<std::string>& target, const std::string& name,
                            const std::string& payload) {
  std::vector<std::shared_ptr<const EventListener>> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const Listener& listener : listeners_) {
      // Native listeners are chosen by name alone; the target only reaches them inside the event.
      // They are copied and called outside the lock, so a listener may add or remove listeners,
      // and one removed during the round can still be called.
      if (!listener.name || *listener.name == name) listeners.push_back(listener.fn);
    }
  }
  if (!listeners.empty()) {
    const Event event{name, payload, target};
    for (const auto& listener : listeners) (*listener)(event);
  }
  // Collected after the listeners ran, so an untargeted event also reaches a window that a
  // listener has just created.
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    if (target) {
      if (windows_.contains(*target)) labels.push_back(*target);
    } else {
      for (const auto& [label, record] : windows_) labels.push_back(label);
    }
  }
  for (const std::string& label : labels) backend_->deliver_event(label, name, payload);
}

ListenerId AppCore::listen(std::optional<std::string> name, EventListener listener) {
  std::lock_guard lock(mutex_);
  ListenerId id = next_listener_++;
  listeners_.push_back(
      {id, std::move(name), std::make_shared<const EventListener>(std::move(listener))});
  return id;
}

void AppCore::unlisten(ListenerId id) {
  // Declared before the lock because locals are destroyed in reverse order: the lock is released
  // first, and what the listener captured may then call back into the core.
  std::shared_ptr<const EventListener> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(listeners_, id, &Listener::id);
  if (it == listeners_.end()) return;
  dropped = std::move(it->fn);
  listeners_.erase(it);
}

// ---- windows ----

std::shared_ptr<WindowRecord> AppCore::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // The shared pointer keeps the record valid after the window is removed, so callers check
  // `alive` under the record's mutex before they act on it.
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WindowRecord>> AppCore::records() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<WindowRecord>> records;
  records.reserve(windows_.size());
  for (const auto& [label, record] : windows_) records.push_back(record);
  return records;
}

std::expected<std::shared_ptr<WindowRecord>, std::string> AppCore::create_window(
    const WindowConfig& config, WindowHooks hooks) {
  if (!valid_window_label(config.label)) {
    return std::unexpected(
        fmt::format("the window label \"{}\" is empty or holds more than letters, digits and -/:_",
                    config.label));
  }
  auto record = std::make_shared<WindowRecord>(config.label, std::move(hooks));
  record->flags = {config.title, config.visible, false, config.maximized, config.decorations};
  record->width = config.width;
  record->height = config.height;
  record->x = config.x.value_or(0);
  record->y = config.y.value_or(0);
  {
    std::lock_guard lock(mutex_);
    if (!started_ || exiting_) return std::unexpected("the application is not running");
    // Registered before the backend is told, since its page_load_started looks the label up and
    // would return an empty ticket for an unknown window. The same lock covers the running check
    // and the duplicate check.
    if (!windows_.emplace(config.label, record).second) {
      return std::unexpected(fmt::format("a window labelled \"{}\" exists already", config.label));
    }
  }
  backend_->create_window(config, resolve_url(config.url));
  // Posted, so plugins see the web view on the main loop even when the window was created from
  // another thread.
  post([record](AppCore& core) {
    {
      std::lock_guard lock(record->mutex);
      if (!record->alive) return;
    }
    Webview webview(core.shared_from_this(), record);
    for (const Plugin& plugin : core.plugins_) {
      if (plugin.on_webview_ready) plugin.on_webview_ready(webview);
    }
  });
  return record;
}

void AppCore::update_window(WindowRecord& record, const std::function<void(WindowFlags&)>& change) {
  WindowFlags flags;
  {
    std::lock_guard lock(record.mutex);
    if (!record.alive) return;
    // Runs under the record's mutex, so `change` should only edit the flags. The backend gets a
    // copy once the lock is released.
    change(record.flags);
    flags = record.flags;
  }
  backend_->update_window(record.label, flags);
}

void AppCore::focus_window(const WindowRecord& record) {
  {
    std::lock_guard lock(record.mutex);
    if (!record.alive) return;
  }
  backend_->focus_window(record.label);
}

void AppCore::navigate(const WindowRecord& record, std::string_view url) {
  {
    std::lock_guard lock(record.mutex);
    if (!record.alive) return;
  }
  backend_->navigate(record.label, resolve_url(url));
}

void AppCore::request_close(std::shared_ptr<WindowRecord> record) {
  post([record = std::move(record)](AppCore& core) {
    {
      std::lock_guard lock(record->mutex);
      // Two close requests can be queued together; the second finds the window gone and does not
      // ask again.
      if (!record->alive) return;
    }
    WindowEvent event{.kind = WindowEvent::Kind::kCloseRequested};
    // Only this hook can prevent the close; the window's own event listeners are not asked.
    if (core.window_event_) {
      Window window(core.shared_from_this(), record);
      core.window_event_(window, event);
    }
    if (event.close_prevented) {
      log::debug(kLog, "closing window {} was prevented", record->label);
      return;
    }
    core.destroy_window(record, /*tell_backend=*/true);
  });
}

void AppCore::destroy_window(const std::shared_ptr<WindowRecord>& record, bool tell_backend) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(record->label);
    // Compares the record as well as the label, because a new window may have taken the label
    // since. It also makes a second call for the same window return here, so the Destroyed event
    // is posted once.
    if (it == windows_.end() || it->second != record) return;
    windows_.erase(it);
  }
  {
    std::lock_guard lock(record->mutex);
    record->alive = false;
    record->focused = false;
    // The window's event listeners are kept for now: they still have to hear of the destruction,
    // and post_window_event clears them then.
    record->invoke_key.clear();
    record->failure_watchers.clear();
    record->message_listeners.clear();
  }
  if (tell_backend) backend_->destroy_window(record->label);
  if (app_menu_service_) {
    post([label = record->label](AppCore& core) { core.app_menu_service_->window_gone(label); });
  }
  post_window_event(record, {.kind = WindowEvent::Kind::kDestroyed});
  // Posted behind the Destroyed event, so the hooks hear of the window's end before any exit
  // request it causes.
  post([](AppCore& core) { core.after_window_gone(); });
}

std::expected<void, std::string> AppCore::send_channel(const WindowRecord& record,
                                                       std::uint64_t page, std::uint64_t channel,
                                                       Payload message) {
  {
    std::lock_guard lock(record.mutex);
    if (!record.alive || record.page_id != page) {
      return std::unexpected(fmt::format("the page of channel {} is gone", channel));
    }
  }
  // The page can still change after the check above, so the backend's refusal is reported as the
  // same error.
  if (!backend_->deliver_channel(record.label, page, channel, std::move(message))) {
    return std::unexpected(fmt::format("the page of channel {} is gone", channel));
  }
  return {};
}

// ---- state ----

std::shared_ptr<void> AppCore::state(const std::type_info& type) const {
  // States have a mutex of their own, apart from the one for windows and listeners.
  std::lock_guard lock(states_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void AppCore::manage(const std::type_info& type, std::shared_ptr<void> state) {
  std::lock_guard lock(states_mutex_);
  insert_state(states_, type, std::move(state));
}

// ---- helpers ----

bool AppCore::post(std::move_only_function<void(AppCore&)> work) {
  // Queued work holds the core weakly: it does not keep the application alive, and it is dropped
  // silently if the core is gone when its turn comes. The result only says whether the loop
  // accepted it.
  return loop_.try_post([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (std::shared_ptr<AppCore> core = weak.lock()) work(*core);
  });
}

void AppCore::post_page_load(std::shared_ptr<WindowRecord> record, PageLoadEvent event) {
  // The page-load handlers end the old page's streams: the new page's calls wait behind them, so
  // a stream the new page opens at once is not ended by them.
  std::lock_guard order_lock(record->call_order_mutex);
  // Counted like a queued call, which is what makes invoke() keep the new page's calls off the
  // off-loop path until this work has run.
  ++record->calls_on_main;
  post([record = std::move(record), event = std::move(event)](AppCore& core) {
    // Lowers the count on every way out, the early returns included; a count left raised would
    // send all later calls of this web view to the main loop.
    struct Done {
      WindowRecord& record;
      ~Done() {
        std::lock_guard order_lock(record.call_order_mutex);
        --record.calls_on_main;
      }
    } done{*record};
    if (!core.page_load_ && !record->hooks.on_page_load) return;
    {
      std::lock_guard lock(record->mutex);
      if (!record->alive) return;
    }
    Webview webview(core.shared_from_this(), record);
    if (core.page_load_) core.page_load_(webview, event);
    if (record->hooks.on_page_load) record->hooks.on_page_load(webview, event);
  });
}

void AppCore::post_window_event(std::shared_ptr<WindowRecord> record, WindowEvent event) {
  post([record = std::move(record), event](AppCore& core) mutable {
    Window window(core.shared_from_this(), record);
    // The application's hook comes first, and the window's listeners then get the same event
    // object with any change it made.
    if (core.window_event_) core.window_event_(window, event);
    std::vector<std::shared_ptr<const WindowEventListener>> listeners;
    {
      std::lock_guard lock(record->mutex);
      listeners = record->event_listeners;
      // Cleared once copied: this is the last event the listeners hear, and dropping them frees
      // what they captured.
      if (event.kind == WindowEvent::Kind::kDestroyed) record->event_listeners.clear();
    }
    for (const auto& listener : listeners) (*listener)(window, event);
  });
}

std::string AppCore::resolve_url(std::string_view path) const {
  // Full URLs are kept, and so is everything else when there is no application origin. A path
  // loses its leading slashes before it is joined to the first origin: "/settings" and "settings"
  // both become that origin followed by "/settings", and an empty path gives the origin and "/".
  if (path.find("://") != std::string_view::npos || path.starts_with("about:") ||
      path.starts_with("data:") || app_origins_.empty()) {
    return std::string(path);
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  return app_origins_.front() + "/" + std::string(path);
}

bool AppCore::is_app_origin(std::string_view origin) const {
  // An exact text comparison: an origin that differs only in case or in a trailing slash counts as
  // remote.
  return std::ranges::find(app_origins_, origin) != app_origins_.end();
}

}  // namespace tessary::shell::detail
