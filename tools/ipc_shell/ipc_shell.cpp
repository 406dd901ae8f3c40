// ipc-shell: drives the whole program from outside. It runs the real application start-up on
// the headless backend, reads one JSON request per line on standard input and writes one JSON
// line per reply, event and channel message on standard output.
//
//   {"id":1,"window":"main","cmd":"host_os","args":{...}}      a call with a JSON payload
//   {"id":1,"window":"main","cmd":"x","bytes_b64":"AAEC"}       a call with a raw-bytes payload
//     optional: "headers":{"name":"value",...}, "origin":"https://elsewhere.example"
//   {"id":2,"window":"main","event":"reload"}                   also "close" and "destroy"
//   {"id":3,"window":"source","event":"open"}                   opens a window with that label
//   {"id":4,"agent_desktop":{"args":["list-apps"],"session":"s1"}}  runs one helper command
//     ("session" optional) with the program's desktop runner on the helper home; the answer is
//     {"id":4,"ok":{"data":...}}, {"id":4,"ok":{"notRun":"missing"}} (or "not_started",
//     "timed_out", "unreadable") or {"id":4,"ok":{"helperError":{"code":...,"message":...,
//     "retry":...,"delivery":..., and when set "suggestion","details","kind",
//     "afterActionDelivery"}}}. Lines run concurrently. With "overlay":true the args run as a
//     tool command through the overlay runner (inside the cursor session, started as needed).
//   {"id":4,"agent_desktop":{"label":{"agent":"A","intent":"I"}}}   shows the cursor label of
//     the agent and intent (each optional) through the overlay runner; answered null
//   {"id":5,"dialog":"files","answer":["/a","/b"]|null,"delay_ms":D}  queues a dialog's answer
//   {"id":6,"dialog":"folder","answer":"/f"|null}                     (D: after it opens)
//   {"id":6,"dialog":"save","answer":"/abs/path"|null}
//   {"id":7,"driver":"block_main","ms":7000}    blocks the main loop; answered when it ends
//   {"id":8,"driver":"close_dialog","dialog":"message-1"}       closes a message box
//   {"id":9,"window":"main","web_message":{"source":"...","json":<JSON>,"files":["/p",null]}}
//     the page posts a web message (a path is a file object, null another object; without
//     "files" no objects travel with it); answered null once the listeners have run
//   {"id":9,"window":"main","fetch":"http://tessary.localhost/index.html","method":"GET",
//    "headers":{...},"body_b64":"..."}   a page request to a scheme handler or the app's files
//     (all but "fetch" optional); answered {"id":9,"status":200,"headers":[[n,v],...],
//     "body_b64":"..."}
//   {"id":9,"opener":"fail","message":"no handler"}   the next open or reveal fails with that text
//   {"id":9,"computer_desktop":D|null}   the desktop the looks and monitors read (README)
//
//   {"id":1,"ok":...}  {"id":1,"ok_bytes_b64":"..."}  {"id":1,"err":...}
//   {"event":"name","target":"main"|null,"payload":...}
//   {"channel":7,"message":...}  {"channel":7,"bytes_b64":"..."}
//   {"dialog":"files","multiple":true}  {"dialog":"folder"}       a dialog opened
//   {"dialog":"save","suggestedName":"...","filters":[{"name":"PDF","extensions":["pdf"]}]}
//                                      ("filters" only when the dialog offers some)
//   {"log":{"level":"INFO","target":"...","message":"..."}}       a log record
//   {"reload":"main"}                                   the program reloaded a web view
//   {"window_created":"label","url":"...","width":W,"height":H,"visible":true}   a window opened
//   {"window_destroyed":"label"}                        the program destroyed a window
//   {"dialog":"message-1","kind":"error","title":...,"text":...}   a message box went up
//   {"opener":"open"|"reveal","path":"..."}   a file handed to the default application or shown
//                                              in the file manager ({"opener":"url",...} a link)
//   {"driver":"shortcut","op":"register"|"unregister","ok":true|false}   a system-wide shortcut
//                                              call (Esc-to-stop) and whether it succeeded
//   {"driver":"notice","title":"...","body":"..."}   a desktop notification shown
//
//   {"id":10,"window":"main","event":"navigate","url":"https://x/"}   the page goes to that URL
//
// With --backend=chromium the windows are pages of a real browser (headless unless --headful;
// --chromium=PATH names it): call lines run through the window's page side (JSON by the
// binding, "bytes_b64" or "headers" by the raw carriage) in the first frame whose URL starts
// with "frame" (waiting up to 10 s; default the main frame), and "origin" is refused. Two more
// lines:
//   {"id":11,"window":"main","eval":"document.title","frame":"http://..."}  -> {"id":11,"ok":V}
//   {"id":12,"window":"main","screenshot":"/tmp/shot.png"}  -> {"id":12,"ok":{"width","height"}}
//
// Closing standard input quits the application once every call has been answered. Started with
// "--tessary-extract-pdf" it is the document-text extraction mode instead, so that
// extract_document's child works under it too.
//
// Options:
//   --crash-dsn=<dsn>     report crashes to this ingest (trusting the system roots); without it
//                         crash reporting is off.
//   --vault-signers=FILE  pins the vault signers of FILE (a JSON array of {"keyId", "apiHost",
//                         "ed25519", "mldsa65", ...}) in place of the built-in ones.
//   --pack-base=<https origin>, --cad-pack-digest=<hex>, --step-pack-digest=<hex>
//                         the viewer packs' download host (trusting the system roots) and
//                         pinned manifest digests in place of the built-in ones.
//   --opener=<path>       links are opened by running that program (as build/tessary runs
//                         xdg-open); files are still only recorded and printed.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent_ssh/proxy/ssh_proxy.hpp"
#include "base/async/task_handle.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text/base64.hpp"
#include "cad_pack/pack_spec.hpp"
#include "computer/computer_app.hpp"
#include "computer/cursor_label.hpp"
#include "computer/look/computer_desktop.hpp"
#ifdef TESSARY_FAKE_DESKTOP
#include "fake_desktop/fake_desktop.hpp"
#endif
#include "computer/desktop_runner.hpp"
#include "computer/identity.hpp"
#include "computer/overlay_runner.hpp"
#include "computer/policy_book.hpp"
#include "computer/tools/catalogue.hpp"
#include "computer/tools/road.hpp"
#include "computer/tools/tool_result.hpp"
#include "entry/program_main.hpp"
#include "gateway/gateway_state.hpp"
#include "lib/app_run.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "pdf/extract_main.hpp"
#include "platform/headless/queued_dialogs.hpp"
#include "platform/headless/recording_notifications.hpp"
#include "platform/headless/recording_opener.hpp"
#include "platform/headless/recording_shortcuts.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "shell/chromium/chromium_backend.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/page_request.hpp"

