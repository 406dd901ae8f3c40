#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/payload.hpp"

namespace tessary::shell {

struct ProcessFailure;
class Webview;
// Runs on the main loop.
using ProcessFailureWatcher = std::function<void(Webview&, const ProcessFailure&)>;

// A message a page posted to the native side of its web view.
struct WebMessage {
  std::string source{};  // the URL of the page that posted it, as the engine reports it
  std::string json{};    // the message as JSON text
  // The objects posted along with it, in order: a file's path, or none for an object that is
  // not a file. None at all when the engine hands over no such objects.
  std::optional<std::vector<std::optional<std::string>>> files{};
  friend bool operator==(const WebMessage&, const WebMessage&) = default;
};
// Runs on the main loop.
using WebMessageListener = std::function<void(Webview&, const WebMessage&)>;

// How a page is printed to PDF. Sizes in inches.
struct PdfMargins {
  double top = 0.4;
  double right = 0.4;
  double bottom = 0.4;
  double left = 0.4;
  friend bool operator==(const PdfMargins&, const PdfMargins&) = default;
};

struct PdfSettings {
  double width_in = 8.5;
  double height_in = 11;
  bool landscape = false;
  PdfMargins margins{};
  bool backgrounds = false;
  bool header_footer = false;
  friend bool operator==(const PdfSettings&, const PdfSettings&) = default;
};

// The PDF's bytes or why there are none. A callback dropped uncalled means no answer came.
using PdfCallback = std::move_only_function<void(std::expected<Bytes, std::string>)>;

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
  // Reloads the page shown now; the error says why the request could not be delivered.
  std::expected<void, std::string> reload() const;

  // emit_to this web view's window.
  void emit(std::string_view name, std::string json_text) const;

  // Asks the page to print itself (its own print flow, not a function the page may have put in
  // its place) and returns without waiting for the flow. The error is the engine's refusal.
  std::expected<void, std::string> print() const;
  // The page shown now as PDF; `done` runs on any thread, and not at all when no answer came.
  void print_to_pdf(const PdfSettings& settings, PdfCallback done) const;

  // Switches the engine's rendering of this web view (the controller's visibility); call it on
  // the main loop. The error says why the backend refused.
  std::expected<void, std::string> set_engine_visible(bool visible) const;

  // `watcher` hears of every later failure of a process serving this web view. The error says
  // why it cannot (the web view is gone).
  std::expected<void, std::string> watch_process_failures(ProcessFailureWatcher watcher) const;

  // `listener` hears every later message a page of this web view posts, for the web view's
  // life. A backend that carries no web messages keeps it and never calls it. The error says
  // why it cannot (the web view is gone).
  std::expected<void, std::string> add_web_message_listener(WebMessageListener listener) const;

 private:
  friend class Channel;

  std::shared_ptr<detail::AppCore> core_;
  std::shared_ptr<detail::WindowRecord> record_;
  std::optional<std::uint64_t> page_;
};

}  // namespace tessary::shell
