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
//   {"id":9,"opener":"fail","message":"no handler"}   the next open or reveal fails with that text
//
//   {"id":1,"ok":...}  {"id":1,"ok_bytes_b64":"..."}  {"id":1,"err":...}
//   {"event":"name","target":"main"|null,"payload":...}
//   {"channel":7,"message":...}  {"channel":7,"bytes_b64":"..."}
//   {"dialog":"files","multiple":true}  {"dialog":"folder"}       a dialog opened
//   {"dialog":"save","suggestedName":"..."}
//   {"log":{"level":"INFO","target":"...","message":"..."}}       a log record
//   {"reload":"main"}                                   the program reloaded a web view
//   {"dialog":"message-1","kind":"error","title":...,"text":...}   a message box went up
//   {"opener":"open"|"reveal","path":"..."}   a file handed to the default application or shown
//                                              in the file manager ({"opener":"url",...} a link)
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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent_ssh/proxy/ssh_proxy.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text/base64.hpp"
#include "computer/computer_app.hpp"
#include "computer/cursor_label.hpp"
#include "computer/desktop_runner.hpp"
#include "computer/overlay_runner.hpp"
#include "entry/program_main.hpp"
#include "lib/app_run.hpp"
#include "pdf/extract_main.hpp"
#include "platform/headless/queued_dialogs.hpp"
#include "platform/headless/recording_opener.hpp"
#include "shell/headless/headless_backend.hpp"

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

std::string bytes_b64(const shell::Bytes& bytes) {
  return text::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Forwards everything to the headless backend and reports channel messages.
class ObservingBackend final : public Backend {
 public:
  explicit ObservingBackend(std::unique_ptr<shell::headless::HeadlessBackend> inner)
      : inner_(std::move(inner)) {}

  void attach(std::weak_ptr<shell::BackendHost> host) override { inner_->attach(std::move(host)); }
  std::vector<std::string> app_origins() const override { return inner_->app_origins(); }
  void set_init_scripts(std::vector<shell::InitScript> scripts) override {
    inner_->set_init_scripts(std::move(scripts));
  }
  void set_uri_schemes(std::vector<std::string> schemes) override {
    inner_->set_uri_schemes(std::move(schemes));
  }
  void start() override { inner_->start(); }
  void stop() override { inner_->stop(); }
  void create_window(const shell::WindowConfig& config, std::string url) override {
    inner_->create_window(config, std::move(url));
  }
  void destroy_window(std::string_view label) override { inner_->destroy_window(label); }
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

  shell::headless::HeadlessBackend& headless() { return *inner_; }

 private:
  std::unique_ptr<shell::headless::HeadlessBackend> inner_;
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
      g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
      return;
    }
    if (const auto command = request->find("agent_desktop"); command != request->end()) {
      return agent_desktop(*command, id_text, fail);
    }
    if (const auto dialog = request->find("dialog"); dialog != request->end()) {
      return queue_dialog(*request, *dialog, id_text, fail);
    }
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
      return fail("unknown driver line");
    }
    const auto window = request->find("window");
    if (window == request->end() || !window->is_string()) return fail("no window");
    const std::string label = window->get<std::string>();
    const auto event = request->find("event");
    if (event != request->end() && *event == "open") return open_window(label, id_text, fail);
    auto page = backend_.headless().page(label);
    if (!page) return fail("no open window " + label);

    if (event != request->end()) {
      const std::string name = event->is_string() ? event->get<std::string>() : "";
      if (name == "reload") {
        page->reload();
      } else if (name == "close") {
        page->request_close();
      } else if (name == "destroy") {
        page->destroy();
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
    std::lock_guard lock(mutex_);
    ++pending_;
    waiters_.emplace_back([this, id_text, future = std::move(future)]() mutable {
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
      std::lock_guard lock(mutex_);
      --pending_;
      answered_.notify_all();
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
    std::lock_guard lock(mutex_);
    ++pending_;
    waiters_.emplace_back([this, id_text, ended = std::move(ended)]() mutable {
      ended.wait();
      g_out.line("{\"id\":" + id_text + ",\"ok\":null}");
      std::lock_guard lock(mutex_);
      --pending_;
      answered_.notify_all();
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
    boost::asio::co_spawn(helpers_, std::move(run), boost::asio::detached);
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
    boost::asio::co_spawn(helpers_, std::move(show), boost::asio::detached);
  }

  // Until every call has been answered.
  void drain() {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [this] { return pending_ == 0; });
    for (auto& waiter : waiters_) waiter.join();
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
  std::vector<std::thread> waiters_;
  std::shared_ptr<computer::HelperDesktopRunner> runner_;
  std::shared_ptr<computer::SessionOverlayRunner> overlay_;
  boost::asio::thread_pool helpers_{2};
};

}  // namespace

// The options of the command line; exits with 2 on a bad one.
tessary::lib::AppRunOptions parse_options(int argc, char** argv) {
  constexpr std::string_view kCrashDsn = "--crash-dsn=";
  constexpr std::string_view kVaultSigners = "--vault-signers=";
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
  auto options = parse_options(argc, argv);
  const tessary::log::SinkHandle log_lines = tessary::log::add_sink(std::make_shared<LogLines>());
  auto dialogs = std::make_shared<platform::QueuedDialogs>();
  dialogs->on_shown(print_shown_dialog);
  options.dialogs = dialogs;
  auto opener = std::make_shared<platform::headless::RecordingOpener>(
      [](const std::string& line) { g_out.line(line); });
  options.opener = opener;
  // A restart ends this driver: it says so in place of starting the program again.
  options.relaunch = [] { g_out.line("{\"restart\":true}"); };
  auto observing =
      std::make_unique<ObservingBackend>(std::make_unique<shell::headless::HeadlessBackend>());
  ObservingBackend& backend = *observing;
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
          while (std::getline(std::cin, line)) {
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
