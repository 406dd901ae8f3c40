/*
 * Plays the page side of a web view for tests. A load asks the host for leave, clears what
 * belonged to the old document, then takes a ticket whose invoke key goes out with later commands
 * and whose page id decides which channel messages are accepted. User actions turn into window
 * events for the host, while deliveries and requests from the shell are recorded for the test to
 * read. The page mutex is released before the host, a PDF callback or the event listener runs,
 * because these may call back into the page and the mutex is not recursive.
 */
#include "shell/headless/headless_page.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "shell/headless/headless_shared.hpp"
#include "shell/page_request.hpp"
#include "shell/page_url.hpp"

namespace tessary::shell::headless {

// Builds the file front to back, since the cross-reference table needs the byte offset of each
// object. Object numbers are index + 1, so the references "2 0 R" and "3 0 R" in the texts depend
// on the order of `objects`.
std::string one_page_pdf(double width_pt, double height_pt) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] >>", width_pt,
                  height_pt),
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at its first byte: the header is 9 bytes
    // long, so object 1 is listed at 0000000009.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = pdf.size();
  // The table has one entry more than there are objects, because entry 0 heads the free list:
  // three objects give "0 4" here and /Size 4 in the trailer.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes, so the ten-digit padding and the space before the newline
  // both have to stay.
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return pdf;
}

// The pointer to the shared state stays weak because that state owns the pages in its map; a
// strong one would form a cycle that keeps both alive.
HeadlessPage::HeadlessPage(std::string label, std::weak_ptr<detail::Shared> shared)
    : label_(std::move(label)), shared_(std::move(shared)) {}

// Returns a copy, as the other getters here do: a reference would be read after the lock is gone,
// while a load on another thread may be replacing the string.
std::string HeadlessPage::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::string HeadlessPage::origin() const {
  std::lock_guard lock(mutex_);
  return origin_;
}

std::string HeadlessPage::invoke_key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

std::uint64_t HeadlessPage::page_id() const {
  std::lock_guard lock(mutex_);
  return page_id_;
}

bool HeadlessPage::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

WindowFlags HeadlessPage::flags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

std::vector<InitScript> HeadlessPage::init_scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::vector<ReceivedEvent> HeadlessPage::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// An unknown channel gives an empty list and adds no entry to the map.
std::vector<Payload> HeadlessPage::channel_messages(std::uint64_t channel) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(channel);
  return it == channels_.end() ? std::vector<Payload>{} : it->second;
}

// The promise moves into the reply, so the future becomes ready when the reply is answered, on
// whichever thread does that. A closed page or a missing host is answered here with an error, so
// the caller does not wait forever.
std::future<InvokeResponse> HeadlessPage::invoke(std::string command, Payload payload,
                                                 InvokeOptions options) {
  std::promise<InvokeResponse> promise;
  std::future<InvokeResponse> answer = promise.get_future();
  Reply reply([promise = std::move(promise)](InvokeResponse response) mutable {
    promise.set_value(std::move(response));
  });
  InvokeRequest request{.command = std::move(command),
                        .window_label = label_,
                        .webview_label = label_,
                        .origin = {},
                        .payload = std::move(payload),
                        .headers = std::move(options.headers),
                        .invoke_key = {}};
  bool open = false;
  {
    // Open state, origin and key are read under one lock, so they belong to the same load. An
    // override replaces only its own field: with just `key` set, the request still carries the
    // page's real origin.
    std::lock_guard lock(mutex_);
    open = open_;
    request.origin = options.origin.value_or(origin_);
    request.invoke_key = options.key.value_or(key_);
  }
  std::shared_ptr<BackendHost> host = this->host();
  if (!open || !host) {
    // The inner quotes are part of the error text, which makes it a JSON string.
    reply.err("\"The page is closed\"");
    return answer;
  }
  host->invoke(std::move(request), std::move(reply));
  return answer;
}

std::future<UriSchemeResponse> HeadlessPage::fetch(std::string method, std::string url,
                                                   Headers headers, Bytes body) {
  std::promise<UriSchemeResponse> promise;
  std::future<UriSchemeResponse> answer = promise.get_future();
  UriSchemeResponder responder([promise = std::move(promise)](UriSchemeResponse response) mutable {
    promise.set_value(std::move(response));
  });
  std::shared_ptr<BackendHost> host = this->host();
  if (!is_open() || !host) {
    // Status 0 is no HTTP status, so a test can tell a request that was never routed from one that
    // was answered.
    responder.respond({.status = 0, .headers = {}, .body = {}});
    return answer;
  }
  // The schemes are copied so that routing, which calls into the host, runs without the shared
  // lock that host() also takes.
  std::vector<std::string> schemes;
  if (auto shared = shared_.lock()) {
    std::lock_guard lock(shared->mutex);
    schemes = shared->schemes;
  }
  route_page_request(*host, schemes,
                     {.webview_label = label_,
                      .method = std::move(method),
                      .url = std::move(url),
                      .headers = std::move(headers),
                      .body = std::move(body)},
                     std::move(responder));
  return answer;
}

