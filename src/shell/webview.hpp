#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::shell {

struct ProcessFailure;
class Webview;
// Runs on the main loop.
using ProcessFailureWatcher = std::function<void(Webview&, const ProcessFailure&)>;

class App;
class Channel;
class Window;

namespace detail {
class AppCore;
struct WindowRecord;
}  // namespace detail

// A handle to the web view of one window (same label); cheap to copy, usable from any thread.
// Operations on a destroyed web view do nothing.
class Webview {
 public:
  Webview(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::WindowRecord> record,
          std::optional<std::uint64_t> page = std::nullopt);

  const std::string& label() const;
  Window window() const;
  App app() const;
  bool is_alive() const;
  std::string url() const;

  // The page this handle speaks for: the calling page for the handle an IPC call carries, the
  // page shown now for any other handle. A reload or navigation starts a new page.
  std::uint64_t page_id() const;

  // Loads `url`; a path without a scheme is one of the application's pages.
  void navigate(std::string url) const;

  // emit_to this web view's window.
  void emit(std::string_view name, std::string json_text) const;

  // `watcher` hears of every later failure of a process serving this web view.
  void watch_process_failures(ProcessFailureWatcher watcher) const;

 private:
  friend class Channel;

  std::shared_ptr<detail::AppCore> core_;
  std::shared_ptr<detail::WindowRecord> record_;
  std::optional<std::uint64_t> page_;
};

}  // namespace tessary::shell
