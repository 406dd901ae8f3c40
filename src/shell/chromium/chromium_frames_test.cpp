// Frames of every kind in a headless browser, on a small application of the test's own: its
// pages embed a view-scheme page that embeds frames of another process, of the application's
// host on another port, a srcdoc and an about:blank it makes itself. Run once as it is and once
// with --without-guard, where the frames keep their page side and the shell must refuse them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "artifact/ipc_guard_plugin.hpp"
#include "base/log.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/chromium/chromium_backend.hpp"
#include "support/fake_service/fake_service.hpp"

namespace tessary::shell::chromium {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kViewScheme[] = "tessary-artifact";
bool g_guarded = true;

// Polls `check` (a JS expression) until it is truthy, then gives `value`.
std::string when(std::string_view check, std::string_view value) {
  return fmt::format(
      "new Promise((resolve, reject) => {{ const end = Date.now() + 10000; const poll = () => {{ "
      "try {{ if ({}) return resolve({}); }} catch (e) {{}} if (Date.now() > end) "
      "return reject(new Error('timed out')); setTimeout(poll, 20); }}; poll(); }})",
      check, value);
}

// The first script of a foreign document: what of the page side it can see.
constexpr char kProbe[] =
    "window.probe = [typeof window.__TESSARY_SHELL__, typeof window.__TESSARY_SHELL_INTERNALS__, "
    "typeof window.__TESSARY_INVOKE_KEY__, typeof window.ipc, typeof window.chrome, "
    "typeof (window.chrome && window.chrome.webview)].join(' ');";
constexpr char kNotAllowed[] = "Command host_os not allowed by ACL";
constexpr char kNoOrigin[] = "The calling frame's origin is not its address's";
constexpr char kStripped[] = "undefined undefined undefined undefined object undefined";
constexpr char kKept[] = "object object string function object object";

// A JSON call and a raw one (a header makes it raw) of host_os, as what became of them.
constexpr char kJsonCall[] =
    "__TESSARY_SHELL__.invoke('host_os', {}).then(v => 'answered ' + v, e => 'refused: ' + e)";
constexpr char kRawCall[] =
    "__TESSARY_SHELL__.invoke('host_os', {}, {headers: {'x-probe': '1'}}).then(v => 'answered ' "
    "+ v, e => 'refused: ' + e)";

class Pages : public AssetProvider {
 public:
  std::optional<AssetResponse> serve(std::string_view path) const override {
    static const std::map<std::string, std::string, std::less<>> kPages = {
        {"/index.html",
         "<!doctype html><div id=app>app</div><iframe src=\"/sub.html\"></iframe>"
         "<iframe src=\"http://tessary-artifact.localhost/host.html\"></iframe>"},
        {"/sub.html", "<!doctype html><p>sub</p>"},
    };
    auto it = kPages.find(path);
    if (it == kPages.end()) return std::nullopt;
    return AssetResponse{.bytes = it->second,
                         .mime_type = "text/html",
                         .content_security_policy = page_policy(path)};
  }
  std::string page_policy(std::string_view) const override {
    return "default-src 'self'; connect-src 'self' http://ipc.localhost; frame-src 'self' "
           "http://tessary-artifact.localhost; frame-ancestors 'self'";
  }
};

const std::string_view kMainOnly[] = {"main", "loads", "trap"};
const Grant kMainGrant[] = {{ExecutionContext::kLocal, kMainOnly, {}}};
const AclEntry kAllow[] = {{"echo", kMainGrant}, {"host_os", kMainGrant}};

WindowConfig window(std::string label) {
  WindowConfig config;
  config.label = std::move(label);
  config.url = "index.html";
  config.title = config.label;
  return config;
}

class Browser : public testing::Environment {
 public:
  static Browser* instance;

