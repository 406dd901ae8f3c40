#include "lib/app_setup.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/file_read_all.hpp"
#include "base/json/reader.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "base/panic.hpp"
#include "base/unix_time.hpp"
#include "computer/computer_state.hpp"
#include "crash_reporting/crash_identity.hpp"
#include "crypto/library.hpp"
#include "doc_cache/doc_cache.hpp"
#include "doc_cache/open_in_folder.hpp"
#include "hang/hang_event.hpp"
#include "hang/hang_watchdog.hpp"
#include "hang/run_marker.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/store.hpp"
#include "menubar_window/menubar.hpp"
#include "open_in/open_in.hpp"
#include "open_in/open_in_worker.hpp"
#include "shell/plugins/deep_link.hpp"
#include "token_store/session_key.hpp"
#include "uploads/upload_manager.hpp"
#include "uploads/wake_watch.hpp"
#include "uyap/legacy.hpp"
#include "webview_health/webview_health.hpp"

namespace tessary::lib {
namespace {

constexpr std::string_view kLog = "app_lib";

// The device id the front end keeps in "app-state.json", when it is a string.
std::optional<std::string> app_state_device_id(const std::filesystem::path& app_data_dir) {
  const auto text = file_read_all(app_data_dir / "app-state.json");
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto member = value->find("device_id");
  if (member == value->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Reads, deletes, then reports a marker that the previous run left behind.
void report_previous_run(const std::filesystem::path& marker_path, std::string_view version) {
  // A clean exit leaves none; one too large to be ours counts as unreadable.
  auto bytes = hang::run_marker_load(marker_path);
  if (!bytes) return;
  std::error_code ignored;
  std::filesystem::remove(marker_path, ignored);
  auto marker = hang::run_marker_read(*bytes);
  const bool prev_hung = marker && marker->hung_since.has_value();
  const bool after_update = marker && marker->version != version;
  hang::hang_log_event("unclean_exit", {{"prev_hung", prev_hung ? "true" : "false"},
                                        {"after_update", after_update ? "true" : "false"}});
}

void arm_run_marker(const std::filesystem::path& marker_path, std::string_view version) {
  {
    hang::RunMarkerCell& cell = hang::run_marker_cell();
    std::lock_guard lock(cell.mutex);
    cell.state = hang::RunMarkerState{.path = marker_path,
                                      .version = std::string(version),
                                      .pid = static_cast<std::uint32_t>(::getpid()),
                                      .enabled = true,
                                      .write_failure_logged = false,
                                      .last_written = std::nullopt};
  }
  hang::run_marker_write(false, 0, unix_time_millis());
}

// Derives the machine-bound storage key ahead of the first session restore, on a thread of its
// own that nobody waits for. What it touches outlives it: the key cache is never destroyed, and
// the crypto library is set up without an exit handler that could tear it down under the thread.
void session_key_prewarm_start() {
  crypto::crypto_library_init();
  std::thread([] { token_store::session_key_prewarm(); }).detach();
}

// Removes stale open-in copies on a plain thread that nobody waits for; without an open-in
// folder nothing starts. Without a thread the process ends.
void open_in_worker_start(const shell::App& app) {
  auto folder = open_in::open_in_dir(app);
  if (!folder) return;
  try {
    std::thread(open_in::open_in_worker, std::move(*folder), std::cref(async::system_clock()))
        .detach();
  } catch (const std::system_error& error) {
    panic(std::string("failed to spawn thread: ") + error.what());
  }
}

// Deletes an earlier run's cache files and open-in copies of cached documents on a plain thread
// that nobody waits for. Without a thread the process ends.
void doc_cache_worker_start(const shell::App& app) {
  std::optional<std::filesystem::path> folder;
  if (auto dir = doc_cache::doc_cache_dir(app)) folder = std::move(*dir);
  std::optional<std::filesystem::path> open_in;
  if (auto dir = doc_cache::open_in_dir_path(app)) open_in = std::move(*dir);
  try {
    std::thread(doc_cache::doc_cache_worker, std::move(folder), std::move(open_in)).detach();
  } catch (const std::system_error& error) {
    panic(std::string("failed to spawn thread: ") + error.what());
  }
}

}  // namespace

shell::WindowConfig menubar_window_config() {
  shell::WindowConfig config;
  config.label = "menubar";
  config.url = "/?window=menubar";
  config.title = "Tessary";
  config.width = 360;
  config.height = 500;
  config.resizable = false;
  config.visible = false;
  config.transparent = true;
  config.decorations = false;
  config.always_on_top = true;
  config.always_on_bottom = false;
  config.skip_taskbar = true;
  config.shadow = false;
  return config;
}

std::expected<void, std::string> app_setup(shell::App& app) {
  const shell::Context& context = app.context();

  auto paths = app.paths();
  if (!paths) return std::unexpected(paths.error());
  if (auto installed = log::log_file_install(paths->app_log_dir); !installed) {
    return std::unexpected(installed.error());
  }

  log::warn("app_lib::computer::look", "computer: accessibility trusted={}", "true");

  session_key_prewarm_start();

  // Not waited for: the relay follows the stored servers and the signed-in identity.
  local_mcp::local_mcp_restart(app);

  open_in_worker_start(app);
  doc_cache_worker_start(app);

  // The older bridge's leftovers go on a thread of its own that nobody waits for.
  std::thread([app_local_data_dir = paths->app_local_data_dir] {
    uyap::uyap_legacy_cleanup(app_local_data_dir);
  }).detach();

  if (auto registered = shell::plugins::deep_link_register_all(context); !registered) {
    log::warn(kLog, "deep-link register_all failed (dev mode only?): {}", registered.error());
  }

  if (auto main = app.get_window("main")) main->set_decorations(false);

  if (!app.state<menubar_window::MenubarLastHidden>()) {
    app.manage(std::make_shared<menubar_window::MenubarLastHidden>());
  }

  auto menubar = app.create_window(menubar_window_config());
  if (!menubar) return std::unexpected(menubar.error());
  menubar->on_window_event([](shell::Window& window, const shell::WindowEvent& event) {
    shell::App owner = window.app();
    menubar_window::menubar_window_event_handler(owner, window, event);
  });

  webview_health::boot_watchdog_start(app);

  const std::string_view version = context.config.version;

  if (auto device_id = app_state_device_id(paths->app_data_dir)) {
    crash_reporting::crash_device_id_set(crash_reporting::device_id_to_uuid(*device_id));
  }

  crash_reporting::crash_tag_set("webview_version", crash_reporting::webview_version_text());

  if (auto marker_path = hang::run_marker_path(context.config.identifier)) {
    report_previous_run(*marker_path, version);
    arm_run_marker(*marker_path, version);
  }

  // Without a thread there is no watchdog; start-up goes on.
  hang::hang_watchdog_start(app);

  // The computer-use state's load starts once the tray's stop item exists, so that its first
  // announcement finds the item.
  menubar_window::TraySlots slots;
  slots.computer_state_load = [](const shell::App& owner) {
    if (auto computer = owner.state<computer::ComputerState>()) {
      computer::StoreLoadedWait store_loaded;
      if (auto mcp = owner.state<local_mcp::LocalMcpState>()) {
        store_loaded = [mcp]() -> boost::asio::awaitable<void> {
          co_await local_mcp::local_mcp_store_load(*mcp);
        };
      }
      computer::computer_state_load_start(std::move(computer), std::move(store_loaded));
    }
  };
  slots.computer_stop_by_person = [](const shell::App& owner) {
    if (auto computer = owner.state<computer::ComputerState>()) {
      computer::computer_stop_by_person(*computer);
    }
  };
  return menubar_window::tray_install(app, std::move(slots));
}

std::expected<void, std::string> app_setup_on(shell::App& app, async::Runtime& runtime) {
  auto manager = app.state<uploads::UploadManager>();
  if (!manager) return std::unexpected(std::string("the upload manager is not managed"));
  runtime.spawn([manager = std::move(manager)]() -> boost::asio::awaitable<void> {
    co_await uploads::uploads_wake_watch(manager);
  });
  return app_setup(app);
}

}  // namespace tessary::lib
