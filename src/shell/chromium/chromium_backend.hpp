#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"

namespace tessary::shell::chromium {

struct ChromiumOptions {
  std::filesystem::path executable = "/usr/bin/chromium";
  // The browser's profile; created 0700 when missing (the application's is
  // app_local_data_dir/"chromium", a test's a temporary folder).
  std::filesystem::path user_data_dir{};
  bool headless = true;
  // The desktop's accessibility bus when assistive technologies are on (LaunchOptions).
  std::string accessibility_bus{};
  // How long the browser may take to answer its first call.
  std::chrono::milliseconds start_timeout{10'000};
};

// Windows as pages of a Chromium driven over its DevTools pipe. The application's pages, its
// custom schemes and the raw IPC carriage are answered by request interception, so nothing
// listens on any socket. One I/O thread runs the pipe; asset and body work runs on two workers.
class ChromiumBackend final : public Backend {
 public:
  static constexpr std::string_view kAppOrigin = "http://tessary.localhost";
  static constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

  explicit ChromiumBackend(ChromiumOptions options);
  ~ChromiumBackend() override;

  // Starts the browser and waits for its first answer. start() calls it when it has not run.
  std::expected<void, std::string> launch();
  // The browser's process id once launched, else 0.
  pid_t browser_pid() const;

  // Evaluates `expression` (a promise is awaited) in the main frame of `label`'s page, or with a
  // `frame` prefix in the first frame whose URL starts with it (waiting up to 10 s for one).
  // It runs as if after a click (popups and downloads may start). The value as a JSON text, or
  // the exception's description.
  std::future<std::expected<std::string, std::string>> evaluate(std::string label,
                                                                std::string expression,
                                                                std::string frame = {});
  // A DevTools call on `label`'s page (for drivers and tests): its result as a JSON text.
  std::future<std::expected<std::string, std::string>> page_call(std::string label,
                                                                 std::string method,
                                                                 std::string params_json = "{}");
  // A DevTools call on the browser itself (for drivers and tests): its result as a JSON text.
  std::future<std::expected<std::string, std::string>> browser_call(std::string method,
                                                                    std::string params_json = "{}");
  // A PNG of what `label`'s page shows.
  std::future<std::expected<std::string, std::string>> screenshot(std::string label);

  void attach(std::weak_ptr<BackendHost> host) override;
  std::vector<std::string> app_origins() const override;
  void set_init_scripts(std::vector<InitScript> scripts) override;
  void set_uri_schemes(std::vector<std::string> schemes) override;
  void start() override;
  void stop() override;
  void create_window(const WindowConfig& config, std::string url) override;
  void destroy_window(std::string_view label) override;
  void update_window(std::string_view label, const WindowFlags& flags) override;
  void focus_window(std::string_view label) override;
  void navigate(std::string_view label, std::string url) override;
  // Loads the page shown now again: a new document, page and key, as for any load.
  std::expected<void, std::string> reload(std::string_view label) override;
  // From a world of the backend's own, so the document's window.print is never the one called.
  std::expected<void, std::string> print(std::string_view label) override;
  void print_to_pdf(std::string_view label, const PdfSettings& settings, PdfCallback done) override;
  // The engine's own editing command, sent with a key event of no key as a shortcut would send
  // it (the page sees a keydown and a keyup without a key).
  std::expected<void, std::string> edit_command(std::string_view label,
                                                PredefinedKind kind) override;
  void deliver_event(std::string_view label, std::string_view name,
                     std::string_view payload) override;
  bool deliver_channel(std::string_view label, std::uint64_t page_id, std::uint64_t channel,
                       Payload message) override;

  // On a desktop: the browser's window bounds (logical pixels) on the X server's monitors. A
  // move or resize of a window that is not in its normal state (hidden, minimized, maximized)
  // is applied when it is shown again. Headless, the defaults (unsupported).
  std::expected<void, std::string> set_window_position(std::string_view label,
                                                       const WindowPosition& position) override;
  std::expected<void, std::string> set_window_size(std::string_view label, double width,
                                                   double height) override;
  std::expected<void, std::string> center_window(std::string_view label) override;
  std::expected<double, std::string> window_scale_factor(std::string_view label) override;
  std::expected<std::optional<Monitor>, std::string> window_monitor(
      std::string_view label) override;
  std::expected<std::vector<Monitor>, std::string> monitors() override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override;
  std::expected<ScreenPoint, std::string> cursor_position() override;
  // The browser's X11 window of `label`: the one of the browser's process whose instance name
  // (the browser's name for the application window) holds the nonce of the placeholder page the
  // window was opened on. Headless, none.
  std::optional<std::uint64_t> x11_window_id(std::string_view label) override;

  struct Impl;

 private:
  // Evaluates `expression` in the main frame of `label`'s page, without waiting, when the
  // frame's document is the application's own; a foreign document gets nothing.
  void deliver_script(std::string label, std::string expression);

  std::shared_ptr<Impl> impl_;
};

// The width and height of a PNG image, none when `png` is not one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png);

}  // namespace tessary::shell::chromium