  void SetUp() override {
    instance = this;
    if (::access(kChromium, X_OK) != 0) return;
    auto service = test::FakeService::start();
    if (!service) std::abort();
    service_ = std::move(*service);
    const std::string frame = fmt::format("<!doctype html><script>{}</script><p>frame</p>", kProbe);
    service_->add_route(
        test::RouteMatch::exact("GET", "/frame.html"),
        test::Reply{
            .status = 200, .headers = {{"Content-Type", "text/html"}}, .body = {{.data = frame}}});
    // Links that never commit a document: a download and an empty answer.
    service_->add_route(test::RouteMatch::exact("GET", "/attachment"),
                        test::Reply{.status = 200,
                                    .headers = {{"Content-Type", "application/octet-stream"},
                                                {"Content-Disposition", "attachment; filename=a"}},
                                    .body = {{.data = "bytes"}}});
    service_->add_route(test::RouteMatch::exact("GET", "/nothing"), test::Reply{.status = 204});
    // A foreign page that would record whatever the shell evaluates into it.
    service_->add_route(
        test::RouteMatch::exact("GET", "/trap.html"),
        test::Reply{.status = 200,
                    .headers = {{"Content-Type", "text/html"}},
                    .body = {{.data = "<!doctype html><script>window.got = []; "
                                      "window.__TESSARY_SHELL_INTERNALS__ = {event: function (n) "
                                      "{ got.push(n); }, channel: function () { "
                                      "got.push('channel'); }};</script><p>trap</p>"}}});
    service_->add_route(test::RouteMatch::exact("GET", "/remote.html"),
                        test::Reply{.status = 200,
                                    .headers = {{"Content-Type", "text/html"}},
                                    .body = {{.data = "<!doctype html><p>remote</p>"}}});
    // The view page: its own first-script probe, then frames of another process, of the app's
    // host on another port, a srcdoc and an about:blank made by it.
    view_page_ = fmt::format(
        "<!doctype html><script>{0}</script>"
        "<iframe src=\"{1}\"></iframe><iframe src=\"{2}\"></iframe><script>"
        "const doc = document.createElement('iframe'); doc.srcdoc = '<script>' + "
        "{3} + '<\\/script>'; document.body.appendChild(doc);"
        "const blank = document.createElement('iframe'); document.body.appendChild(blank);"
        "blank.contentWindow.eval({3});</script>",
        kProbe, service_->url("/frame.html"),
        service_->url_for_host("tessary.localhost", "/frame.html"), js_quote(kProbe));

    profile_ = fs::temp_directory_path() / fmt::format("tessary-chromium-frames-{}", ::getpid());
    fs::remove_all(profile_);
    auto backend = std::make_unique<ChromiumBackend>(
        ChromiumOptions{.executable = kChromium, .user_data_dir = profile_, .headless = true});
    backend_ = backend.get();
    Context context;
    context.config.identifier = "app.tessary.chromium-frames";
    context.config.windows = {window("main"), window("menubar")};
    context.config.windows.back().visible = false;
    context.assets = std::make_shared<Pages>();
    context.acl = {kAllow, {}, {}};
    Builder builder;
    builder.invoke_handler([this](Invoke& call) {
      ++calls_;
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(call.command);
      }
      if (call.command == "host_os") {
        call.reply.ok_json("\"windows\"");
      } else if (call.command == "echo") {
        echoed_ = call.payload.is_json() ? 0 : call.payload.data.size();
        call.reply.ok_bytes(call.payload.is_json() ? Bytes() : std::move(call.payload.data));
      } else {
        return false;
      }
      return true;
    });
    builder.register_uri_scheme_protocol(
        kViewScheme, [this](UriSchemeRequest request, UriSchemeResponder responder) {
          bool host = request.url.ends_with("/host.html");
          responder.respond({.status = host ? 200 : 404,
                             .headers = {{"Content-Type", "text/html"}},
                             .body = host ? Bytes(view_page_.begin(), view_page_.end()) : Bytes()});
        });
    if (g_guarded) builder.plugin(artifact::ipc_guard_plugin(backend->app_origins()));
    // The test's servers are on the loopback address, which pages the browser did not load
    // from the network may reach only with the person's consent.
    if (auto launched = backend->launch(); !launched) {
      std::fprintf(stderr, "the browser did not start: %s\n", launched.error().c_str());
      std::abort();
    }
    auto granted = backend->browser_call("Browser.grantPermissions",
                                         "{\"permissions\":[\"loopbackNetwork\"]}");
    if (auto answer = granted.get(); !answer) {
      std::fprintf(stderr, "granting loopback access failed: %s\n", answer.error().c_str());
      std::abort();
    }
    auto app = builder.build(std::move(context), std::move(backend));
    if (!app) {
      std::fprintf(stderr, "building the application failed: %s\n", app.error().c_str());
      std::abort();
    }
    app_.emplace(std::move(*app));
    loop_ = std::thread([app = *app_]() mutable { app.run(); });
  }

