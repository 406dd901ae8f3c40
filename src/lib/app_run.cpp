#include "lib/app_run.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "agent_vault/clipboard.hpp"
#include "agent_vault/vault_state.hpp"
#include "artifact/artifact_scheme.hpp"
#include "artifact/ipc_guard_plugin.hpp"
#include "base/async/blocking.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/os_error_text.hpp"
#include "base/panic.hpp"
#include "cad_pack/pack_assets.hpp"
#include "cad_pack/pack_spec.hpp"
#include "computer/computer_app.hpp"
#include "computer/tools/road.hpp"
#include "computer/tools/tool_set.hpp"
#include "config/context.hpp"
#include "config/deployment.hpp"
#include "crash_reporting/crash_reporting.hpp"
#include "crypto/library.hpp"
#include "doc_cache/doc_cache.hpp"
#include "gateway/gateway_clients.hpp"
#include "gateway/gateway_state.hpp"
#include "kv_store/store_plugin.hpp"
#include "lib/app_setup.hpp"
#include "lib/desktop_services.hpp"
#include "lib/dispatcher.hpp"
#include "lib/second_launch.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/relay/connection.hpp"
#include "masking/vault/vault_store.hpp"
#include "menubar_window/menubar.hpp"
#include "platform/headless/counting_power.hpp"
#include "platform/headless/folder_clipboard.hpp"
#include "platform/headless/queued_dialogs.hpp"
#include "platform/headless/recording_notifications.hpp"
#include "platform/headless/recording_opener.hpp"
#include "platform/headless/recording_shortcuts.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "quit_guard/cleanup_hooks.hpp"
#include "quit_guard/event_handlers.hpp"
#include "quit_guard/quit_guard.hpp"
#include "quit_guard/run_event_handler.hpp"
#include "quit_guard/signal_quit.hpp"
#include "shell/app_paths.hpp"
#include "shell/chromium/chromium_backend.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/log_plugin.hpp"
#include "shell/plugins/single_instance.hpp"
#include "source_window/source_window.hpp"
#include "sse/stream_registries.hpp"
#include "uploads/drop_listener.hpp"
#include "uploads/set_upload_roots.hpp"
#include "uploads/upload_manager.hpp"
#include "uyap/esign.hpp"
#include "webview_health/process_failure.hpp"
#include "webview_health/webview_health.hpp"
#include "window_visibility/window_visibility.hpp"

