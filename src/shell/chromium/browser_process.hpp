#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::shell::chromium {

struct LaunchOptions {
  std::filesystem::path executable = "/usr/bin/chromium";
  // Created 0700 when missing, with every missing parent; an existing folder must belong to us
  // and not be group- or world-accessible.
  std::filesystem::path user_data_dir{};
  bool headless = true;
  // The desktop's accessibility bus (AT-SPI) when assistive technologies are on, else empty.
  // The browser has no session bus to ask (browser_environment), so it is told.
  std::string accessibility_bus{};
};

// The command line the browser starts with (program name first).
std::vector<std::string> browser_arguments(const LaunchOptions& options, bool as_root);

// The command line that asks the running browser of `options.user_data_dir` for an application
// window (no tab strip, no address bar) showing `url`. The process it starts hands the request
// to that browser and exits.
std::vector<std::string> app_window_arguments(const LaunchOptions& options, bool as_root,
                                              std::string_view url);

// The environment the browser gets: only the variables it needs to find its display, fonts,
// locale, home and accessibility bus, taken from `environ`. The browser never reaches the
// session bus: it would register a browser menu (new tab, private window, developer tools)
// with the desktop's global menu bar for our windows, where only the program's menu belongs.
// A non-empty `accessibility_bus` is handed to it with accessibility turned on, as the browser
// would have found it on the session bus.
std::vector<std::string> browser_environment(char** environ,
                                             std::string_view accessibility_bus = {});

// A running browser in a process group of its own, with the two ends of its debugging pipe.
// Launch it from a thread that lives as long as the browser should: the browser is killed when
// that thread ends.
class BrowserProcess {
 public:
  static std::expected<std::unique_ptr<BrowserProcess>, std::string> launch(
      const LaunchOptions& options);

  // Kills the process group and reaps the browser.
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Our ends of the pipe: the browser reads commands from the first and writes to the second.
  // The caller takes ownership of each once.
  int release_command_fd();
  int release_message_fd();

  // Until the browser has exited, up to `timeout`; true once it has.
  bool wait_exit(std::chrono::milliseconds timeout);
  // SIGKILL to the whole group (the browser and every helper it started).
  void kill_group();

  // Starts app_window_arguments(options, url) in the browser's process group, with the
  // browser's environment and no standard streams. The caller reaps the returned process.
  std::expected<pid_t, std::string> request_app_window(const LaunchOptions& options,
                                                       std::string_view url) const;

 private:
  BrowserProcess(pid_t pid, int command_fd, int message_fd)
      : pid_(pid), command_fd_(command_fd), message_fd_(message_fd) {}

  pid_t pid_;
  int command_fd_;
  int message_fd_;
  bool reaped_ = false;
};

}  // namespace tessary::shell::chromium