  void TearDown() override {
    if (!app_) return;
    app_->exit(0);
    loop_.join();
    app_.reset();
    // Here, not with the environment among the statics: OpenSSL's exit handler runs before
    // those, and the service's thread would then end with its OpenSSL state no longer freed.
    service_.reset();
    fs::remove_all(profile_);
  }

  static std::string js_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  static bool available() { return instance->app_.has_value(); }
  ChromiumBackend& backend() { return *backend_; }
  App& app() { return *app_; }
  test::FakeService& service() { return *service_; }
  int calls() const { return calls_; }
  // The commands the shell handed over, in order.
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::size_t echoed() const { return echoed_; }

 private:
  std::unique_ptr<test::FakeService> service_;
  std::string view_page_;
  fs::path profile_;
  ChromiumBackend* backend_ = nullptr;
  std::optional<App> app_;
  std::thread loop_;
  std::atomic<int> calls_ = 0;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::atomic<std::size_t> echoed_ = 0;
};

Browser* Browser::instance = nullptr;

class FramesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Browser::available()) GTEST_SKIP() << kChromium << " is missing: run scripts/setup-deps";
    browser_ = Browser::instance;
    ASSERT_EQ(eval("main", when(kAppLoaded, "true")), "true");
  }

  // The value as a JSON text, or "error: " and the exception.
  std::string eval(std::string label, std::string expression, std::string frame = {},
                   std::chrono::seconds wait = 20s) {
    auto result =
        browser_->backend().evaluate(std::move(label), std::move(expression), std::move(frame));
    if (result.wait_for(wait) != std::future_status::ready) return "no answer";
    auto value = result.get();
    return value ? *value : "error: " + value.error();
  }

  // Opens the window `label` on the application's page: its downloads refused, its page loads
  // counted. Destroyed with the test. (A label is not used again at once: the browser may
  // not have closed the window of that label yet.)
  struct Loads {
    std::mutex mutex;
    int started = 0;
    int finished = 0;
    std::vector<std::string> seen;
  };
  std::shared_ptr<Loads> open_hooked(std::string label) {
    auto loads = std::make_shared<Loads>();
    WindowHooks hooks{
        .on_navigation = {},
        .on_new_window = {},
        .on_download = [](std::string_view) { return false; },
        .on_page_load =
            [loads](Webview&, const PageLoadEvent& event) {
              std::lock_guard lock(loads->mutex);
              ++(event.kind == PageLoadEvent::Kind::kStarted ? loads->started : loads->finished);
              loads->seen.push_back(
                  (event.kind == PageLoadEvent::Kind::kStarted ? "started " : "finished ") +
                  event.url);
            }};
    EXPECT_TRUE(browser_->app().create_window(window(label), std::move(hooks)));
    EXPECT_EQ(eval(label, when(kAppLoaded, "true")), "true");
    // A navigation while a document still loads would end its loading unreported. (The
    // engine may load the first page twice: see the backend's page-side check.)
    for (int i = 0; i < 1000; ++i) {
      auto [started, finished] = counts(*loads);
      if (started >= 1 && started == finished) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(eval(label, when(kAppLoaded, "true")), "true");
    hooked_ = std::move(label);
    return loads;
  }
  static std::pair<int, int> counts(Loads& loads) {
    std::lock_guard lock(loads.mutex);
    return {loads.started, loads.finished};
  }
  // Until the service was asked for `target`, up to 10 s.
  bool asked_for(std::string_view target) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& request : browser_->service().requests()) {
        if (request.target == target) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void TearDown() override {
    if (browser_ == nullptr || hooked_.empty()) return;
    if (auto hooked = browser_->app().get_window(hooked_)) hooked->destroy();
  }

  static constexpr char kAppLoaded[] =
      "window.isTessaryShell === true && document.getElementById('app')";
  Browser* browser_ = nullptr;
  std::string hooked_;
};