std::vector<PdfSettings> HeadlessPage::pdf_requests() const {
  std::lock_guard lock(mutex_);
  return pdf_requests_;
}

void HeadlessPage::answer_pdf_with(PdfAnswer answer, std::string error) {
  std::lock_guard lock(mutex_);
  pdf_answer_ = answer;
  pdf_error_ = std::move(error);
}

int HeadlessPage::print_requests() const {
  std::lock_guard lock(mutex_);
  return prints_;
}

void HeadlessPage::refuse_prints(std::string error) {
  std::lock_guard lock(mutex_);
  print_refusal_ = std::move(error);
}

std::expected<void, std::string> HeadlessPage::print() {
  std::lock_guard lock(mutex_);
  ++prints_;
  if (!print_refusal_.empty()) return std::unexpected(print_refusal_);
  return {};
}

// The request is recorded whatever the answer will be. The answer and its error are copied under
// the lock, so a change made while the callback runs affects only later requests.
void HeadlessPage::print_to_pdf(const PdfSettings& settings, PdfCallback done) {
  PdfAnswer answer = PdfAnswer::kDocument;
  std::string error;
  {
    std::lock_guard lock(mutex_);
    pdf_requests_.push_back(settings);
    answer = pdf_answer_;
    error = pdf_error_;
  }
  // Returning here destroys `done` without calling it, unlike kHold below, which keeps it in the
  // page so that it is neither called nor destroyed while the page lives.
  if (answer == PdfAnswer::kSilence) return;
  if (answer == PdfAnswer::kHold) {
    std::lock_guard lock(mutex_);
    held_pdf_.push_back(std::move(done));
    return;
  }
  if (answer == PdfAnswer::kEmpty) {
    done(Bytes());
    return;
  }
  if (answer == PdfAnswer::kFailure) {
    done(std::unexpected(std::move(error)));
    return;
  }
  // Landscape swaps the sides, and 72 points make an inch: 8.5 x 11 in landscape becomes 11 x 8.5
  // in, a page of 792 x 612 points.
  double width = settings.landscape ? settings.height_in : settings.width_in;
  double height = settings.landscape ? settings.width_in : settings.height_in;
  std::string pdf = one_page_pdf(width * 72, height * 72);
  done(Bytes(pdf.begin(), pdf.end()));
}

bool HeadlessPage::reload() { return load(url()); }

bool HeadlessPage::navigate(std::string url) { return load(std::move(url)); }

bool HeadlessPage::open_window(std::string url) {
  auto host = this->host();
  return host && is_open() && host->page_may(label_, PageAsk::kNewWindow, url);
}

bool HeadlessPage::download(std::string url) {
  auto host = this->host();
  return host && is_open() && host->page_may(label_, PageAsk::kDownload, url);
}

void HeadlessPage::request_close() {
  if (auto host = this->host(); host && is_open()) {
    host->window_event(label_, {.kind = WindowEvent::Kind::kCloseRequested});
  }
}

// Erasing drops the map's reference while this method still runs, so the caller must hold its own.
// The shared lock ends before host() is called, which takes it again.
void HeadlessPage::destroy() {
  if (auto shared = shared_.lock()) {
    std::lock_guard lock(shared->mutex);
    auto it = shared->pages.find(label_);
    // Compares the object as well as the label, so a stale page cannot remove a newer one
    // registered under the same label.
    if (it != shared->pages.end() && it->second.get() == this) shared->pages.erase(it);
    if (shared->focused == label_) shared->focused.clear();
  }
  close();
  if (auto host = this->host()) host->window_event(label_, {.kind = WindowEvent::Kind::kDestroyed});
}