namespace {

using tessary::shell::Backend;
using tessary::shell::Payload;
namespace json = tessary::json;
namespace text = tessary::text;
namespace shell = tessary::shell;
namespace platform = tessary::platform;

class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

Output g_out;

// Calls waiting for their answers at once, each on a thread of its own.
constexpr std::size_t kMaxWaiting = 1024;

// The next line of standard input, read with read(2): a stdio reader holds the stream's lock
// while it waits for input, and a flush of every stream (as a restart does before it ends the
// process) would wait for that lock forever.
bool read_input_line(std::string& line) {
  static std::string buffer;
  static bool ended = false;
  for (;;) {
    if (const std::size_t end = buffer.find('\n'); end != std::string::npos) {
      line.assign(buffer, 0, end);
      buffer.erase(0, end + 1);
      return true;
    }
    if (ended) {
      if (buffer.empty()) return false;
      line = std::move(buffer);
      buffer.clear();
      return true;
    }
    char chunk[65536];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      continue;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string bytes_b64(const shell::Bytes& bytes) {
  return text::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Forwards everything to the headless or the Chromium backend and reports channel messages.
class ObservingBackend final : public Backend {
 public:
  explicit ObservingBackend(std::unique_ptr<shell::headless::HeadlessBackend> inner)
      : headless_(inner.get()), inner_(std::move(inner)) {}
  explicit ObservingBackend(std::unique_ptr<shell::chromium::ChromiumBackend> inner)
      : chromium_(inner.get()), inner_(std::move(inner)) {}

  void attach(std::weak_ptr<shell::BackendHost> host) override {
    {
      std::lock_guard lock(mutex_);
      host_ = host;
    }
    inner_->attach(std::move(host));
  }
  std::vector<std::string> app_origins() const override { return inner_->app_origins(); }
  void set_init_scripts(std::vector<shell::InitScript> scripts) override {
    inner_->set_init_scripts(std::move(scripts));
  }
  void set_uri_schemes(std::vector<std::string> schemes) override {
    {
      std::lock_guard lock(mutex_);
      schemes_ = schemes;
    }
    inner_->set_uri_schemes(std::move(schemes));
  }
  void start() override { inner_->start(); }
  void stop() override { inner_->stop(); }
  void create_window(const shell::WindowConfig& config, std::string url) override {
    std::string line = "{\"window_created\":";
    json::write_string(line, config.label);
    line += ",\"url\":";
    json::write_string(line, url);
    line += ",\"width\":" + json::to_json(json::Value(config.width)) +
            ",\"height\":" + json::to_json(json::Value(config.height)) +
            ",\"visible\":" + (config.visible ? "true" : "false") + "}";
    g_out.line(line);
    inner_->create_window(config, std::move(url));
  }
  void destroy_window(std::string_view label) override {
    std::string line = "{\"window_destroyed\":";
    json::write_string(line, label);
    g_out.line(line + "}");
    inner_->destroy_window(label);
  }
  void update_window(std::string_view label, const shell::WindowFlags& flags) override {
    inner_->update_window(label, flags);
  }
  void focus_window(std::string_view label) override { inner_->focus_window(label); }
  void navigate(std::string_view label, std::string url) override {
    inner_->navigate(label, std::move(url));
  }
  std::expected<void, std::string> reload(std::string_view label) override {
    std::string line = "{\"reload\":";
    json::write_string(line, label);
    g_out.line(line + "}");
    return inner_->reload(label);
  }
  std::expected<void, std::string> set_engine_visible(std::string_view label,
                                                      bool visible) override {
    std::string line = "{\"webview_visible\":";
    json::write_string(line, label);
    g_out.line(line + ",\"visible\":" + (visible ? "true" : "false") + "}");
    return inner_->set_engine_visible(label, visible);
  }
  std::expected<void, std::string> print(std::string_view label) override {
    return inner_->print(label);
  }
  void print_to_pdf(std::string_view label, const shell::PdfSettings& settings,
                    shell::PdfCallback done) override {
    inner_->print_to_pdf(label, settings, std::move(done));
  }
  void deliver_event(std::string_view label, std::string_view name,
                     std::string_view payload) override {
    inner_->deliver_event(label, name, payload);
  }
  bool deliver_channel(std::string_view label, std::uint64_t page_id, std::uint64_t channel,
                       Payload message) override {
    std::string line = "{\"channel\":" + std::to_string(channel);
    if (message.is_json()) {
      line += ",\"message\":" + message.json_text + "}";
    } else {
      line += ",\"bytes_b64\":\"" + bytes_b64(message.data) + "\"}";
    }
    const bool delivered = inner_->deliver_channel(label, page_id, channel, std::move(message));
    if (delivered) g_out.line(line);
    return delivered;
  }

  // The desktop surfaces, as the headless backend plays them.
  std::expected<void, std::string> set_window_position(
      std::string_view label, const shell::WindowPosition& position) override {
    return inner_->set_window_position(label, position);
  }
  std::expected<void, std::string> set_window_size(std::string_view label, double width,
                                                   double height) override {
    return inner_->set_window_size(label, width, height);
  }
  std::expected<void, std::string> set_window_min_size(std::string_view label, double width,
                                                       double height) override {
    return inner_->set_window_min_size(label, width, height);
  }
  std::expected<void, std::string> center_window(std::string_view label) override {
    return inner_->center_window(label);
  }
  std::expected<double, std::string> window_scale_factor(std::string_view label) override {
    return inner_->window_scale_factor(label);
  }
  std::expected<std::optional<shell::Monitor>, std::string> window_monitor(
      std::string_view label) override {
    return inner_->window_monitor(label);
  }
  std::expected<std::vector<shell::Monitor>, std::string> monitors() override {
    return inner_->monitors();
  }
  std::expected<std::optional<shell::Monitor>, std::string> primary_monitor() override {
    return inner_->primary_monitor();
  }
  std::expected<shell::ScreenPoint, std::string> cursor_position() override {
    return inner_->cursor_position();
  }
  std::expected<void, std::string> set_app_menu(const shell::Menu& menu) override {
    return inner_->set_app_menu(menu);
  }
  std::expected<void, std::string> create_tray(const shell::TrayConfig& config) override {
    return inner_->create_tray(config);
  }
  std::expected<std::uint64_t, std::string> native_handle(std::string_view label) override {
    return inner_->native_handle(label);
  }
  std::expected<shell::OverlayHandle, std::string> overlay_create(
      std::string_view parent_label, shell::OverlayProcedure procedure) override {
    return inner_->overlay_create(parent_label, std::move(procedure));
  }
  void overlay_place(shell::OverlayHandle overlay, const shell::PhysicalRect& rect) override {
    inner_->overlay_place(overlay, rect);
  }
  void overlay_hide(shell::OverlayHandle overlay) override { inner_->overlay_hide(overlay); }
  std::expected<std::int32_t, std::string> client_width(std::string_view label) override {
    return inner_->client_width(label);
  }
  std::uint32_t window_dpi(std::string_view label) override { return inner_->window_dpi(label); }

  // Null on the Chromium backend.
  shell::headless::HeadlessBackend* headless() const { return headless_; }

  // The page of `label` (headless only).
  std::shared_ptr<shell::headless::HeadlessPage> page(std::string_view label) const {
    return headless_ != nullptr ? headless_->page(label) : nullptr;
  }
  // Null on the headless backend.
  shell::chromium::ChromiumBackend* chromium() const { return chromium_; }

  // A request as `label`'s page makes it, answered by the shell as the engine's interception
  // would answer it.
  std::future<shell::UriSchemeResponse> fetch(shell::UriSchemeRequest request) {
    std::promise<shell::UriSchemeResponse> promise;
    auto answer = promise.get_future();
    shell::UriSchemeResponder responder(
        [promise = std::move(promise)](shell::UriSchemeResponse response) mutable {
          promise.set_value(std::move(response));
        });
    std::shared_ptr<shell::BackendHost> host;
    std::vector<std::string> schemes;
    {
      std::lock_guard lock(mutex_);
      host = host_.lock();
      schemes = schemes_;
    }
    if (!host) {
      responder.respond({.status = 0, .headers = {}, .body = {}});
    } else {
      shell::route_page_request(*host, schemes, std::move(request), std::move(responder));
    }
    return answer;
  }

 private:
  shell::headless::HeadlessBackend* headless_ = nullptr;
  shell::chromium::ChromiumBackend* chromium_ = nullptr;
  std::unique_ptr<Backend> inner_;
  std::mutex mutex_;
  std::weak_ptr<shell::BackendHost> host_;
  std::vector<std::string> schemes_;
};

// Every record that passes the log filter, as one line.
class LogLines final : public tessary::log::Sink {
 public:
  void write(const tessary::log::Record& record) override {
    std::string out = R"({"log":{"level":)";
    json::write_string(out, tessary::log::level_name(record.level));
    out += ",\"target\":";
    json::write_string(out, record.target);
    out += ",\"message\":";
    json::write_string(out, record.message);
    g_out.line(out + "}}");
  }
};

// The raw text of member `key` of a request line, when it has one.
std::optional<std::string_view> member_text(std::string_view line, std::string_view key) {
  const auto offset = json::find_member(line, key);
  if (!offset) return std::nullopt;
  json::Reader reader(line, *offset);
  auto value = reader.skip_value();
  if (!value) return std::nullopt;
  return *value;
}

namespace computer = tessary::computer;

// The answer of one helper command as the driver prints it.
std::string run_outcome_json(const computer::RunOutcome& outcome) {
  if (const auto* data = std::get_if<json::Value>(&outcome)) {
    return "{\"data\":" + json::to_json(*data) + "}";
  }
  std::string out;
  if (const auto* kind = std::get_if<computer::RunFailureKind>(&outcome)) {
    out = "{\"notRun\":";
    json::write_string(out, computer::run_failure_kind_name(*kind));
    return out + "}";
  }
  const auto& error = std::get<computer::HelperError>(outcome);
  out = "{\"helperError\":";
  json::ObjectWriter fields(out);
  json::write_string(fields.key("code"), error.code);
  json::write_string(fields.key("message"), error.message);
  json::write_string(fields.key("retry"), error.retry);
  json::write_string(fields.key("delivery"), error.delivery);
  const std::pair<std::string_view, const std::optional<std::string>*> optional[] = {
      {"suggestion", &error.suggestion},
      {"details", &error.details},
      {"kind", &error.kind},
      {"afterActionDelivery", &error.after_action_delivery}};
  for (const auto& [name, value] : optional) {
    if (*value) json::write_string(fields.key(name), **value);
  }
  fields.close();
  return out + "}";
}

// A message box's line: {"dialog":K,"kind":...,"title":...,"text":...}.
void dialog_line(const platform::OpenMessage& message) {
  std::string out = "{\"dialog\":";
  json::write_string(out, message.id);
  out += ",\"kind\":";
  json::write_string(out, tessary::platform::message_kind_name(message.kind));
  out += ",\"title\":";
  json::write_string(out, message.title);
  out += ",\"text\":";
  json::write_string(out, message.text);
  g_out.line(out + "}");
}

void print_shown_dialog(const platform::QueuedDialogs::Shown& shown) {
  if (const auto* files = std::get_if<platform::QueuedDialogs::FilesShown>(&shown)) {
    g_out.line(std::string(R"({"dialog":"files","multiple":)") +
               (files->multiple ? "true" : "false") + "}");
  } else if (const auto* message = std::get_if<platform::OpenMessage>(&shown)) {
    dialog_line(*message);
  } else if (const auto* save = std::get_if<platform::QueuedDialogs::SaveShown>(&shown)) {
    std::string out = R"({"dialog":"save","suggestedName":)";
    json::write_string(out, save->suggested_name);
    if (!save->filters.empty()) {
      out += ",\"filters\":[";
      for (std::size_t i = 0; i < save->filters.size(); ++i) {
        out += i == 0 ? "{\"name\":" : ",{\"name\":";
        json::write_string(out, save->filters[i].name);
        out += ",\"extensions\":[";
        for (std::size_t k = 0; k < save->filters[i].extensions.size(); ++k) {
          if (k > 0) out += ',';
          json::write_string(out, save->filters[i].extensions[k]);
        }
        out += "]}";
      }
      out += ']';
    }
    g_out.line(out + "}");
  } else {
    g_out.line(R"({"dialog":"folder"})");
  }
}

class Driver {
 public:
  Driver(ObservingBackend& backend, shell::App app, platform::QueuedDialogs& dialogs,
         platform::headless::RecordingOpener& opener)
      : backend_(backend), app_(std::move(app)), dialogs_(dialogs), opener_(opener) {
    auto paths = app_.paths();
    runner_ = std::make_shared<computer::HelperDesktopRunner>(
        paths ? computer::computer_use_data_dir(paths->app_data_dir) : std::filesystem::path());
    overlay_ = std::make_shared<computer::SessionOverlayRunner>(*runner_,
                                                                computer::computer_state_get(app_));
  }
  ~Driver() { helpers_.join(); }

  void handle(const std::string& line) {
    auto request = json::parse(line);
    if (!request || !request->is_object()) {
      g_out.line(R"({"id":null,"err":"not a JSON object"})");
      return;
    }
    const json::Value id = request->value("id", json::Value());
    const std::string id_text = json::to_json(id);
    auto fail = [&](std::string_view message) {
      std::string out = "{\"id\":" + id_text + ",\"err\":";
      json::write_string(out, message);
      g_out.line(out + "}");
    };
    if (const auto wait = request->find("wait"); wait != request->end() && *wait == true) {
      drain();
      // What the answered calls queued on the main loop (a window's close, its events) is part
      // of what they did.
      app_.main_loop().wait_idle_for(std::chrono::seconds(10));
      g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
      return;
    }
    if (const auto command = request->find("agent_desktop"); command != request->end()) {
      return agent_desktop(*command, id_text, fail);
    }
    // A driver line may name a dialog too ("close_dialog"); only a line without "driver" queues
    // an answer.
    if (const auto dialog = request->find("dialog");
        dialog != request->end() && !request->contains("driver")) {
      return queue_dialog(*request, *dialog, id_text, fail);
    }
    if (const auto call = request->find("computer_call"); call != request->end()) {
      return computer_call(*request, *call, id_text);
    }
    if (const auto desktop = request->find("computer_desktop"); desktop != request->end()) {
      return computer_desktop_line(*desktop, id_text, fail);
    }
    if (computer_driver(*request, id_text, fail)) return;
    if (const auto opener = request->find("opener"); opener != request->end()) {
      const auto message = request->find("message");
      if (*opener != "fail" || message == request->end() || !message->is_string()) {
        return fail("an opener line is {\"opener\":\"fail\",\"message\":\"...\"}");
      }
      opener_.queue_failure(message->get<std::string>());
      g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
      return;
    }
    if (const auto driver = request->find("driver"); driver != request->end()) {
      if (*driver == "block_main") return block_main(*request, id_text, fail);
      if (*driver == "exit") {
        const auto code = request->find("code");
        app_.exit(code != request->end() && code->is_number_integer() ? code->get<int>() : 0);
        g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
        return;
      }
      if (*driver == "close_dialog") {
        const auto dialog = request->find("dialog");
        if (dialog == request->end() || !dialog->is_string()) return fail("no dialog");
        if (!dialogs_.close(dialog->get<std::string>())) return fail("no open dialog");
        g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
        return;
      }
      if (desktop_driver(driver->is_string() ? driver->get<std::string>() : "", *request, id_text,
                         fail)) {
        return;
      }
      return fail("unknown driver line");
    }
    const auto window = request->find("window");
    if (window == request->end() || !window->is_string()) return fail("no window");
    const std::string label = window->get<std::string>();
    const auto event = request->find("event");
    if (event != request->end() && *event == "open") return open_window(label, id_text, fail);
    if (!app_.get_webview(label)) return fail("no open window " + label);
    if (const auto url = request->find("fetch"); url != request->end()) {
      return fetch(*request, *url, label, id_text, fail);
    }
    if (event != request->end() && *event == "navigate") {
      const auto url = request->find("url");
      if (url == request->end() || !url->is_string()) return fail("navigate needs a url");
      // The headless page goes there itself; a real page is sent there.
      if (auto page = backend_.page(label)) {
        if (!page->navigate(url->get<std::string>())) {
          return fail("the window refused the navigation");
        }
      } else {
        app_.get_webview(label)->navigate(url->get<std::string>());
      }
      g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
      return;
    }
    if (auto* chromium = backend_.chromium()) {
      return in_browser(*chromium, *request, line, label, id_text, fail);
    }
    if (request->contains("eval") || request->contains("screenshot")) {
      return fail("eval and screenshot need --backend=chromium");
    }
    auto page = backend_.page(label);
    if (!page) return fail("no open window " + label);
    if (const auto message = request->find("web_message"); message != request->end()) {
      return post_web_message(*page, *message, id_text, fail);
    }

    if (event != request->end()) {
      const std::string name = event->is_string() ? event->get<std::string>() : "";
      if (name == "reload") {
        page->reload();
      } else if (name == "close") {
        page->request_close();
      } else if (name == "destroy") {
        page->destroy();
      } else if (name == "focus") {
        page->focus();
      } else if (name == "minimize") {
        page->minimize();
      } else if (name == "restore") {
        page->restore();
      } else if (name == "resize") {
        const auto width = request->find("width");
        const auto height = request->find("height");
        if (width == request->end() || !width->is_number() || height == request->end() ||
            !height->is_number()) {
          return fail("resize needs width and height");
        }
        page->resize(width->get<double>(), height->get<double>());
      } else if (name == "process_failed") {
        auto number = [&](const char* key) {
          const auto it = request->find(key);
          return it != request->end() && it->is_number_integer() ? it->get<int>() : 0;
        };
        std::optional<int> kind;
        if (const auto it = request->find("kind");
            it != request->end() && it->is_number_integer()) {
          kind = it->get<int>();
        }
        const auto process = request->find("process");
        page->fail_process(kind, number("reason"), number("exit_code"),
                           process != request->end() && process->is_string()
                               ? process->get<std::string>()
                               : std::string());
      } else {
        return fail("unknown page event");
      }
      g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
      return;
    }

    const auto cmd = request->find("cmd");
    if (cmd == request->end() || !cmd->is_string()) return fail("no cmd");
    Payload payload = Payload::json("{}");
    if (const auto b64 = request->find("bytes_b64"); b64 != request->end()) {
      auto bytes = b64->is_string() ? text::base64_decode(b64->get<std::string>())
                                    : std::unexpected(text::Base64Error{});
      if (!bytes) return fail("bytes_b64 is not base64");
      payload = Payload::bytes(std::move(*bytes));
    } else if (auto args = member_text(line, "args")) {
      payload = Payload::json(std::string(*args));
    }
    shell::headless::InvokeOptions options;
    if (const auto headers = request->find("headers");
        headers != request->end() && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) {
        if (value.is_string()) options.headers.push_back({name, value.get<std::string>()});
      }
    }
    if (const auto origin = request->find("origin");
        origin != request->end() && origin->is_string()) {
      options.origin = origin->get<std::string>();
    }
    auto future = page->invoke(cmd->get<std::string>(), std::move(payload), std::move(options));
    spawn_waiter([this, id_text, future = std::move(future)]() mutable {
      const shell::InvokeResponse response = future.get();
      std::string out = "{\"id\":" + id_text;
      switch (response.kind) {
        case shell::InvokeResponse::Kind::kOkJson:
          out += ",\"ok\":" + response.json_text + "}";
          break;
        case shell::InvokeResponse::Kind::kOkBytes:
          out += ",\"ok_bytes_b64\":\"" + bytes_b64(response.bytes) + "\"}";
          break;
        case shell::InvokeResponse::Kind::kErr:
          out += ",\"err\":" + response.json_text + "}";
          break;
      }
      g_out.line(out);
    });
  }

  // A request from the page to the shell's scheme handlers or the application's files,
  // answered {"id","status","headers":[[name,value],...],"body_b64"}.
  template <typename Fail>
  void fetch(const json::Value& request, const json::Value& url, const std::string& label,
             const std::string& id_text, Fail& fail) {
    if (!url.is_string()) return fail("fetch is not a URL");
    const json::Value method = request.value("method", json::Value("GET"));
    if (!method.is_string()) return fail("method is not a string");
    shell::Headers headers;
    if (const auto given = request.find("headers"); given != request.end()) {
      if (!given->is_object()) return fail("headers is not an object");
      for (const auto& [name, value] : given->items()) {
        if (!value.is_string()) return fail("header values are strings");
        headers.push_back({name, value.template get<std::string>()});
      }
    }
    shell::Bytes body;
    if (const auto b64 = request.find("body_b64"); b64 != request.end()) {
      auto bytes = b64->is_string() ? text::base64_decode(b64->get<std::string>())
                                    : std::unexpected(text::Base64Error{});
      if (!bytes) return fail("body_b64 is not base64");
      body = std::move(*bytes);
    }
    auto future = backend_.fetch({.webview_label = label,
                                  .method = method.get<std::string>(),
                                  .url = url.get<std::string>(),
                                  .headers = std::move(headers),
                                  .body = std::move(body)});
    wait_for_answer(id_text, [future = std::move(future)]() mutable {
      const shell::UriSchemeResponse response = future.get();
      std::string out = ",\"status\":" + std::to_string(response.status) + ",\"headers\":[";
      for (std::size_t i = 0; i < response.headers.size(); ++i) {
        out += i == 0 ? "[" : ",[";
        json::write_string(out, response.headers[i].name);
        out += ",";
        json::write_string(out, response.headers[i].value);
        out += "]";
      }
      return out + "],\"body_b64\":\"" + bytes_b64(response.body) + "\"}";
    });
  }

  // A line for a window of the real engine: a call through the window's page side, an
  // evaluation, a screenshot, or a reload.
  template <typename Fail>
  void in_browser(shell::chromium::ChromiumBackend& chromium, const json::Value& request,
                  const std::string& line, const std::string& label, const std::string& id_text,
                  Fail& fail) {
    std::string frame;
    if (const auto given = request.find("frame"); given != request.end()) {
      if (!given->is_string()) return fail("frame is a URL prefix");
      frame = given->get<std::string>();
    }
    if (const auto event = request.find("event"); event != request.end()) {
      if (*event != "reload") return fail("unknown page event");
      if (auto reloaded = app_.get_webview(label)->reload(); !reloaded) {
        return fail(reloaded.error());
      }
      g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
      return;
    }
    if (const auto shot = request.find("screenshot"); shot != request.end()) {
      if (!shot->is_string()) return fail("screenshot is a file path");
      auto png = chromium.screenshot(label);
      return wait_for_answer(
          id_text, [png = std::move(png), path = shot->get<std::string>()]() mutable {
            auto image = png.get();
            auto size = image ? shell::chromium::png_size(*image) : std::nullopt;
            if (!size) return error_member(image ? "the screenshot is not a PNG" : image.error());
            std::ofstream(path, std::ios::binary)
                .write(image->data(), static_cast<std::streamsize>(image->size()));
            return ",\"ok\":{\"width\":" + std::to_string(size->first) +
                   ",\"height\":" + std::to_string(size->second) + "}}";
          });
    }
    std::string expression;
    if (const auto eval = request.find("eval"); eval != request.end()) {
      if (!eval->is_string()) return fail("eval is an expression");
      expression = eval->get<std::string>();
    } else {
      if (request.contains("origin")) return fail("a real engine gives the calling origin itself");
      auto call = call_expression(request, line);
      if (!call) return fail(call.error());
      expression = std::move(*call);
    }
    const bool is_call = !request.contains("eval");
    auto value = chromium.evaluate(label, std::move(expression), std::move(frame));
    wait_for_answer(id_text, [value = std::move(value), is_call]() mutable {
      auto result = value.get();
      if (!result) return error_member(result.error());
      if (!is_call) return ",\"ok\":" + *result + "}";
      // The call's own wrapper: {"ok":V}, {"bytes_b64":B} or {"err":E}.
      auto answer = json::parse(*result);
      if (!answer || !answer->is_object() || answer->empty()) return error_member(*result);
      const auto member = answer->begin();
      if (member.key() == "bytes_b64") {
        return ",\"ok_bytes_b64\":" + json::to_json(member.value()) + "}";
      }
      return ",\"" + member.key() + "\":" + json::to_json(member.value()) + "}";
    });
  }

  static std::string error_member(std::string_view message) {
    std::string out = ",\"err\":";
    json::write_string(out, message);
    return out + "}";
  }

  // The page-side call of a call line, resolving to {"ok"}, {"bytes_b64"} or {"err"}.
  static std::expected<std::string, std::string> call_expression(const json::Value& request,
                                                                 const std::string& line) {
    const auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) return std::unexpected("no cmd");
    std::string args = "{}";
    if (const auto b64 = request.find("bytes_b64"); b64 != request.end()) {
      if (!b64->is_string() || !text::base64_decode(b64->get<std::string>())) {
        return std::unexpected("bytes_b64 is not base64");
      }
      args = "Uint8Array.from(atob(" + json::to_json(*b64) + "), c => c.charCodeAt(0))";
    } else if (auto given = member_text(line, "args")) {
      args = std::string(*given);
    }
    std::string options = "{}";
    if (const auto headers = request.find("headers"); headers != request.end()) {
      if (!headers->is_object()) return std::unexpected("headers is not an object");
      options = "{headers: " + json::to_json(*headers) + "}";
    }
    return "(async () => { try { const v = await window.__TESSARY_SHELL__.invoke(" +
           json::to_json(*cmd) + ", " + args + ", " + options +
           "); if (v instanceof ArrayBuffer || ArrayBuffer.isView(v)) { const b = new "
           "Uint8Array(v.buffer || v, v.byteOffset || 0, v.byteLength); let s = ''; for (let i "
           "= 0; i < b.length; i += 32768) s += String.fromCharCode.apply(null, b.subarray(i, i + "
           "32768)); return {bytes_b64: btoa(s)}; } return {ok: v === undefined ? null : v}; } "
           "catch (e) { return {err: e instanceof Error ? e.message : e}; } })()";
  }

  // Runs `work` (a wait for one answer, which prints it) on a thread of its own. Threads that
  // ended are joined here, so a long script keeps only those of calls still waiting; past
  // kMaxWaiting of those the reader waits for one to end before it takes the next line.
  void spawn_waiter(std::move_only_function<void()> work) {
    std::unique_lock lock(mutex_);
    waiters_.remove_if([](Waiter& waiter) {
      if (!waiter.done) return false;
      waiter.thread.join();
      return true;
    });
    answered_.wait(lock, [this] { return pending_ < kMaxWaiting; });
    ++pending_;
    auto entry = waiters_.emplace(waiters_.end());
    try {
      // The thread takes the lock to report its end only once the entry is complete.
      entry->thread = std::thread([this, entry, work = std::move(work)]() mutable {
        work();
        std::lock_guard lock(mutex_);
        --pending_;
        entry->done = true;
        answered_.notify_all();
      });
    } catch (const std::system_error& error) {
      waiters_.erase(entry);
      --pending_;
      lock.unlock();
      std::string out = R"({"id":null,"err":)";
      json::write_string(out, std::string("no thread for the call: ") + error.what());
      g_out.line(out + "}");
    }
  }

  // Prints {"id":<id> and what `answer` gives once it returns, on a thread of its own.
  void wait_for_answer(const std::string& id_text, std::move_only_function<std::string()> answer) {
    spawn_waiter([this, id_text, answer = std::move(answer)]() mutable {
      g_out.line("{\"id\":" + id_text + answer());
    });
  }

  // The answer of the next dialog of that kind: a list of paths (a path for a folder) or null
  // for a dismissed one, optionally "delay_ms" after it opens.
  template <typename Fail>
  void queue_dialog(const json::Value& request, const json::Value& kind, const std::string& id_text,
                    Fail& fail) {
    const json::Value answer = request.value("answer", json::Value());
    const json::Value delay_value = request.value("delay_ms", json::Value(0));
    if (!delay_value.is_number_integer() || delay_value.get<std::int64_t>() < 0) {
      return fail("delay_ms is not a whole number");
    }
    const std::chrono::milliseconds delay(delay_value.get<std::int64_t>());
    if (kind == "files") {
      if (answer.is_null()) {
        dialogs_.queue_files(std::nullopt, delay);
      } else {
        std::vector<std::string> paths;
        if (!answer.is_array()) return fail("a files answer is a list of paths or null");
        for (const auto& path : answer) {
          if (!path.is_string()) return fail("a files answer is a list of paths or null");
          paths.push_back(path.get<std::string>());
        }
        dialogs_.queue_files(std::move(paths), delay);
      }
    } else if (kind == "folder") {
      if (answer.is_null()) {
        dialogs_.queue_folder(std::nullopt, delay);
      } else if (answer.is_string()) {
        dialogs_.queue_folder(answer.get<std::string>(), delay);
      } else {
        return fail("a folder answer is a path or null");
      }
    } else if (kind == "save") {
      if (answer.is_null()) {
        dialogs_.queue_save(std::nullopt, delay);
      } else if (answer.is_string()) {
        dialogs_.queue_save(answer.get<std::string>(), delay);
      } else {
        return fail("a save answer is a path or null");
      }
    } else {
      return fail("unknown dialog kind");
    }
    g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
  }

  // The driver lines of the desktop surfaces (monitors, pointer, tray, density, overlay, window
  // state, menus); false for any other name.
  template <typename Fail>
  bool desktop_driver(const std::string& name, const json::Value& request,
                      const std::string& id_text, Fail& fail) {
    auto answer = [&](const std::string& ok) {
      g_out.line("{\"id\":" + id_text + ",\"ok\":" + ok + "}");
    };
    auto text_of = [&](const char* key) -> std::string {
      const auto it = request.find(key);
      return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    static constexpr std::string_view kDesktopDrivers[] = {"monitors",     "pointer", "tray_click",
                                                           "tray_menu",    "dpi",     "overlay",
                                                           "window_state", "menus"};
    if (std::ranges::find(kDesktopDrivers, name) == std::end(kDesktopDrivers)) return false;
    if (backend_.headless() == nullptr) {
      fail("the desktop driver lines need the headless backend");
      return true;
    }
    shell::headless::HeadlessBackend& headless = *backend_.headless();
    if (name == "monitors") {
      const auto list = request.find("monitors");
      std::optional<std::vector<shell::Monitor>> monitors;
      if (list != request.end() && list->is_array()) {
        monitors.emplace();
        for (const json::Value& m : *list) {
          if (!m.is_object()) {
            fail("a monitor is an object");
            return true;
          }
          auto number = [&](const json::Value& v, const char* key) {
            const auto it = v.find(key);
            return it != v.end() && it->is_number() ? it->get<double>() : 0.0;
          };
          shell::Monitor monitor;
          monitor.rect = {static_cast<std::int32_t>(number(m, "x")),
                          static_cast<std::int32_t>(number(m, "y")),
                          static_cast<std::int32_t>(number(m, "width")),
                          static_cast<std::int32_t>(number(m, "height"))};
          monitor.work = monitor.rect;
          if (const auto work = m.find("work");
              work != m.end() && work->is_array() && work->size() == 4) {
            monitor.work = {(*work)[0].get<std::int32_t>(), (*work)[1].get<std::int32_t>(),
                            (*work)[2].get<std::int32_t>(), (*work)[3].get<std::int32_t>()};
          }
          monitor.scale = m.contains("scale") ? number(m, "scale") : 1.0;
          monitors->push_back(monitor);
        }
      }
      std::optional<std::size_t> primary;
      if (const auto it = request.find("primary");
          it != request.end() && it->is_number_unsigned()) {
        primary = it->get<std::size_t>();
      }
      std::map<std::string, std::size_t, std::less<>> window_monitor;
      if (const auto it = request.find("window_monitor"); it != request.end() && it->is_object()) {
        for (const auto& entry : it->items()) {
          const json::Value& index = entry.value();
          if (index.is_number_unsigned()) window_monitor[entry.key()] = index.get<std::size_t>();
        }
      }
      headless.set_monitors(std::move(monitors), primary, std::move(window_monitor));
      answer("null");
      return true;
    }
    if (name == "pointer") {
      const auto x = request.find("x");
      const auto y = request.find("y");
      if (x == request.end() || !x->is_number()) {
        headless.set_cursor(std::nullopt);
      } else {
        headless.set_cursor(shell::ScreenPoint{
            x->get<double>(), y != request.end() && y->is_number() ? y->get<double>() : 0.0});
      }
      answer("null");
      return true;
    }
    if (name == "tray_click") {
      using E = shell::TrayEvent;
      const std::string button = text_of("button");
      const std::string state = text_of("state");
      const std::string kind = text_of("kind");
      E event;
      event.button = button == "right"    ? E::Button::kRight
                     : button == "middle" ? E::Button::kMiddle
                                          : E::Button::kLeft;
      event.state = state == "down" ? E::State::kDown : E::State::kUp;
      event.kind = kind == "double_click" ? E::Kind::kDoubleClick
                   : kind == "enter"      ? E::Kind::kEnter
                   : kind == "move"       ? E::Kind::kMove
                   : kind == "leave"      ? E::Kind::kLeave
                                          : E::Kind::kClick;
      headless.tray_click(event);
      app_.main_loop().wait_idle_for(std::chrono::seconds(10));
      answer("null");
      return true;
    }
    if (name == "tray_menu") {
      headless.tray_menu_select(text_of("item"));
      app_.main_loop().wait_idle_for(std::chrono::seconds(10));
      answer("null");
      return true;
    }
    const std::string label = text_of("window");
    if (name == "dpi") {
      auto page = headless.page(label);
      const auto dpi = request.find("dpi");
      if (!page) {
        fail("no such window");
      } else if (dpi == request.end() || !dpi->is_number_unsigned()) {
        fail("no dpi");
      } else {
        page->set_dpi(dpi->get<std::uint32_t>());
        app_.main_loop().wait_idle_for(std::chrono::seconds(10));
        answer("null");
      }
      return true;
    }
    if (name == "overlay") {
      static const std::pair<std::string_view, shell::OverlayMessage> kMessages[] = {
          {"hittest", shell::OverlayMessage::kHitTest},
          {"mouse_move", shell::OverlayMessage::kMouseMove},
          {"mouse_leave", shell::OverlayMessage::kMouseLeave},
          {"lbutton_down", shell::OverlayMessage::kLeftDown},
          {"lbutton_dblclk", shell::OverlayMessage::kLeftDoubleClick},
          {"lbutton_up", shell::OverlayMessage::kLeftUp},
          {"rbutton_down", shell::OverlayMessage::kRightDown},
          {"rbutton_up", shell::OverlayMessage::kRightUp}};
      const std::string message = text_of("message");
      const auto known =
          std::ranges::find(kMessages, message, [](const auto& m) { return m.first; });
      auto view = headless.overlay(label);
      if (known == std::end(kMessages)) {
        fail("unknown overlay message");
      } else if (!view) {
        fail("no overlay");
      } else {
        std::promise<std::int64_t> done;
        auto result = done.get_future();
        app_.post([&] { done.set_value(view->procedure(view->handle, known->second)); });
        const std::int64_t value = result.get();
        app_.main_loop().wait_idle_for(std::chrono::seconds(10));
        answer(std::to_string(value));
      }
      return true;
    }
    if (name == "window_state") {
      auto window = app_.get_window(label);
      auto page = headless.page(label);
      if (!window || !page) {
        fail("no such window");
        return true;
      }
      std::string out;
      json::ObjectWriter fields(out);
      auto flag = [&](std::string_view key, bool value) {
        fields.key(key) += value ? "true" : "false";
      };
      flag("visible", window->is_visible());
      flag("minimized", window->is_minimized());
      flag("maximized", window->is_maximized());
      flag("focused", window->is_focused());
      json::write_string(fields.key("title"), window->title());
      if (auto position = page->position()) {
        fields.key("position") += fmt::format(
            R"({{"x":{},"y":{},"unit":"{}"}})", json::to_json(json::Value(position->x)),
            json::to_json(json::Value(position->y)),
            position->unit == shell::WindowPosition::Unit::kLogical ? "logical" : "physical");
      } else {
        fields.key("position") += "null";
      }
      const shell::ScreenPoint size = page->size();
      fields.key("size") +=
          fmt::format(R"({{"width":{},"height":{}}})", json::to_json(json::Value(size.x)),
                      json::to_json(json::Value(size.y)));
      if (auto overlay = headless.overlay(label)) {
        fields.key("overlay") +=
            fmt::format(R"({{"visible":{},"x":{},"y":{},"width":{},"height":{}}})",
                        overlay->visible ? "true" : "false", overlay->rect.x, overlay->rect.y,
                        overlay->rect.width, overlay->rect.height);
      } else {
        fields.key("overlay") += "null";
      }
      fields.close();
      answer(out);
      return true;
    }
    if (name == "menus") {
      app_.main_loop().wait_idle_for(std::chrono::seconds(10));
      json::Value tray = json::Value::array();
      for (const auto& item : app_.tray_menu()) {
        tray.push_back(
            json::Value{{"id", item->id()}, {"label", item->text()}, {"enabled", item->enabled()}});
      }
      json::Value menu = json::Value::array();
      if (auto installed = app_.menu()) {
        for (const shell::Submenu& submenu : installed->submenus) {
          json::Value items = json::Value::array();
          for (const shell::MenuEntry& entry : submenu.entries) {
            if (const auto* item = std::get_if<shell::PredefinedItem>(&entry)) {
              items.push_back(
                  json::Value{{"kind", std::string(shell::predefined_kind_name(item->kind))},
                              {"label", item->text}});
            } else {
              const auto& own = std::get<std::shared_ptr<shell::MenuItem>>(entry);
              items.push_back(json::Value{{"kind", "item"}, {"label", own->text()}});
            }
          }
          menu.push_back(json::Value{{"title", submenu.title}, {"items", std::move(items)}});
        }
      }
      answer(json::to_json(json::Value{{"tray", std::move(tray)}, {"app_menu", std::move(menu)}}));
      return true;
    }
    return false;
  }

  // Posts a web message from the page: "source" (the page's URL when absent), "json" (any JSON
  // value) and "files" (a path for a file object, null for another object; absent: the message
  // carries no objects). Answered null once the web view's listeners have run.
  template <typename Fail>
  void post_web_message(shell::headless::HeadlessPage& page, const json::Value& message,
                        const std::string& id_text, Fail& fail) {
    if (!message.is_object()) return fail("a web_message is an object");
    shell::WebMessage posted;
    const auto source = message.find("source");
    if (source == message.end()) {
      posted.source = page.url();
    } else if (source->is_string()) {
      posted.source = source->get<std::string>();
    } else {
      return fail("a web_message source is a string");
    }
    posted.json = json::to_json(message.value("json", json::Value()));
    if (const auto files = message.find("files"); files != message.end()) {
      if (!files->is_array()) return fail("web_message files are a list of paths or nulls");
      posted.files.emplace();
      for (const auto& file : *files) {
        if (file.is_string()) {
          posted.files->push_back(file.get<std::string>());
        } else if (file.is_null()) {
          posted.files->push_back(std::nullopt);
        } else {
          return fail("web_message files are a list of paths or nulls");
        }
      }
    }
    auto delivered = page.post_web_message(std::move(posted));
    spawn_waiter([this, id_text, delivered = std::move(delivered)]() mutable {
      delivered.wait();
      g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
    });
  }

  // Holds the main loop for "ms" milliseconds; answered when the hold ends.
  template <typename Fail>
  void block_main(const json::Value& request, const std::string& id_text, Fail& fail) {
    const auto ms = request.find("ms");
    if (ms == request.end() || !ms->is_number_unsigned()) return fail("no ms");
    const auto hold = std::chrono::milliseconds(ms->get<std::uint64_t>());
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    app_.post([hold, done] {
      std::this_thread::sleep_for(hold);
      done->set_value();
    });
    spawn_waiter([this, id_text, ended = std::move(ended)]() mutable {
      ended.wait();
      g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
    });
  }

  template <typename Fail>
  void open_window(const std::string& label, const std::string& id_text, Fail& fail) {
    std::promise<std::expected<shell::Window, std::string>> done;
    auto created = done.get_future();
    app_.post([&] {
      shell::WindowConfig config;
      config.label = label;
      config.title = label;
      config.url = "index.html";
      done.set_value(app_.create_window(std::move(config)));
    });
    if (auto window = created.get(); !window) return fail(window.error());
    app_.main_loop().wait_idle_for(std::chrono::seconds(10));
    g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
  }

  // One helper command, answered when its run ends; "window" is ignored.
  template <typename Fail>
  void agent_desktop(const json::Value& command, const std::string& id_text, Fail& fail) {
    std::vector<std::string> args;
    std::optional<std::string> session;
    if (!command.is_object()) return fail("agent_desktop is not an object");
    if (const auto label = command.find("label"); label != command.end()) {
      return agent_desktop_label(*label, id_text, fail);
    }
    const bool overlay = command.value("overlay", false) == true;
    const auto list = command.find("args");
    if (list == command.end() || !list->is_array()) return fail("agent_desktop needs args");
    for (const auto& arg : *list) {
      if (!arg.is_string()) return fail("agent_desktop args are texts");
      args.push_back(arg.get<std::string>());
    }
    if (const auto given = command.find("session"); given != command.end() && given->is_string()) {
      session = given->get<std::string>();
    }
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    auto run = [this, id_text, overlay, session = std::move(session),
                args = std::move(args)]() -> boost::asio::awaitable<void> {
      // Not a conditional expression: GCC 12 miscompiles a co_await in one.
      computer::RunOutcome outcome = computer::RunFailureKind::kNotStarted;
      if (overlay) {
        outcome = co_await overlay_->run(args);
      } else {
        outcome = co_await runner_->run(session, args);
      }
      g_out.line("{\"id\":" + id_text + ",\"ok\":" + run_outcome_json(outcome) + "}");
      std::lock_guard lock(mutex_);
      --pending_;
      answered_.notify_all();
    };
    // A strand of its own: the runners race their waits with `||`.
    boost::asio::co_spawn(boost::asio::make_strand(helpers_), std::move(run),
                          boost::asio::detached);
  }

  // The computer-use lines of the driver: "computer_book" replaces the policy book, raises the
  // policy signal, saves it and emits the change; "computer_identities" names processes and
  // files from tables for later calls (null: this system's reader); "computer_tools" answers
  // what "tools/list" lists. False when the line is none of them.
  bool computer_driver(const json::Value& request, const std::string& id_text,
                       const std::function<void(std::string_view)>& fail) {
    namespace computer = tessary::computer;
    const auto ok = [&](const std::string& value) {
      g_out.line("{\"id\":" + id_text + ",\"ok\":" + value + "}");
    };
    if (const auto book = request.find("computer_book"); book != request.end()) {
      auto read = json::read_record<computer::PolicyBook>(json::to_json(*book));
      if (!read) {
        fail(read.error().to_string());
        return true;
      }
      computer::ComputerState& state = computer::computer_state_get(app_);
      *state.book.lock() = std::move(*read);
      state.policy_signal.bump();
      if (auto saved = computer::computer_book_save(state); !saved) {
        fail(saved.error());
        return true;
      }
      computer::computer_emit_changed(state);
      ok("null");
      return true;
    }
    if (const auto tables = request.find("computer_identities"); tables != request.end()) {
      auto mcp = tessary::local_mcp::local_mcp_state_lookup(app_);
      auto link = std::dynamic_pointer_cast<computer::ComputerToolLink>(mcp ? mcp->computer_link()
                                                                            : nullptr);
      if (!link) {
        fail("computer use is not registered");
        return true;
      }
      if (tables->is_null()) {
        link->identity_reader_set(nullptr);
        ok("null");
        return true;
      }
      auto reader = std::make_shared<computer::FakeAppIdentityReader>();
      const auto processes = tables->is_object() ? tables->find("processes") : tables->end();
      const auto files = tables->is_object() ? tables->find("files") : tables->end();
      bool valid = tables->is_object();
      if (valid && processes != tables->end()) {
        for (const auto& [pid, path] : processes->items()) {
          char* end = nullptr;
          const long long number = std::strtoll(pid.c_str(), &end, 10);
          if (pid.empty() || *end != '\0' || !path.is_string()) valid = false;
          if (valid) reader->processes[number] = path.get<std::string>();
        }
      }
      if (valid && files != tables->end()) {
        for (const auto& [path, fingerprint] : files->items()) {
          if (!fingerprint.is_string()) valid = false;
          if (valid) reader->fingerprints[path] = fingerprint.get<std::string>();
        }
      }
      if (!valid) {
        fail(
            R"(computer_identities is {"processes":{"<pid>":"<path>"},"files":{"<path>":"<fingerprint>"}} or null)");
        return true;
      }
      link->identity_reader_set(std::move(reader));
      ok("null");
      return true;
    }
    if (request.contains("computer_tools")) {
      ok(json::to_json(json::Value{{"tools", computer::computer_tool_definitions()}}));
      return true;
    }
    return false;
  }

  // One computer tool call as the device relay forwards it: the person from the gateway's
  // token, the connection from "record" (none unless it holds all three texts); answered with
  // the tool result.
  void computer_call(const json::Value& request, const json::Value& call,
                     const std::string& id_text) {
    std::optional<tessary::local_mcp::ComputerConnection> ids;
    if (const auto record = request.find("record");
        record != request.end() && record->is_object()) {
      const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = record->find(key);
        if (found == record->end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
      };
      auto connection = text("connectionId");
      auto token = text("relayToken");
      auto human = text("humanId");
      if (connection && token && human) {
        ids = tessary::local_mcp::ComputerConnection{std::move(*connection), std::move(*token),
                                                     std::move(*human)};
      }
    }
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    auto mcp = tessary::local_mcp::local_mcp_state_lookup(app_);
    auto run = [this, id_text, ids = std::move(ids), params = call,
                mcp]() mutable -> boost::asio::awaitable<void> {
      tessary::local_mcp::ComputerCallIdentity identity;
      identity.connection = std::move(ids);
      if (auto gateway_state = app_.state<tessary::gateway::GatewayState>()) {
        auto person = co_await tessary::local_mcp::gateway_current_identity(*gateway_state);
        if (person) identity.person = person->sub;
      }
      json::Value result = computer::tool_error_text_result("computer use is not registered");
      auto link = mcp ? mcp->computer_link() : nullptr;
      if (link) {
        tessary::local_mcp::ComputerToolOutcome outcome =
            co_await link->tools_call(std::move(params), std::move(identity));
        result = std::move(outcome.result);
      }
      g_out.line("{\"id\":" + id_text + ",\"ok\":" + json::to_json(result) + "}");
      std::lock_guard lock(mutex_);
      --pending_;
      answered_.notify_all();
    };
    // On the program's runtime, as the relay runs its requests: the tools find its pools.
    if (mcp && mcp->environment().runtime != nullptr) {
      tessary::async::TaskHandle::spawn(*mcp->environment().runtime, std::move(run));
    } else {
      boost::asio::co_spawn(calls_, std::move(run), boost::asio::detached);
    }
  }

  // The cursor label of {"agent","intent"} (strings, each optional), answered null.
  template <typename Fail>
  void agent_desktop_label(const json::Value& label, const std::string& id_text, Fail& fail) {
    if (!label.is_object()) return fail("agent_desktop label is not an object");
    std::optional<std::string> agent;
    std::optional<std::string> intent;
    for (auto [key, text] : {std::pair{"agent", &agent}, std::pair{"intent", &intent}}) {
      const auto given = label.find(key);
      if (given == label.end()) continue;
      if (!given->is_string()) return fail("agent_desktop label texts are strings");
      *text = given->template get<std::string>();
    }
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    auto show = [this, id_text,
                 text = computer::cursor_label_text(
                     agent, intent)]() mutable -> boost::asio::awaitable<void> {
      co_await overlay_->show_label(std::move(text));
      g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
      std::lock_guard lock(mutex_);
      --pending_;
      answered_.notify_all();
    };
    boost::asio::co_spawn(boost::asio::make_strand(helpers_), std::move(show),
                          boost::asio::detached);
  }

  // Scripts the desktop the looks and the monitor list read; null restores the stand-ins.
  template <typename Fail>
  void computer_desktop_line(const json::Value& description, const std::string& id_text,
                             Fail& fail) {
    std::shared_ptr<computer::ComputerDesktop> desktop;
    if (!description.is_null()) {
#ifdef TESSARY_FAKE_DESKTOP
      auto fake = tessary::test::FakeDesktop::from_json(description);
      if (!fake) return fail(fake.error());
      desktop = std::make_shared<computer::ComputerDesktop>(*fake, *fake);
#else
      return fail("this build has no scripted desktop");
#endif
    }
    computer::computer_desktop_set(computer::computer_state_get(app_), std::move(desktop));
    g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
  }

  // Until every call has been answered.
  void drain() {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [this] { return pending_ == 0; });
    for (Waiter& waiter : waiters_) waiter.thread.join();
    waiters_.clear();
  }

 private:
  ObservingBackend& backend_;
  shell::App app_;
  platform::QueuedDialogs& dialogs_;
  platform::headless::RecordingOpener& opener_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::size_t pending_ = 0;
  // The threads of calls still waiting for their answers, and those that ended since the last
  // spawn (joined there).
  struct Waiter {
    std::thread thread;
    bool done = false;
  };
  std::list<Waiter> waiters_;
  std::shared_ptr<computer::HelperDesktopRunner> runner_;
  std::shared_ptr<computer::SessionOverlayRunner> overlay_;
  boost::asio::thread_pool helpers_{2};
  // Computer tool calls of a program without a local MCP state run one strand.
  boost::asio::strand<boost::asio::thread_pool::executor_type> calls_ =
      boost::asio::make_strand(helpers_);
};

}  // namespace

// --pack-base=<https origin>, --cad-pack-digest=<hex>, --step-pack-digest=<hex>: the viewer
// packs' host and pinned digests in place of the built-in ones. False for any other option.
bool pack_option(std::string_view arg, tessary::lib::AppRunOptions& options) {
  constexpr std::string_view kPackBase = "--pack-base=";
  constexpr std::string_view kCadDigest = "--cad-pack-digest=";
  constexpr std::string_view kStepDigest = "--step-pack-digest=";
  if (!arg.starts_with(kPackBase) && !arg.starts_with(kCadDigest) &&
      !arg.starts_with(kStepDigest)) {
    return false;
  }
  if (!options.packs) options.packs = tessary::cad_pack::builtin_pack_set_config();
  if (arg.starts_with(kPackBase)) {
    std::string origin(arg.substr(kPackBase.size()));
    while (origin.ends_with('/')) origin.pop_back();
    if (!origin.starts_with("https://")) {
      std::fprintf(stderr, "ipc-shell: --pack-base must be an https origin\n");
      std::exit(2);
    }
    options.packs->origin = std::move(origin);
  } else if (arg.starts_with(kCadDigest)) {
    options.packs->cad_digest = std::string(arg.substr(kCadDigest.size()));
  } else {
    options.packs->step_digest = std::string(arg.substr(kStepDigest.size()));
  }
  return true;
}
// Opens links with a real opener program and records files, for --opener=<path>.
class UrlOpenerOverride final : public platform::Opener {
 public:
  UrlOpenerOverride(std::string program, std::shared_ptr<platform::headless::RecordingOpener> files)
      : urls_(std::move(program)), files_(std::move(files)) {}