// The foreign frames, by the start of their address, and how the shell refuses their JSON
// calls: by the access table, or before it for a frame whose address gives no origin.
struct ForeignFrame {
  const char* name;
  std::string prefix;
  const char* refusal = kNotAllowed;
};

std::vector<ForeignFrame> foreign_frames() {
  test::FakeService& service = Browser::instance->service();
  return {{"view scheme", "http://tessary-artifact.localhost/"},
          {"another process", service.url("/frame.html")},
          {"app host on another port", service.url_for_host("tessary.localhost", "/frame.html")},
          {"srcdoc", "about:srcdoc", kNoOrigin},
          {"about:blank of a foreign frame", "about:blank", kNoOrigin}};
}

class GuardedFrames : public FramesTest {
 protected:
  void SetUp() override {
    if (!g_guarded) GTEST_SKIP() << "runs with the guard";
    FramesTest::SetUp();
  }
};

class UnguardedFrames : public FramesTest {
 protected:
  void SetUp() override {
    if (g_guarded) GTEST_SKIP() << "runs without the guard";
    FramesTest::SetUp();
  }
};

TEST_F(GuardedFrames, ForeignFramesFindThePageSideGoneAtTheirFirstScript) {
  for (const ForeignFrame& frame : foreign_frames()) {
    SCOPED_TRACE(frame.name);
    EXPECT_EQ(eval("main", when("window.probe", "window.probe"), frame.prefix),
              fmt::format("\"{}\"", kStripped));
  }
}

TEST_F(GuardedFrames, TheAppFrameAndItsAppSubframeCall) {
  EXPECT_EQ(eval("main", kJsonCall), "\"answered windows\"");
  EXPECT_EQ(eval("main", kRawCall), "\"answered windows\"");
  EXPECT_EQ(eval("main", kJsonCall, "http://tessary.localhost/sub.html"), "\"answered windows\"");
  EXPECT_EQ(eval("main", kRawCall, "http://tessary.localhost/sub.html"), "\"answered windows\"");
}

TEST_F(GuardedFrames, RawBodiesOf64MiBAndOneByteArriveWholeBothWays) {
  constexpr std::size_t kSize = (64u << 20) + 1;
  EXPECT_EQ(eval("main", R"((async () => {
    const n = 64 * 1024 * 1024 + 1;
    const sent = new Uint8Array(n);
    for (let i = 0; i < n; i += 997) sent[i] = i % 251;
    sent[n - 1] = 7;
    const got = new Uint8Array(await __TESSARY_SHELL__.invoke('echo', sent));
    if (got.length !== n) return 'length ' + got.length;
    for (let i = 0; i < n; i += 997) if (got[i] !== sent[i]) return 'differs at ' + i;
    return got[n - 1] === 7 ? 'whole' : 'the last byte differs';
  })())",
                 {}, 600s),
            "\"whole\"");
  EXPECT_EQ(browser_->echoed(), kSize);
}