// Focus is one label shared by all pages. If "a" has it and "b" takes it, the host hears that "a"
// lost focus and then that "b" gained it; focusing "b" again reports nothing.
void HeadlessPage::focus() {
  std::shared_ptr<detail::Shared> shared = shared_.lock();
  if (!shared || !is_open()) return;
  std::string previous;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->focused == label_) return;
    previous = std::exchange(shared->focused, label_);
  }
  std::shared_ptr<BackendHost> host = shared->host.lock();
  if (!host) return;
  if (!previous.empty()) {
    host->window_event(previous, {.kind = WindowEvent::Kind::kFocused, .focused = false});
  }
  host->window_event(label_, {.kind = WindowEvent::Kind::kFocused, .focused = true});
}

void HeadlessPage::resize(double width, double height) {
  {
    std::lock_guard lock(mutex_);
    width_ = width;
    height_ = height;
  }
  if (auto host = this->host(); host && is_open()) {
    host->window_event(label_,
                       {.kind = WindowEvent::Kind::kResized, .width = width, .height = height});
  }
}

// Only reports the move: position() keeps the place the shell last set.
void HeadlessPage::move(double x, double y) {
  if (auto host = this->host(); host && is_open()) {
    host->window_event(label_, {.kind = WindowEvent::Kind::kMoved, .x = x, .y = y});
  }
}

// Changes what size() returns without a window event, where resize() also tells the host.
void HeadlessPage::resize_silently(double width, double height) {
  std::lock_guard lock(mutex_);
  width_ = width;
  height_ = height;
}

std::optional<WindowPosition> HeadlessPage::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

ScreenPoint HeadlessPage::size() const {
  std::lock_guard lock(mutex_);
  return {width_, height_};
}

std::optional<ScreenPoint> HeadlessPage::min_size() const {
  std::lock_guard lock(mutex_);
  return min_size_;
}

int HeadlessPage::center_requests() const {
  std::lock_guard lock(mutex_);
  return center_requests_;
}

std::uint32_t HeadlessPage::dpi() const {
  std::lock_guard lock(mutex_);
  return dpi_;
}

// The scale is relative to 96 dots per inch, so 144 reports 1.5. A dpi of 0 is stored as given but
// reported as scale 1.0.
void HeadlessPage::set_dpi(std::uint32_t dpi) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    dpi_ = dpi;
  }
  if (auto host = this->host()) {
    host->window_event(
        label_, {.kind = WindowEvent::Kind::kScaleChanged, .scale = (dpi == 0 ? 96 : dpi) / 96.0});
  }
}

void HeadlessPage::minimize() { report_minimized(true); }

void HeadlessPage::restore() { report_minimized(false); }

// The event carries the stored size even when minimizing, so a listener must look at `minimized`
// and not expect a size of zero.
void HeadlessPage::report_minimized(bool minimized) {
  WindowEvent event{.kind = WindowEvent::Kind::kResized, .minimized = minimized};
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    flags_.minimized = minimized;
    event.width = width_;
    event.height = height_;
  }
  if (auto host = this->host()) host->window_event(label_, event);
}

namespace {

// The engine's kind values (0 browser, 1 render, 2 unresponsive, 3 frame render, 6 GPU).
// An unreadable kind is kOther without a value.
ProcessFailure::Kind failure_kind(std::optional<int> value) {
  if (!value) return ProcessFailure::Kind::kOther;
  switch (*value) {
    case 0:
      return ProcessFailure::Kind::kBrowserExited;
    case 1:
      return ProcessFailure::Kind::kRenderExited;
    case 2:
      return ProcessFailure::Kind::kRenderUnresponsive;
    case 3:
      return ProcessFailure::Kind::kFrameRenderExited;
    case 6:
      return ProcessFailure::Kind::kGpuExited;
    // Unlisted values such as 4 end here; fail_process still passes the number on in `kind_value`,
    // so it is not lost.
    default:
      return ProcessFailure::Kind::kOther;
  }
}

}  // namespace

void HeadlessPage::fail_process(std::optional<int> kind, int reason, int exit_code,
                                std::string description) {
  if (!is_open()) return;
  ProcessFailure failure{.kind = failure_kind(kind),
                         .exit_code = exit_code,
                         .reason = std::to_string(reason),
                         .process_description = std::move(description),
                         .kind_value = kind,
                         .reason_code = reason};
  if (auto host = this->host()) host->process_failed(label_, std::move(failure));
}

// The callback shares the promise and must run at most once, as a second set_value throws. If the
// host is never reached, wait() on the future returns but get() throws std::future_error.
std::future<void> HeadlessPage::post_web_message(WebMessage message) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  // A promise dropped unkept makes the future ready too (with a broken promise).
  if (auto host = this->host(); host && is_open()) {
    host->web_message(label_, std::move(message), [done] { done->set_value(); });
  }
  return future;
}

