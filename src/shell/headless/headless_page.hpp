#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"
#include "shell/plugin.hpp"
#include "shell/reply.hpp"
#include "shell/uri_scheme.hpp"

namespace tessary::shell::headless {

class HeadlessBackend;

namespace detail {
struct Shared;
}  // namespace detail

struct ReceivedEvent {
  std::string name{};
  std::string payload{};
  friend bool operator==(const ReceivedEvent&, const ReceivedEvent&) = default;
};

struct InvokeOptions {
  Headers headers{};
  std::optional<std::string> origin{};  // in place of the page's own origin
  std::optional<std::string> key{};     // in place of the page's invoke key
};

// One web view of the headless backend, played by a test: it calls commands, records what the
// shell sends it and acts as the user of its window. Usable from any thread; it outlives the
// backend harmlessly (calls then fail or do nothing).
class HeadlessPage {
 public:
  HeadlessPage(std::string label, std::weak_ptr<detail::Shared> shared);

  const std::string& label() const { return label_; }
  std::string url() const;
  // "scheme://host[:port]" of the page's URL, "null" for URLs without a host.
  std::string origin() const;
  std::string invoke_key() const;
  std::uint64_t page_id() const;
  // False once the window is destroyed.
  bool is_open() const;
  // What the shell last asked of the window.
  WindowFlags flags() const;
  // The scripts this page got at its load, in plugin order.
  std::vector<InitScript> init_scripts() const;

  // The PDF requests this page got, in order.
  std::vector<PdfSettings> pdf_requests() const;
  // How later PDF requests are answered: a one-page PDF of the requested size (the default),
  // the failure `error`, no bytes, no answer at all (the callback dropped), or no answer while
  // the page lives (the callback kept).
  enum class PdfAnswer { kDocument, kFailure, kEmpty, kSilence, kHold };
  void answer_pdf_with(PdfAnswer answer, std::string error = {});
  // How often the page was asked to print itself (refused requests included).
  int print_requests() const;
  // Later print requests are refused with `error`; an empty one takes them again.
  void refuse_prints(std::string error);

  // What this page received since it loaded.
  std::vector<ReceivedEvent> events() const;
  // `on_event` hears of every event the page receives from now on, on the thread that delivers
  // it, after it is recorded; a test that plays a live page answers from there (the page itself
  // answers nothing). Kept across reloads; none removes it. It must not call back into this
  // page's event setters.
  void on_event(std::function<void(const ReceivedEvent&)> on_event);
  std::vector<Payload> channel_messages(std::uint64_t channel) const;

  // A command call from this page. The future is ready once the shell answers.
  std::future<InvokeResponse> invoke(std::string command, Payload payload,
                                     InvokeOptions options = {});
  // A request from this page for a custom-scheme URL (or its "http://<scheme>.localhost" form)
  // or for one of the application's own files ("http://tessary.localhost/...").
  std::future<UriSchemeResponse> fetch(std::string method, std::string url, Headers headers = {},
                                       Bytes body = {});

  // A new page: load Started and Finished, a new invoke key, channels of the old page dead and
  // what it received forgotten. A URL outside the application's origins makes the page remote.
  // False when the window's navigation hook refused it: the page stays as it was.
  bool reload();
  bool navigate(std::string url);
  // The page asks for a popup at `url` / starts a download of `url`: whether the window's hooks
  // let it (no window opens and nothing is saved either way).
  bool open_window(std::string url);
  bool download(std::string url);

  // The user acting on the window.
  void request_close();
  void destroy();
  void focus();
  void resize(double width, double height);
  void move(double x, double y);
  // As a window system does: the minimized flag changes and the window reports a resize.
  void minimize();
  void restore();

  // A process serving this web view failed: its watchers hear of it. `kind` is the engine's
  // kind value (none: unreadable), as ProcessFailure::kind_value.
  void fail_process(std::optional<int> kind, int reason, int exit_code, std::string description);

  // Geometry as the shell last set it: the position (none until set), the inner size, the
  // minimum size, how often the window was asked to centre itself, and its dots per inch (96 at
  // first).
  std::optional<WindowPosition> position() const;
  ScreenPoint size() const;
  std::optional<ScreenPoint> min_size() const;
  int center_requests() const;
  std::uint32_t dpi() const;
  // As a move to a monitor of another density: the window reports its new scale factor.
  void set_dpi(std::uint32_t dpi);
  // This page posts `message` to the native side (`message.files` as the objects posted with
  // it). The future is ready once the web view's listeners have run, or at once when nobody
  // will run them (the window or the main loop is gone).
  std::future<void> post_web_message(WebMessage message);

  // The engine visibility the shell last set (none before the first), and a refusal of later
  // requests with `error` (empty: accept them again).
  std::optional<bool> engine_visible() const;
  void refuse_engine_visible(std::string error);

 private:
  friend class HeadlessBackend;

  std::shared_ptr<BackendHost> host() const;
  bool load(std::string url);
  void close();
  void set_flags(WindowFlags flags);
  std::expected<void, std::string> set_engine_visible(bool visible);
  void report_minimized(bool minimized);
  void resize_silently(double width, double height);
  void receive_event(std::string name, std::string payload);
  void print_to_pdf(const PdfSettings& settings, PdfCallback done);
  std::expected<void, std::string> print();
  bool receive_channel(std::uint64_t page, std::uint64_t channel, Payload message);

  const std::string label_;
  const std::weak_ptr<detail::Shared> shared_;

  mutable std::mutex mutex_;  // guards the members below; never held while calling the host
  bool open_ = true;
  std::string url_;
  std::string origin_;
  std::string key_;
  std::uint64_t page_id_ = 0;
  std::uint64_t loads_ = 0;
  WindowFlags flags_;
  std::vector<InitScript> scripts_;
  std::vector<ReceivedEvent> events_;
  std::shared_ptr<const std::function<void(const ReceivedEvent&)>> on_event_;
  std::map<std::uint64_t, std::vector<Payload>> channels_;
  std::vector<PdfSettings> pdf_requests_;
  PdfAnswer pdf_answer_ = PdfAnswer::kDocument;
  std::vector<PdfCallback> held_pdf_;
  std::string pdf_error_;
  int prints_ = 0;
  std::string print_refusal_;
  double width_ = 0;
  double height_ = 0;
  std::optional<bool> engine_visible_;
  std::string engine_visible_error_;
  std::optional<WindowPosition> position_;
  std::optional<ScreenPoint> min_size_;
  int center_requests_ = 0;
  std::uint32_t dpi_ = 96;
};

// A valid PDF of one empty page of `width_pt` x `height_pt` points.
std::string one_page_pdf(double width_pt, double height_pt);

}  // namespace tessary::shell::headless