TEST_F(GuardedFrames, BodyPartsOutOfOrderOrWithoutTheKeyAreRefused) {
  struct Case {
    const char* name;
    const char* key;   // JS expression
    const char* part;  // the part header
    const char* answer;
  };
  const Case cases[] = {
      {"a later part first", "__TESSARY_INVOKE_KEY__", "7/1/2",
       "400 error \"The call's body parts are out of order\""},
      {"a count that changes", "__TESSARY_INVOKE_KEY__", "8/0/3",
       "400 error \"The call's body parts are out of order\""},
      {"a malformed part", "__TESSARY_INVOKE_KEY__", "9/2",
       "400 error \"The call's body part is malformed\""},
      {"another key", "'0'.repeat(32)", "10/1/2",
       "400 error \"The call does not carry the invoke key of its page\""},
  };
  const int before = browser_->calls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string send = fmt::format(
        "(part) => fetch('http://ipc.localhost/echo', {{method: 'POST', body: 'AAAA', "
        "headers: {{'Content-Type': 'application/octet-stream', 'Tessary-Invoke-Key': {}, "
        "'Tessary-Body-Part': part}}}}).then(async r => r.status + ' ' + "
        "r.headers.get('Tessary-Response') + ' ' + await r.text())",
        c.key);
    std::string part = c.part;
    // A count that changes: the first part says 2, the next 3.
    if (part == "8/0/3") {
      ASSERT_EQ(eval("main", "(" + send + ")('8/0/2').then(t => t.split(' ')[0])"), "\"204\"");
      part = "8/1/3";
    }
    EXPECT_EQ(eval("main", fmt::format("({})('{}')", send, part)), Browser::js_quote(c.answer));
  }
  EXPECT_EQ(browser_->calls(), before);
}

// Headless, a window that starts hidden is a page in a window of its own in the background,
// which the engine can print.
TEST_F(GuardedFrames, AWindowThatStartsHiddenIsAPageInTheBackground) {
  auto call = [&](std::string method, std::string params) {
    auto answer = browser_->backend().browser_call(std::move(method), std::move(params));
    if (answer.wait_for(20s) != std::future_status::ready) return nlohmann::json();
    auto result = answer.get();
    return result ? nlohmann::json::parse(*result) : nlohmann::json(result.error());
  };
  // The hidden window's page runs (once loaded).
  EXPECT_EQ(eval("menubar", when("window.isTessaryShell === true", kJsonCall)),
            "\"refused: Command host_os not allowed by ACL\"");
  // Both windows show the app page, each a page in a browser window.
  std::vector<std::string> kinds;
  const nlohmann::json targets = call("Target.getTargets", "{}");
  for (const auto& info : targets.value("targetInfos", nlohmann::json::array())) {
    if (info.value("url", "") != "http://tessary.localhost/index.html") continue;
    nlohmann::json window = call("Browser.getWindowForTarget",
                                 nlohmann::json{{"targetId", info.value("targetId", "")}}.dump());
    kinds.push_back(info.value("type", "") + (window.contains("windowId") ? " in a window" : ""));
  }
  std::ranges::sort(kinds);
  EXPECT_EQ(kinds, (std::vector<std::string>{"page in a window", "page in a window"}));
}