namespace tessary::lib {
namespace {

struct ThreadBody {
  const char* name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  auto* t = static_cast<ThreadBody*>(arg);
  pthread_setname_np(pthread_self(), t->name);
  t->body();
  return nullptr;
}

shell::Context build_context() {
  std::optional<shell::Context> context;
  run_on_thread_with_stack("app-context", kContextThreadStackBytes, [&] {
    context.emplace(config::generate_app_context(config::embedded_assets()));
  });
  return std::move(*context);
}

// Plugins whose native parts belong to the window system: on this platform they contribute their
// names and order only.
const char* const kNamedOnlyPlugins[] = {"process", "opener", "notification"};

// The automatic restart after a lost browser: what crash reporting holds is sent, the run
// marker removed and a vault copy cleared from the clipboard (the restart skips the exit's
// clean-up), then the shell starts the program again.
void webview_restart(const shell::App& app) {
  quit_guard::run_end_cleanup(app, quit_guard::RunEnd::kRestart);
  app.restart();
}

// `blocking` hands dropped files their tokens; it outlives the application.
shell::Plugin webview_health_plugin(async::BlockingPool& blocking) {
  shell::Plugin plugin;
  plugin.name = "webview-health";
  // The engine's version cannot be read from this platform's backends.
  plugin.on_webview_ready = [&blocking](shell::Webview& webview) {
    webview_health::webview_failure_attach(webview, std::string(webview_health::kRuntimeUnknown),
                                           {.restart = webview_restart});
    uploads::drop_listener_install(webview, blocking);
  };
  return plugin;
}

shell::Plugin named_plugin(const char* name) {
  shell::Plugin plugin;
  plugin.name = name;
  return plugin;
}

}  // namespace

void refuse_https_scheme_windows(const shell::Context& context) {
  for (const auto& window : context.config.windows) {
    if (window.use_https_scheme) {
      panic(
          "a window sets `useHttpsScheme: true`; tessary-artifact's origin constants in "
          "src/artifact/mod assume the http/custom-scheme spelling and must be updated together "
          "with it");
    }
  }
}

void run_on_thread_with_stack(const char* name, std::size_t stack_bytes,
                              std::function<void()> body) {
  ThreadBody t{name, std::move(body)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, &t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    panic(fmt::format("unable to create thread with 8MiB stack: {}", os_error_text(rc)));
  }
  pthread_join(thread, nullptr);
}

// The clipboard of this build: the session's clipboard folder.
static std::shared_ptr<platform::ClipboardPort> clipboard_port(std::string_view identifier) {
  auto paths = shell::app_paths(identifier, shell::process_env);
  return std::make_shared<platform::headless::FolderClipboard>(
      platform::headless::folder_clipboard_dir(
          identifier, shell::process_env,
          paths ? paths->app_local_data_dir : std::filesystem::path()));
}

int app_run_on(std::unique_ptr<shell::Backend> backend, std::function<void(shell::App&)> on_built,
               AppRunOptions options) {
  // Before any thread that uses it starts (the crash-report client's, the runtime's).
  crypto::crypto_library_init();
  // Then crash reporting, so that every later step runs with the crash-report panic hook
  // installed.
  if (!options.crash_dsn.empty()) {
    crash_reporting::crash_reporting_start({.dsn = options.crash_dsn});
  }

  shell::Context context = build_context();
  refuse_https_scheme_windows(context);

  // The viewer packs' files are served beside the embedded front end, which PackAssets wraps.
  auto packs = std::make_shared<cad_pack::PackSet>(
      options.packs ? *options.packs : cad_pack::builtin_pack_set_config());
  context.assets = std::make_shared<cad_pack::PackAssets>(std::move(context.assets), packs);

  const std::vector<std::string> origins = backend->app_origins();

  // The guarded views' registries, which the artifact scheme answers from. A hung running copy
  // is ended here; handing over to one that answers is the single-instance plugin's.
  auto app_views = std::make_shared<artifact::AppRegistry>();
  auto email_views = std::make_shared<artifact::EmailRegistry>();
  auto artifact_views = std::make_shared<artifact::ArtifactRegistry>();
  auto artifact_site = std::make_shared<const artifact::ArtifactSite>(artifact::ArtifactSite{
      app_views, email_views, artifact_views, std::string(config::kViewOrigin), origins,
      context.config.content_security_policy});
  second_launch_check(context.config.identifier);

  // The application once built, for the events of the computer-use state and the parent window
  // of the desktop's dialogs.
  auto computer_events = std::make_shared<computer::AppEventSink>();
  DesktopServices desktop;
  if (options.desktop_services) {
    desktop = desktop_services_detect(std::string(config::kProductName), [computer_events] {
      const std::optional<shell::App> app = computer_events->app();
      return app ? dialog_parent(*app) : std::string();
    });
  }
  // Outlives the runtime, whose tasks may still hold upload jobs that keep the system awake.
  static const std::shared_ptr<platform::PowerPort> power =
      desktop.power ? desktop.power : std::make_shared<platform::CountingPower>();
  static async::Runtime runtime;  // lives until the process ends
  static const Dispatcher dispatcher(command_table(), runtime);

  shell::Builder builder;
  builder.launch_args(options.args);
  if (desktop.tray) builder.tray_service(desktop.tray);
  if (desktop.app_menu) builder.app_menu_service(desktop.app_menu);
  builder.register_uri_scheme_protocol(
      std::string(config::kArtifactScheme),
      [artifact_site](shell::UriSchemeRequest request, shell::UriSchemeResponder responder) {
        responder.respond(artifact::artifact_protocol_handle(*artifact_site, request));
      });
  if (options.relaunch) builder.relaunch(std::move(options.relaunch));
  builder.plugin(shell::plugins::single_instance_plugin(second_launch_callback));
  builder.plugin(named_plugin(kNamedOnlyPlugins[0]));
  builder.plugin(kv_store::store_plugin());
  builder.plugin(named_plugin(kNamedOnlyPlugins[1]));
  builder.plugin(named_plugin(kNamedOnlyPlugins[2]));
  builder.plugin(shell::plugins::deep_link_plugin(options.args));
  builder.plugin(named_plugin("dialog"));
  builder.plugin(webview_health_plugin(runtime.blocking_pool()));
  builder.plugin(named_plugin("global-shortcut"));
  builder.on_page_load(quit_guard::app_page_load_handler);
  builder.setup([](shell::App& app) { return app_setup_on(app, runtime); });

  // Every managed state goes through here, so that a driver can see their order.
  std::vector<std::type_index> registered;
  auto manage = [&builder, &registered]<typename T>(std::shared_ptr<T> state) {
    registered.emplace_back(typeid(T));
    builder.manage(std::move(state));
  };

  // The platform's dialogs, reached by type like a managed state.
  manage(options.dialogs ? std::move(options.dialogs)
         : desktop.dialogs
             ? std::move(desktop.dialogs)
             : std::shared_ptr<platform::Dialogs>(std::make_shared<platform::QueuedDialogs>()));

  // Managed states are registered here, in their fixed order, as their subsystems exist.
  auto image_client = gateway::image_client_build(runtime.executor());
  if (!image_client) panic("build pooled image http client: " + image_client.error());
  auto gateway_state =
      std::make_shared<gateway::GatewayState>(runtime.executor(), std::move(*image_client));
  manage(gateway_state);
  manage(std::make_shared<doc_cache::DocCache>());
  manage(std::make_shared<webview_health::WebviewHealth>());
  manage(packs);
  manage(app_views);
  manage(email_views);
  manage(artifact_views);
  manage(options.opener   ? std::move(options.opener)
         : desktop.opener ? std::move(desktop.opener)
                          : std::shared_ptr<platform::Opener>(
                                std::make_shared<platform::headless::RecordingOpener>(stdout)));
  manage(std::make_shared<sse::ChatStreamRegistry>());
  manage(std::make_shared<uploads::SetUploadRoots>());
  manage(std::make_shared<uploads::UploadManager>(async::system_clock(), *power));
  manage(std::make_shared<sse::MeStreamRegistry>());
  manage(std::make_shared<sse::WorkStreamRegistry>());
  manage(std::make_shared<sse::SpaceStreamRegistry>());
  manage(std::make_shared<sse::ThreadStreamRegistry>());
  manage(std::make_shared<sse::ComputerStreamRegistry>());
  manage(std::make_shared<sse::ComputerBrowserRegistry>());
  auto local_mcp_events = std::make_shared<local_mcp::LocalMcpEvents>();
  auto local_mcp_state =
      std::make_shared<local_mcp::LocalMcpState>(local_mcp::local_mcp_app_environment(
          context.config.identifier, local_mcp_events, gateway_state, runtime));
  manage(local_mcp_state);
  gateway_state->identity_hooks().set_restart_local_mcp(
      [](const shell::App& app) { local_mcp::local_mcp_restart(app); });
  manage(std::make_shared<masking::VaultStore>());
  manage(std::make_shared<quit_guard::QuitGuard>());
  auto uyap_state = std::make_shared<uyap::UyapState>();
  manage(uyap_state);
  // The device relay; the state outlives every relay task.
  local_mcp_state->relay_body_set(
      local_mcp::relay::relay_body_of(std::make_shared<const local_mcp::relay::RelayServices>(
          local_mcp::relay::relay_services_default(*local_mcp_state, uyap_state))));
  manage(std::make_shared<window_visibility::MainWindowVisibility>());
  computer::ComputerEnvironment computer_environment = computer::computer_app_environment(
      context.config.identifier, computer_events, runtime.executor());
  computer_environment.blocking = &runtime.blocking_pool();
  computer_environment.tray_stop_enabled = [computer_events](bool enabled) {
    if (auto app = computer_events->app()) menubar_window::tray_stop_set_enabled(*app, enabled);
  };
  computer_environment.shortcuts = options.shortcuts ? std::move(options.shortcuts)
                                   : desktop.shortcuts
                                       ? std::move(desktop.shortcuts)
                                       : std::make_shared<platform::headless::RecordingShortcuts>();
  computer_environment.notifications =
      options.notifications   ? std::move(options.notifications)
      : desktop.notifications ? std::move(desktop.notifications)
                              : std::make_shared<platform::headless::RecordingNotifications>();
  auto computer_state = std::make_shared<computer::ComputerState>(std::move(computer_environment));
  manage(computer_state);
  local_mcp_state->computer_link_set(
      std::make_shared<computer::ComputerToolLink>(computer_state, computer::computer_tool_set()));
  computer::computer_identity_hook_register(*gateway_state);
  // The vault's state comes after every other managed state.
  auto clipboard = std::make_shared<agent_vault::GuardedClipboard>(
      desktop.clipboard ? std::move(desktop.clipboard) : clipboard_port(context.config.identifier),
      async::system_clock(), runtime.executor());
  manage(std::make_shared<agent_vault::AgentVaultState>(
      async::system_clock(),
      options.vault_signers ? std::move(*options.vault_signers)
                            : agent_vault::builtin_vault_signer_tables(),
      clipboard));

  // The exit's clean-up steps (also run before an automatic restart).
  auto cleanup = std::make_shared<quit_guard::CleanupHooks>();
  cleanup->close_source_window_if_open = [](const shell::App& app) {
    source_window::close_source_window_if_open(app);
  };
  cleanup->cursor_session_end = [](const shell::App& app) { computer::computer_exit_step(app); };
  cleanup->vault_clipboard_clear = [](const shell::App& app) {
    if (auto vault = app.state<agent_vault::AgentVaultState>()) {
      agent_vault::clipboard_clear_at_exit(*vault->clipboard());
    }
  };
  manage(std::move(cleanup));

  if (options.states_registered) options.states_registered(registered);

  dispatcher.install(builder);
  builder.plugin(named_plugin("updater"));
  builder.plugin(artifact::ipc_guard_plugin(origins));
  // The pages' own log lines, into the log file that the setup hook installs.
  builder.plugin(shell::plugins::log_plugin());
  builder.on_window_event(quit_guard::app_window_event_handler);

  // A later launch hands itself over and ends here, before its engine, any window or any
  // profile exists; without a private folder for the instance nothing starts.
  if (auto claimed = shell::plugins::single_instance_claim(context.config.identifier, options.args);
      !claimed) {
    panic(fmt::format("error while building the application shell: single instance: {}",
                      claimed.error()));
  }
  auto app = builder.build(std::move(context), std::move(backend));
  if (!app) panic(fmt::format("error while building the application shell: {}", app.error()));
  computer_events->attach(*app);
  local_mcp_events->attach(*app);
  if (on_built) on_built(*app);
  const int code = app->run(quit_guard::app_run_event_handler);
  // The state's events hold the application; let it go with the event loop.
  computer_events->detach();
  local_mcp_events->detach();
  return code;
}

namespace {

// Windows of the browser on a desktop (a display and the browser are there), else headless.
std::unique_ptr<shell::Backend> desktop_backend() {
  constexpr const char* kChromium = "/usr/bin/chromium";
  const bool desktop = shell::process_env("DISPLAY") || shell::process_env("WAYLAND_DISPLAY");
  auto paths = shell::app_paths(config::kAppIdentifier, shell::process_env);
  if (desktop && paths && ::access(kChromium, X_OK) == 0) {
    return std::make_unique<shell::chromium::ChromiumBackend>(
        shell::chromium::ChromiumOptions{.executable = kChromium,
                                         .user_data_dir = paths->app_local_data_dir / "chromium",
                                         .headless = false,
                                         .accessibility_bus = desktop_accessibility_bus()});
  }
  std::fputs(desktop ? "tessary: /usr/bin/chromium is missing (scripts/setup-deps installs it); "
                       "the application runs headless\n"
                     : "tessary: no display; the application runs headless (drive it with "
                       "build/tools/ipc-shell)\n",
             stderr);
  return std::make_unique<shell::headless::HeadlessBackend>();
}

}  // namespace

int app_run(std::span<const char* const> args) {
  // SIGINT and SIGTERM end the application through its normal exit path.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return app_run_on(desktop_backend(),
                    [signals](shell::App& app) {
                      std::thread([signals, app] {
                        quit_guard::SignalQuit quit(app);
                        for (;;) {
                          if (auto wait = quit.next_wait()) {
                            const timespec limit{
                                .tv_sec = static_cast<time_t>(wait->count() / 1000),
                                .tv_nsec = static_cast<long>(wait->count() % 1000) * 1'000'000};
                            if (sigtimedwait(&signals, nullptr, &limit) >= 0) {
                              quit.signalled();
                            } else if (errno == EAGAIN) {
                              quit.wait_over();
                            }
                          } else if (int sig = 0; sigwait(&signals, &sig) == 0) {
                            quit.signalled();
                          }
                        }
                      }).detach();
                    },
                    {.crash_dsn = std::string(config::kCrashDsn),
                     .args = std::vector<std::string>(args.begin(), args.end()),
                     .desktop_services = true});
}

}  // namespace tessary::lib