std::optional<bool> HeadlessPage::engine_visible() const {
  std::lock_guard lock(mutex_);
  return engine_visible_;
}

void HeadlessPage::refuse_engine_visible(std::string error) {
  std::lock_guard lock(mutex_);
  engine_visible_error_ = std::move(error);
}

// A refused request leaves the last accepted visibility in place.
std::expected<void, std::string> HeadlessPage::set_engine_visible(bool visible) {
  std::lock_guard lock(mutex_);
  if (!engine_visible_error_.empty()) return std::unexpected(engine_visible_error_);
  engine_visible_ = visible;
  return {};
}

// Takes the shared lock, so call it without holding that lock. The returned pointer keeps the host
// alive for the length of the call; null means that the backend state or the host is gone.
std::shared_ptr<BackendHost> HeadlessPage::host() const {
  std::shared_ptr<detail::Shared> shared = shared_.lock();
  if (!shared) return nullptr;
  std::lock_guard lock(shared->mutex);
  return shared->host.lock();
}

bool HeadlessPage::load(std::string url) {
  // Asked before anything changes, so a refused navigation leaves the URL, key and received events
  // untouched.
  if (auto host = this->host(); host && !host->page_may(label_, PageAsk::kNavigation, url)) {
    return false;
  }
  std::uint64_t load = 0;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    // Numbers this load so that it can notice being overtaken while it waits for the host without
    // the lock. If load 1 is still in page_load_started when load 2 begins, loads_ is 2, and load
    // 1 then drops its ticket and reports no finish.
    load = ++loads_;
    url_ = url;
    origin_ = url_origin(url);
    // Until the new ticket arrives the page has an empty key and page id 0, so receive_channel
    // refuses messages meant for the old document.
    key_.clear();
    page_id_ = 0;
    events_.clear();
    channels_.clear();
  }
  std::shared_ptr<detail::Shared> shared = shared_.lock();
  if (!shared) return false;
  std::shared_ptr<BackendHost> host;
  std::vector<InitScript> scripts;
  bool hold = false;
  {
    // The scripts are copied once per load, so a later change to the shared list reaches this page
    // only at its next load.
    std::lock_guard lock(shared->mutex);
    host = shared->host.lock();
    scripts = shared->scripts;
    hold = shared->hold_loads;
  }
  if (!host) return false;
  PageTicket ticket = host->page_load_started(label_, url);
  {
    std::lock_guard lock(mutex_);
    if (load != loads_) return true;  // a later load took over
    key_ = std::move(ticket.invoke_key);
    page_id_ = ticket.page_id;
    scripts_ = std::move(scripts);
  }
  // A held load already has its key, page id and scripts, so the page can call commands although
  // its finish is never reported.
  if (!hold) host->page_load_finished(label_, url);
  return true;
}

void HeadlessPage::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  key_.clear();
}

void HeadlessPage::set_flags(WindowFlags flags) {
  std::lock_guard lock(mutex_);
  flags_ = std::move(flags);
}

// The listener sits behind a shared pointer so that receive_event can take a reference under the
// lock and call it afterwards, even if it is replaced meanwhile. An empty function is stored as
// null, which receive_event skips.
void HeadlessPage::on_event(std::function<void(const ReceivedEvent&)> on_event) {
  std::lock_guard lock(mutex_);
  on_event_ =
      on_event
          ? std::make_shared<const std::function<void(const ReceivedEvent&)>>(std::move(on_event))
          : nullptr;
}

// The event is recorded before the listener runs, and the lock is free by then, so the listener
// can read events() or call invoke(). A closed page drops the event.
void HeadlessPage::receive_event(std::string name, std::string payload) {
  std::shared_ptr<const std::function<void(const ReceivedEvent&)>> listener;
  ReceivedEvent event{std::move(name), std::move(payload)};
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    events_.push_back(event);
    listener = on_event_;
  }
  if (listener) (*listener)(event);
}

bool HeadlessPage::receive_channel(std::uint64_t page, std::uint64_t channel, Payload message) {
  std::lock_guard lock(mutex_);
  // Id 0 is refused explicitly because page_id_ is itself 0 during a load and would match. After a
  // reload from page 7 to page 8, a message for 7 returns false and is not stored.
  if (!open_ || page == 0 || page != page_id_) return false;
  channels_[channel].push_back(std::move(message));
  return true;
}

}  // namespace tessary::shell::headless