TEST_F(GuardedFrames, OnlyADocumentThatCommitsBeginsAPage) {
  auto loads = open_hooked("loads");
  Webview loads_view = *browser_->app().get_webview("loads");
  const std::uint64_t page = loads_view.page_id();
  const auto [started, finished] = counts(*loads);
  ASSERT_EQ(started, finished);
  // A download and an empty answer leave the document, its page and its key as they were.
  for (const char* target : {"/attachment", "/nothing"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(
        eval("loads", fmt::format("location.href = '{}', true", browser_->service().url(target))),
        "true");
    ASSERT_TRUE(asked_for(target));
    EXPECT_EQ(eval("loads", kJsonCall), "\"answered windows\"");
    EXPECT_EQ(eval("loads", kRawCall), "\"answered windows\"");
    EXPECT_EQ(loads_view.page_id(), page);
    EXPECT_EQ(counts(*loads).first, started);
  }
  // A reload commits a new document: a new page whose calls carry its own key.
  const std::string old_key = eval("loads", "__TESSARY_INVOKE_KEY__");
  ASSERT_TRUE(loads_view.reload());
  EXPECT_EQ(
      eval("loads",
           when(std::string(kAppLoaded) + " && __TESSARY_INVOKE_KEY__ !== " + old_key, kJsonCall)),
      "\"answered windows\"");
  // (Once more if the engine lost the page side on the way: see the backend's page-side check.)
  EXPECT_GT(loads_view.page_id(), page);
  EXPECT_EQ(eval("loads", fmt::format("fetch('http://ipc.localhost/host_os', {{method: 'POST', "
                                      "body: '{{}}', headers: {{'Content-Type': "
                                      "'application/json', 'Tessary-Invoke-Key': {}}}}})"
                                      ".then(async r => await r.text())",
                                      old_key)),
            "\"\\\"The call does not carry the invoke key of its page\\\"\"");
  for (int i = 0; i < 250; ++i) {
    auto [now_started, now_finished] = counts(*loads);
    if (now_started > started && now_started == now_finished) break;
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(loads->mutex);
  EXPECT_GT(loads->started, started) << testing::PrintToString(loads->seen);
  EXPECT_EQ(loads->started - started, static_cast<int>(loads_view.page_id() - page));
  EXPECT_EQ(loads->finished, loads->started) << testing::PrintToString(loads->seen);
}

TEST_F(GuardedFrames, AForeignDocumentInAWindowGetsNoEventsNorChannelMessages) {
  open_hooked("trap");
  Webview trap = *browser_->app().get_webview("trap");
  trap.navigate(browser_->service().url("/trap.html"));
  ASSERT_EQ(eval("trap", when("location.pathname === '/trap.html' && window.got", "true")), "true");
  ASSERT_EQ(eval("main",
                 "window.heard = [], __TESSARY_SHELL__.event.listen('probe', e => "
                 "window.heard.push(e.payload)), true"),
            "true");
  browser_->app().emit_to("trap", "probe", "1");
  // A channel made for whatever page the window shows now finds no page of the application.
  (void)Channel(trap, 7).send_json("1");
  browser_->app().emit_to("main", "probe", "2");
  // Delivered in order: once the application's page has its event, the trap would have had
  // its own.
  EXPECT_EQ(eval("main", when("window.heard.length > 0", "window.heard")), "[2]");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(eval("trap", "window.got"), "[]");
}

TEST_F(GuardedFrames, APopupIsServedByTheShellAndGetsNoPageSide) {
  const int before = browser_->calls();
  // The network has nothing at the application's host: only the shell answers it.
  EXPECT_EQ(eval("main", "window.popup = window.open('/sub.html'), true"), "true");
  EXPECT_EQ(eval("main", when("popup.document.body && popup.document.body.textContent === 'sub'",
                              "[popup.location.href, typeof popup.__TESSARY_SHELL__, typeof "
                              "popup.ipc, typeof (popup.chrome && popup.chrome.webview)]")),
            "[\"http://tessary.localhost/sub.html\",\"undefined\",\"undefined\",\"undefined\"]");
  EXPECT_EQ(eval("main", "popup.close(), true"), "true");
  EXPECT_EQ(browser_->calls(), before);
}

TEST_F(GuardedFrames, WebMessagesReachTheListenersWithTheDroppedFilesPaths) {
  struct Heard {
    std::mutex mutex;
    std::vector<WebMessage> messages;
  };
  auto heard = std::make_shared<Heard>();
  ASSERT_TRUE(browser_->app().get_webview("main")->add_web_message_listener(
      [heard](Webview&, const WebMessage& message) {
        std::lock_guard lock(heard->mutex);
        heard->messages.push_back(message);
      }));
  const fs::path dropped = fs::temp_directory_path() / fmt::format("tessary-drop-{}", ::getpid());
  std::ofstream(dropped) << "dropped";
  // A drop on the page posts its files along with a file the page made and an object.
  ASSERT_EQ(eval("main", R"((() => {
    document.addEventListener('dragover', e => e.preventDefault());
    document.addEventListener('drop', e => {
      e.preventDefault();
      chrome.webview.postMessageWithAdditionalObjects({dropped: e.dataTransfer.files.length},
          [...e.dataTransfer.files, new File(['x'], 'made.txt'), {}]);
    });
    chrome.webview.postMessage('plain');
    return true;
  })())"),
            "true");
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    nlohmann::json drag = {{"type", type},
                           {"x", 20},
                           {"y", 20},
                           {"data",
                            {{"items", nlohmann::json::array()},
                             {"files", {dropped.string()}},
                             {"dragOperationsMask", 1}}}};
    auto sent = browser_->backend().page_call("main", "Input.dispatchDragEvent", drag.dump());
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(sent.get());
  }
  std::vector<WebMessage> messages;
  for (int i = 0; i < 500 && messages.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(heard->mutex);
    messages = heard->messages;
  }
  fs::remove(dropped);
  const std::string source = "http://tessary.localhost/index.html";
  using Files = std::vector<std::optional<std::string>>;
  EXPECT_EQ(messages, (std::vector<WebMessage>{
                          {.source = source, .json = "\"plain\"", .files = Files{}},
                          {.source = source,
                           .json = "{\"dropped\":1}",
                           .files = Files{dropped.string(), std::nullopt, std::nullopt}}}));
}