  std::expected<void, std::string> open_url(std::string_view url) override {
    return urls_.open_url(url);
  }
  std::expected<void, std::string> open_path(std::string_view path) override {
    return files_->open_path(path);
  }
  std::expected<void, std::string> reveal_path(std::string_view path) override {
    return files_->reveal_path(path);
  }

 private:
  platform::XdgOpener urls_;
  std::shared_ptr<platform::headless::RecordingOpener> files_;
};

// Which web engine runs the windows.
struct Engine {
  bool chromium = false;
  bool headful = false;
  std::string executable = "/usr/bin/chromium";
};

// The options of the command line; exits with 2 on a bad one.
tessary::lib::AppRunOptions parse_options(int argc, char** argv, Engine& engine,
                                          std::optional<std::string>& url_opener) {
  constexpr std::string_view kOpener = "--opener=";
  constexpr std::string_view kCrashDsn = "--crash-dsn=";
  constexpr std::string_view kVaultSigners = "--vault-signers=";
  constexpr std::string_view kChromiumPath = "--chromium=";
  tessary::lib::AppRunOptions options;
  // The application's own arguments: the command line less the options.
  options.args.emplace_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      options.args.emplace_back(arg);
      continue;
    }
    if (arg.starts_with(kCrashDsn)) {
      options.crash_dsn = std::string(arg.substr(kCrashDsn.size()));
      continue;
    }
    if (pack_option(arg, options)) continue;
    if (arg == "--backend=chromium" || arg == "--backend=headless") {
      engine.chromium = arg == "--backend=chromium";
      continue;
    }
    if (arg == "--desktop-services") {
      options.desktop_services = true;
      continue;
    }
    if (arg == "--headful") {
      engine.headful = true;
      continue;
    }
    if (arg.starts_with(kChromiumPath)) {
      engine.executable = std::string(arg.substr(kChromiumPath.size()));
      continue;
    }
    if (arg.starts_with(kOpener)) {
      url_opener = std::string(arg.substr(kOpener.size()));
      continue;
    }
    if (!arg.starts_with(kVaultSigners)) {
      std::fprintf(stderr, "ipc-shell: unknown option %s\n", argv[i]);
      std::exit(2);
    }
    const std::string path(arg.substr(kVaultSigners.size()));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto tables = tessary::agent_vault::vault_signer_tables_from_text(text.str());
    if (!in || !tables) {
      std::fprintf(stderr, "ipc-shell: cannot read the vault signers of %s\n", path.c_str());
      std::exit(2);
    }
    options.vault_signers = std::move(*tables);
  }
  return options;
}