TEST_F(GuardedFrames, APagesCallsReachTheShellInTheOrderItMadeThem) {
  // The first call's message is large enough to be read off the pipe's thread.
  EXPECT_EQ(eval("main",
                 "Promise.all([__TESSARY_SHELL__.invoke('echo', {pad: 'x'.repeat(16 << "
                 "20)}), __TESSARY_SHELL__.invoke('host_os', {})]).then(() => true)"),
            "true");
  std::vector<std::string> commands = browser_->commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(std::vector(commands.end() - 2, commands.end()),
            (std::vector<std::string>{"echo", "host_os"}));
}

TEST_F(UnguardedFrames, ForeignFramesKeepThePageSideButTheShellRefusesThem) {
  const int before = browser_->calls();
  for (const ForeignFrame& frame : foreign_frames()) {
    SCOPED_TRACE(frame.name);
    EXPECT_EQ(eval("main", when("window.probe", "window.probe"), frame.prefix),
              fmt::format("\"{}\"", kKept));
    EXPECT_EQ(eval("main", kJsonCall, frame.prefix), fmt::format("\"refused: {}\"", frame.refusal));
    // The raw carriage ends at the preflight: the answer has no CORS for a foreign origin.
    EXPECT_EQ(eval("main", kRawCall, frame.prefix), "\"refused: TypeError: Failed to fetch\"");
  }
  EXPECT_EQ(browser_->calls(), before);
}

TEST_F(UnguardedFrames, AWindowOutsideTheGrantsAndARemoteMainDocumentAreRefused) {
  EXPECT_EQ(eval("menubar", when("window.isTessaryShell === true", kJsonCall)),
            "\"refused: Command host_os not allowed by ACL\"");
  const int before = browser_->calls();
  Webview main = *browser_->app().get_webview("main");
  main.navigate(browser_->service().url("/remote.html"));
  EXPECT_EQ(eval("main",
                 when("location.pathname === '/remote.html' && window.isTessaryShell", kJsonCall)),
            "\"refused: Command host_os not allowed by ACL\"");
  EXPECT_EQ(browser_->calls(), before);
  main.navigate("index.html");
}

}  // namespace
}  // namespace tessary::shell::chromium

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--without-guard") == 0) tessary::shell::chromium::g_guarded = false;
  }
  struct Stderr : tessary::log::Sink {
    void write(const tessary::log::Record& record) override {
      fmt::print(stderr, "{} {}: {}\n", tessary::log::level_name(record.level), record.target,
                 record.message);
    }
  };
  static auto sink = tessary::log::add_sink(std::make_shared<Stderr>());
  testing::AddGlobalTestEnvironment(new tessary::shell::chromium::Browser);
  return RUN_ALL_TESTS();
}