int main(int argc, char** argv) {
  // A set-up made through the driver names this program in its ProxyCommand, and
  // extract_document starts this executable (/proc/self/exe) with the extraction marker as its
  // child, as it starts the product's own.
  const std::span<const char* const> args(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
  switch (tessary::entry::choose_mode(args)) {
    case tessary::entry::Mode::kSshProxy:
      tessary::entry::exit_process(tessary::agent_ssh::ssh_proxy_main(args));
    case tessary::entry::Mode::kExtraction:
      tessary::entry::exit_process(tessary::pdf::extract_document_main());
    default:
      break;
  }
  Engine engine;
  std::optional<std::string> url_opener;
  auto options = parse_options(argc, argv, engine, url_opener);
  const tessary::log::SinkHandle log_lines = tessary::log::add_sink(std::make_shared<LogLines>());
  auto dialogs = std::make_shared<platform::QueuedDialogs>();
  dialogs->on_shown(print_shown_dialog);
  auto opener = std::make_shared<platform::headless::RecordingOpener>(
      [](const std::string& line) { g_out.line(line); });
  // With the desktop's services the dialogs, the opener, the notifications and the shortcuts are
  // the session's
  // (the driver's dialog and opener lines then reach stand-ins that nothing asks).
  if (!options.desktop_services) {
    options.dialogs = dialogs;
    if (url_opener) {
      options.opener = std::make_shared<UrlOpenerOverride>(std::move(*url_opener), opener);
    } else {
      options.opener = opener;
    }
    options.notifications = std::make_shared<platform::headless::RecordingNotifications>(
        [](const std::string& line) { g_out.line(line); });
    options.shortcuts = std::make_shared<platform::headless::RecordingShortcuts>(
        [](const std::string& line) { g_out.line(line); });
  }
  // A restart ends this driver: it says so in place of starting the program again.
  options.relaunch = [] { g_out.line("{\"restart\":true}"); };
  std::unique_ptr<ObservingBackend> observing;
  std::filesystem::path profile;
  if (engine.chromium) {
    // A profile of its own for each run, gone at the end.
    char pattern[] = "/tmp/ipc-shell-chromium-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::fprintf(stderr, "ipc-shell: no folder for the browser's profile\n");
      return 2;
    }
    profile = pattern;
    if (::access(engine.executable.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "ipc-shell: %s cannot be run (scripts/setup-deps installs chromium)\n",
                   engine.executable.c_str());
      std::filesystem::remove_all(profile);
      return 2;
    }
    observing =
        std::make_unique<ObservingBackend>(std::make_unique<shell::chromium::ChromiumBackend>(
            shell::chromium::ChromiumOptions{.executable = engine.executable,
                                             .user_data_dir = profile / "profile",
                                             .headless = !engine.headful}));
  } else {
    observing =
        std::make_unique<ObservingBackend>(std::make_unique<shell::headless::HeadlessBackend>());
  }
  ObservingBackend& backend = *observing;
  struct RemoveProfile {
    std::filesystem::path path;
    ~RemoveProfile() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  } remove_profile{profile};
  return tessary::lib::app_run_on(
      std::move(observing),
      [&backend, dialogs, opener](shell::App& app) {
        // The computer-use load announces its end with its first "computer-use:changed"; lines
        // wait for it, since the load clears the helper home that helper commands run in.
        auto loaded = std::make_shared<std::promise<void>>();
        auto loaded_once = std::make_shared<std::once_flag>();
        app.listen_all([loaded, loaded_once](const shell::Event& event) {
          if (event.name == "computer-use:changed") {
            std::call_once(*loaded_once, [&] { loaded->set_value(); });
          }
          std::string out = "{\"event\":";
          json::write_string(out, event.name);
          out += ",\"target\":";
          if (event.target) {
            json::write_string(out, *event.target);
          } else {
            out += "null";
          }
          out += ",\"payload\":" + event.payload + "}";
          g_out.line(out);
        });
        std::thread([&backend, dialogs, opener, app, done = loaded->get_future()] {
          app.main_loop().wait_idle_for(std::chrono::seconds(30));  // start-up done
          done.wait_for(std::chrono::seconds(30));
          Driver driver(backend, app, *dialogs, *opener);
          std::string line;
          while (read_input_line(line)) {
            if (!line.empty()) driver.handle(line);
          }
          driver.drain();
          // A held exit (unsaved work) is asked again until the quit guard lets it pass.
          while (!app.main_loop().is_finished()) {
            app.exit(0);
            std::this_thread::sleep_for(std::chrono::seconds(1));
          }
        }).detach();
      },
      std::move(options));
}
