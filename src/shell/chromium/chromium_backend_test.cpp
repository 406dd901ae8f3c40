/*
 * Runs the Chromium backend against a real headless browser and checks what pages, windows and
 * other processes see of it. One Browser environment starts the application on a thread of its own
 * before the first test and kills the browser after the last. The ChromiumTest cases share its
 * main page: they send JavaScript through evaluate() and compare the JSON text that comes back.
 * Page changes, events and failures arrive at their own time, so the tests poll for them with a
 * deadline. The helpers on top read /proc to find the browser's processes and sockets. The tests
 * of frames, environment, arguments and profile folders need no running Chromium.
 */
#include "shell/chromium/chromium_backend.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/ui_last_seen.hpp"
#include "lib/app_run.hpp"
#include "shell/app.hpp"
#include "shell/chromium/browser_process.hpp"
#include "shell/chromium/cdp_frame.hpp"
#include "support/fake_service/fake_service.hpp"
#include "webview_health/webview_health.hpp"

namespace tessary::shell::chromium {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChromium[] = "/usr/bin/chromium";

// The fixture page has loaded with its page side.
constexpr char kLoaded[] =
    "window.isTessaryShell === true && document.getElementById('app').dataset.ready === 'done'";

// Polls `check` (a JS expression) in the page until it is truthy, then gives `value`.
std::string when(std::string_view check, std::string_view value) {
  // The doubled braces are fmt's escape for single ones. An exception in `check` or `value` counts
  // as "not yet", so a check may read an element that does not exist so far. The page gives up
  // after 10 s, before the 20 s the C++ side waits, so a timeout comes back as an error with its
  // text and not as "no answer".
  return fmt::format(
      "new Promise((resolve, reject) => {{ const end = Date.now() + 10000; const poll = () => {{ "
      "try {{ if ({}) return resolve({}); }} catch (e) {{}} if (Date.now() > end) "
      "return reject(new Error('timed out')); setTimeout(poll, 20); }}; poll(); }})",
      check, value);
}

// The processes of process group `group` that still run (not zombies), as "pid state".
std::vector<std::string> live_members(pid_t group) {
  std::vector<std::string> live;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are no process have no readable stat line and drop out here, as does a
    // process that ended since the listing.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...
    std::size_t close = line.rfind(')');
    // The name may itself hold spaces and parentheses, so the fields are counted from the last
    // ')'. In "12 (a) b) S 1 12" the rest starts two characters on, at "S 1 12": state S, parent
    // 1, group 12.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    rest >> state >> parent >> pgrp;
    // A dead process keeps its /proc entry until its parent reaps it; counting it would make a
    // finished group look alive.
    if (pgrp == group && state != 'Z' && state != 'X') {
      live.push_back(entry.path().filename().string() + " " + state);
    }
  }
  return live;
}

// The inodes of the sockets the processes of `group` hold.
std::set<std::string> socket_inodes(pid_t group) {
  std::set<std::string> inodes;
  for (const std::string& member : live_members(group)) {
    // A member reads "pid state", so the text before the space is the pid.
    fs::path fds = fs::path("/proc") / member.substr(0, member.find(' ')) / "fd";
    std::error_code error;
    // With `error` given, a process that is gone or may not be looked into yields an empty listing
    // here instead of an exception.
    for (const auto& fd : fs::directory_iterator(fds, error)) {
      std::string target = fs::read_symlink(fd.path(), error).string();
      // A link reads like "socket:[12345]", 14 characters: 8 go before the number and 1 after it,
      // so 14 - 9 = 5 are kept, "12345".
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// Sockets others could reach: TCP listeners, unconnected UDP sockets, abstract Unix listeners
// and Unix listeners whose file anyone may open.
std::vector<std::string> reachable_sockets(pid_t group) {
  // The tables under /proc/net list the sockets of other processes too, so the group's own inodes
  // are collected first and each row is matched against them.
  std::set<std::string> ours = socket_inodes(group);
  std::vector<std::string> found;
  // `reachable` gets the split fields of one row and gives the socket's inode if others could
  // reach it, else nothing. It decides by the row alone; whether the socket belongs to the group
  // is asked afterwards.
  auto scan = [&](const char* table, auto reachable) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      if (auto inode = reachable(f); inode && ours.contains(*inode)) {
        found.push_back(std::string(table) + ": " + line);
      }
    }
  };
  // TCP and UDP rows have the same columns: 2 is the remote address, 3 the state, 9 the inode.
  // State 0A is a listening TCP socket. UDP has no listening state, so a remote port of 0000,
  // meaning no fixed peer, stands for it.
  auto inet = [](bool udp) {
    return [udp](const std::vector<std::string>& f) -> std::optional<std::string> {
      if (f.size() < 10) return std::nullopt;
      bool open = udp ? f[2].ends_with(":0000") : f[3] == "0A";
      return open ? std::optional(f[9]) : std::nullopt;
    };
  };
  scan("/proc/net/tcp", inet(false));
  scan("/proc/net/tcp6", inet(false));
  scan("/proc/net/udp", inet(true));
  scan("/proc/net/udp6", inet(true));
  scan("/proc/net/unix", [](const std::vector<std::string>& f) -> std::optional<std::string> {
    // Num RefCount Protocol Flags Type St Inode [Path]; flag 0x10000 marks a listener.
    if (f.size() < 7 || (std::stoul(f[3], nullptr, 16) & 0x10000) == 0) return std::nullopt;
    // A listener without a path has no name to connect to.
    if (f.size() < 8) return std::nullopt;
    // Abstract names have no file and so no permissions that could keep others out.
    if (f[7].starts_with('@')) return f[6];
    std::error_code error;
    fs::path path = f[7];
    auto perms = fs::status(path, error).permissions();
    // Connecting to a Unix socket takes write permission on its file.
    bool open = !error && (perms & fs::perms::others_write) != fs::perms::none;
    // Others must also be able to pass through each folder above the file. For /tmp/a/s the loop
    // asks /tmp/a, then /tmp, and ends at the root, which is its own parent. One closed folder is
    // enough to make the socket unreachable.
    for (fs::path dir = path.parent_path(); open && dir != dir.parent_path();
         dir = dir.parent_path()) {
      open = (fs::status(dir, error).permissions() & fs::perms::others_exec) != fs::perms::none;
    }
    return open ? std::optional(f[6]) : std::nullopt;
  });
  return found;
}

// One browser for the whole test program, running the real application on it.
class Browser : public testing::Environment {
 public:
  // Set by SetUp before the first test runs, so the fixture can find the environment that
  // GoogleTest owns.
  static Browser* instance;

  // Builds the application on a second thread and returns once its main page is up. Without the
  // browser it leaves app_ empty, which makes the ChromiumTest cases skip and TearDown do nothing.
  void SetUp() override {
    instance = this;
    if (::access(kChromium, X_OK) != 0) return;
    // The pid keeps test programs running side by side out of each other's profile; a folder left
    // under the same pid is cleared first.
    profile_ = fs::temp_directory_path() / fmt::format("tessary-chromium-test-{}", ::getpid());
    fs::remove_all(profile_);
    auto backend = std::make_unique<ChromiumBackend>(
        ChromiumOptions{.executable = kChromium, .user_data_dir = profile_, .headless = true});
    // The tests need the backend after its ownership has moved to the loop thread, so the plain
    // pointer is taken before the move.
    backend_ = backend.get();
    std::promise<App> built;
    auto app = built.get_future();
    // `built` is a local of SetUp taken by reference. That holds because SetUp waits for its value
    // below before it goes on.
    loop_ = std::thread([backend = std::move(backend), &built]() mutable {
      lib::app_run_on(std::move(backend), [&built](App& app) { built.set_value(app); });
    });
    app_ = app.get();
    // The configured windows are created once the loop runs.
    std::optional<Webview> main;
    // 500 rounds of 20 ms give the window about 10 s to appear.
    for (int i = 0; i < 500 && !main; ++i) {
      main = app_->get_webview("main");
      if (!main) std::this_thread::sleep_for(20ms);
    }
    if (!main) std::abort();
    // Only the main web view is watched, so the list holds no failures of windows that tests open.
    // The callback may run while a test reads the list, hence the lock.
    main->watch_process_failures([this](Webview& webview, const ProcessFailure& failure) {
      std::lock_guard lock(mutex_);
      failures_.emplace_back(webview.label(), failure.kind);
    });
    // A page that never reported itself mounted would be reloaded by the boot watchdog in the
    // middle of a test.
    if (!wait_mounted()) std::abort();
  }

  // Until the main page has reported itself mounted, up to 20 s.
  bool wait_mounted() {
    // Without the health state there is nothing to wait for, and the answer is false at once.
    auto health = app_->state<webview_health::WebviewHealth>();
    auto end = std::chrono::steady_clock::now() + 20s;
    while (health && !health->is_mounted() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    return health && health->is_mounted();
  }

  // The failures the web views' watchers heard of, as (label, kind).
  std::vector<std::pair<std::string, ProcessFailure::Kind>> failures() {
    // The copy lets callers look through the list without holding the lock while the watcher adds
    // to it.
    std::lock_guard lock(mutex_);
    return failures_;
  }

  // Until `count` failures were heard of, up to 10 s.
  std::vector<std::pair<std::string, ProcessFailure::Kind>> wait_failures(std::size_t count) {
    // On a timeout this gives what there is, so callers must check the size. The list grows over
    // the whole run: callers read the size before they cause a failure and wait for that number
    // plus one.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (failures().size() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    return failures();
  }

  // The order matters: the browser is killed while the application still runs, so the watcher can
  // hear of it; then the loop is stopped and joined. The checks come after the join because
  // ASSERT_EQ leaves the function at once, and a std::thread destroyed while joinable ends the
  // program.
  void TearDown() override {
    if (!app_) return;
    pid_t browser = backend_->browser_pid();
    // A browser that dies takes every web view with it.
    std::size_t before = failures().size();
    const bool killed = ::kill(browser, SIGKILL) == 0;
    // If the kill failed there is no new failure to wait 10 s for.
    auto heard = killed ? wait_failures(before + 1) : failures();
    app_->exit(0);
    loop_.join();
    // The application's states hold clients of the process-wide runtime: they must go while it
    // still runs, not when the test program's statics are destroyed after it.
    app_.reset();
    EXPECT_TRUE(killed);
    ASSERT_EQ(heard.size(), before + 1);
    EXPECT_EQ(heard.back(), (std::pair<std::string, ProcessFailure::Kind>{
                                "main", ProcessFailure::Kind::kBrowserExited}));
    // The browser's process group is gone once the application has stopped.
    auto end = std::chrono::steady_clock::now() + 5s;
    // The browser's pid serves as the id of its process group here, so its child processes are
    // counted too.
    while (!live_members(browser).empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    // Compared with an empty list, not asked for emptiness, so a failure prints the pid and state
    // of what is left.
    EXPECT_EQ(live_members(browser), std::vector<std::string>{});
    fs::remove_all(profile_);
  }

  static bool available() { return instance->app_.has_value(); }
  ChromiumBackend& backend() { return *backend_; }
  App& app() { return *app_; }

  // Evaluates in the main web view and gives the value as JSON text. A missing answer becomes an
  // error after 20 s, so one stuck page cannot block the whole run.
  std::expected<std::string, std::string> eval(std::string expression, std::string frame = {}) {
    auto result = backend_->evaluate("main", std::move(expression), std::move(frame));
    if (result.wait_for(20s) != std::future_status::ready) return std::unexpected("no answer");
    return result.get();
  }

 private:
  fs::path profile_;
  // Not owned: the object went to the loop thread in SetUp.
  ChromiumBackend* backend_ = nullptr;
  // Empty until the application is built and again after TearDown; available() reads it as "there
  // is a browser to test on".
  std::optional<App> app_;
  std::thread loop_;
  // Guards failures_, which the watcher fills and the tests read.
  std::mutex mutex_;
  std::vector<std::pair<std::string, ProcessFailure::Kind>> failures_;
};

Browser* Browser::instance = nullptr;

// Fixture of the tests that need the real browser. They share one main page, so elements, globals
// and listeners a test adds stay there for the next one until the page is reloaded.
class ChromiumTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Browser::available()) {
      GTEST_SKIP() << kChromium << " is missing: run scripts/setup-deps";
    }
    browser_ = Browser::instance;
    // Every test starts on a loaded fixture page.
    ASSERT_EQ(eval(when(kLoaded, "true")), "true");
  }

  // The value as a JSON text, or "error: " and the exception.
  std::string eval(std::string expression, std::string frame = {}) {
    // Errors and values are folded into one text so that a single comparison covers both. Values
    // stay JSON: a string keeps its quotes, so the page's "abc" is compared with "\"abc\"".
    auto result = browser_->eval(std::move(expression), std::move(frame));
    return result ? *result : "error: " + result.error();
  }
  std::string eval_in(std::string label, std::string expression, std::string frame = {}) {
    // The same for a window other than the main one, named by its label.
    auto result =
        browser_->backend().evaluate(std::move(label), std::move(expression), std::move(frame));
    if (result.wait_for(20s) != std::future_status::ready) return "no answer";
    auto value = result.get();
    return value ? *value : "error: " + value.error();
  }

  Browser* browser_ = nullptr;
};

TEST_F(ChromiumTest, ServesTheFixtureUnderItsPolicy) {
  EXPECT_EQ(eval("document.getElementById('app').textContent"), "\"Hello from Tessary (3 items)\"");
  EXPECT_EQ(eval("location.origin"), "\"http://tessary.localhost\"");
  // The page policy comes with the page: an inline script added to the DOM never runs.
  EXPECT_EQ(eval("(() => { const s = document.createElement('script'); "
                 "s.textContent = 'window.injected = 1'; document.body.appendChild(s); "
                 "return new Promise(r => setTimeout(() => r(window.injected === undefined), "
                 "50)); })()"),
            "true");
  auto shot = browser_->backend().screenshot("main");
  ASSERT_EQ(shot.wait_for(20s), std::future_status::ready);
  auto png = shot.get();
  ASSERT_TRUE(png) << png.error();
  // The picture must have the exact pixel size of the page's view, so a window of another size or
  // scale fails here.
  EXPECT_EQ(png_size(*png), (std::pair<std::uint32_t, std::uint32_t>{1280, 832}));
  // A blank page compresses to a few hundred bytes; text and styling take more.
  EXPECT_GT(png->size(), 2000u);
}

// The same command is called with and without extra headers, and the answers must agree. The probe
// tells a raw body from a JSON one: true for the byte array, false for an object, again with and
// without headers.
TEST_F(ChromiumTest, BothCarriagesReachTheCommands) {
  EXPECT_EQ(eval("__TESSARY_SHELL__.invoke('host_os', {})"), "\"windows\"");
  EXPECT_EQ(eval("__TESSARY_SHELL__.invoke('host_os', {}, {headers: {'x-probe': '1'}})"),
            "\"windows\"");
  EXPECT_EQ(eval("__TESSARY_SHELL__.invoke('ipc_raw_body_probe', new Uint8Array([0, 1]))"), "true");
  EXPECT_EQ(eval("__TESSARY_SHELL__.invoke('ipc_raw_body_probe', {})"), "false");
  EXPECT_EQ(eval("__TESSARY_SHELL__.invoke('ipc_raw_body_probe', {}, {headers: {'x-a': 'b'}})"),
            "false");
  // The catch turns the rejection into an ordinary value, so the refusal's text can be compared.
  EXPECT_EQ(eval("__TESSARY_SHELL__.invoke('no_such_command', {}).catch(e => 'refused: ' + e)"),
            "\"refused: Command no_such_command not allowed by ACL\"");
}

// Calls the command address with fetch directly, since invoke() would supply the right key by
// itself. First a made-up key is refused, then, after a reload, the key that was valid for the
// page before.
TEST_F(ChromiumTest, RefusesAWrongKeyAndTheOldPagesKey) {
  std::string raw_with_key =
      "(key) => fetch('http://ipc.localhost/host_os', {method: 'POST', body: '{}', headers: "
      "{'Content-Type': 'application/json', 'Tessary-Invoke-Key': key}}).then(async r => "
      "r.status + ' ' + r.headers.get('Tessary-Response') + ' ' + await r.text())";
  EXPECT_EQ(eval("(" + raw_with_key + ")('0'.repeat(32))"),
            "\"400 error \\\"The call does not carry the invoke key of its page\\\"\"");
  // Kept as JSON text with its quotes, so it can be pasted into later scripts as a string literal.
  std::string old_key = eval("__TESSARY_INVOKE_KEY__");
  // 32 characters of key and the two quotes around them.
  ASSERT_EQ(old_key.size(), 34u) << old_key;
  // The comma expression gives the evaluation a plain value to return.
  ASSERT_EQ(eval("location.reload(), true"), "true");
  // The old document's context may answer once more before it goes.
  std::string reloaded;
  for (int i = 0; i < 100 && reloaded != "true"; ++i) {
    // Each round is an evaluation of its own: one that fails while the documents change gives an
    // "error: " text and counts as "not yet". The key must differ as well, because the old
    // document satisfies kLoaded too.
    reloaded = eval(std::string(kLoaded) + " && __TESSARY_INVOKE_KEY__ !== " + old_key);
    if (reloaded != "true") std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(reloaded, "true");
  EXPECT_EQ(eval("(" + raw_with_key + ")(" + old_key + ")"),
            "\"400 error \\\"The call does not carry the invoke key of its page\\\"\"");
  // Refusing the old key must not keep the new page from making calls.
  EXPECT_EQ(eval("__TESSARY_SHELL__.invoke('host_os', {})"), "\"windows\"");
}

TEST_F(ChromiumTest, ForeignFramesLoseTheTransport) {
  // A frame of another origin gets the guard after the page side: the globals and transports
  // are gone, window.chrome stays.
  std::string probe =
      "new Promise(resolve => { const f = document.createElement('iframe'); f.srcdoc = "
      "'<p>x</p>'; f.onload = () => { const w = f.contentWindow; resolve([typeof "
      "w.__TESSARY_SHELL__, typeof w.__TESSARY_INVOKE_KEY__, typeof w.ipc, typeof "
      "w.chrome, typeof w.chrome.webview]); }; document.body.appendChild(f); })";
  // typeof gives strings, which survive the trip through JSON where undefined and functions would
  // not. The last entry reads through w.chrome, so the probe can answer only if that object is
  // still there.
  EXPECT_EQ(eval(probe), "[\"undefined\",\"undefined\",\"undefined\",\"object\",\"undefined\"]");
  // The application's own page keeps them.
  EXPECT_EQ(eval("[typeof __TESSARY_SHELL__, typeof ipc, typeof chrome.webview]"),
            "[\"object\",\"function\",\"object\"]");
}

// Sends the command the main window may call, so the refusal comes from the window's label and not
// from the command.
TEST_F(ChromiumTest, AWindowThePermissionTableDoesNotNameIsRefused) {
  auto menubar = browser_->backend().evaluate(
      "menubar", "__TESSARY_SHELL__.invoke('host_os', {}).catch(e => 'refused: ' + e)");
  ASSERT_EQ(menubar.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(menubar.get(), "\"refused: Command host_os not allowed by ACL\"");
}

// The payload is handed over as JSON text and reaches the listener as an object: {"n":1} is pushed
// to window.got, which reads back as a list of one. emit() does not wait for the page, hence the
// poll.
TEST_F(ChromiumTest, EventsReachTheCurrentPage) {
  ASSERT_EQ(eval("window.got = [], __TESSARY_SHELL__.event.listen('probe', e => "
                 "window.got.push(e.payload)), true"),
            "true");
  browser_->app().emit("probe", "{\"n\":1}");
  EXPECT_EQ(eval(when("window.got.length > 0", "window.got")), "[{\"n\":1}]");
}

// The fixture page stands in for the real front end: had it not said it was up, the boot
// watchdog would reload it after 20 s; had it fallen silent, the hang watchdog would take it for
// hung every 15 s.
TEST_F(ChromiumTest, TheFixturePageReportsItselfMountedAnswersHealthPingsAndBeats) {
  auto health = browser_->app().state<webview_health::WebviewHealth>();
  ASSERT_TRUE(health);
  EXPECT_TRUE(browser_->wait_mounted());
  std::uint64_t nonce = 0;
  {
    // The block ends before the wait because answered() takes the same mutex.
    std::lock_guard lock(health->mutex);
    nonce = ++health->ping_seq;
  }
  ASSERT_TRUE(browser_->app().emit_to("main", webview_health::kPingEvent, std::to_string(nonce)));
  const auto answered = [&] {
    std::lock_guard lock(health->mutex);
    // A later ping may be answered before this is read, so a higher number counts as well: for
    // nonce 7, a last pong of 8 is enough.
    return health->last_pong >= nonce;
  };
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!answered() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(answered());
  // Its heartbeats keep the sign-of-life clock going without being asked.
  ui_last_seen_secs().store(0);
  end = std::chrono::steady_clock::now() + 10s;
  // The clock was put to 0, so another value shows that it was set again since.
  while (ui_last_seen_secs().load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(ui_last_seen_secs().load(), 0u);
}

TEST_F(ChromiumTest, ACrashedPageIsReloadedByTheFailureHandlerWithANewKey) {
  std::string old_key = eval("__TESSARY_INVOKE_KEY__");
  // Earlier tests may have added failures, so only the growth from here on counts.
  std::size_t before = browser_->failures().size();
  // The crash call itself gets no answer.
  auto crash = browser_->backend().page_call("main", "Page.crash");
  auto heard = browser_->wait_failures(before + 1);
  ASSERT_EQ(heard.size(), before + 1);
  EXPECT_EQ(heard.back(), (std::pair<std::string, ProcessFailure::Kind>{
                              "main", ProcessFailure::Kind::kRenderExited}));
  // The program's own handler reloads the page.
  ASSERT_EQ(eval(when(std::string(kLoaded) + " && __TESSARY_INVOKE_KEY__ !== " + old_key, "true")),
            "true");
  ASSERT_TRUE(browser_->wait_mounted());
  std::string new_key = eval("__TESSARY_INVOKE_KEY__");
  EXPECT_EQ(new_key.size(), 34u);
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(eval("__TESSARY_SHELL__.invoke('host_os', {})"), "\"windows\"");
  // Neither the reload nor the calls after it may have caused a second failure.
  EXPECT_EQ(browser_->failures().size(), before + 1);
}

// The document puts its own function in place of window.print and also listens for beforeprint,
// which the engine fires. Whichever way printing goes leaves its name in `seen`, and "engine" must
// be the sole entry.
TEST_F(ChromiumTest, PrintingOpensTheEnginesPrintFlowNotTheDocumentsOwn) {
  const std::string html =
      "<script>window.seen = []; addEventListener('beforeprint', () => seen.push('engine')); "
      "window.print = () => seen.push('document');</script><p>artifact</p>";
  // dump() turns the HTML into a quoted and escaped literal that can stand inside the script.
  EXPECT_EQ(eval(fmt::format("__TESSARY_SHELL__.invoke('artifact_print', {{html: {}, title: 'T', "
                             "page: {{widthPt: 612, heightPt: 792}}}})",
                             nlohmann::json(html).dump())),
            "null");
  std::optional<Window> printing;
  // The call does not return the new window's label, so the window is found by its prefix.
  for (const Window& window : browser_->app().windows()) {
    if (window.label().starts_with("artifact-print-")) printing = window;
  }
  ASSERT_TRUE(printing);
  EXPECT_EQ(eval_in(printing->label(), when("window.seen.length > 0", "window.seen")),
            "[\"engine\"]");
  // The application outlives the test, so a window left open would still be there for the next
  // search by prefix.
  printing->destroy();
}

// Follows one field through the commands: the caret stands behind "abc", select all marks 0 to 3,
// typing replaces that with "xy", and undo brings "abc" back. The effects are polled for, since
// the command's return does not mean the page has changed already.
TEST_F(ChromiumTest, EditCommandsRunInTheFocusedFieldOfThePage) {
  const std::string field = "document.getElementById('edit-probe')";
  ASSERT_EQ(eval("(() => { const i = document.createElement('input'); i.id = 'edit-probe'; "
                 "i.value = 'abc'; document.body.appendChild(i); i.focus(); "
                 "i.setSelectionRange(3, 3); return true; })()"),
            "true");
  ASSERT_TRUE(browser_->backend().edit_command("main", PredefinedKind::kSelectAll));
  EXPECT_EQ(eval(when(field + ".selectionStart === 0 && " + field + ".selectionEnd === 3", "true")),
            "true");
  // Typed through the engine and not by setting `value`, so that undo has an edit to take back.
  auto typed = browser_->backend().page_call("main", "Input.insertText", R"({"text": "xy"})");
  ASSERT_EQ(typed.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(typed.get());
  EXPECT_EQ(eval(when(field + ".value === 'xy'", "true")), "true");
  ASSERT_TRUE(browser_->backend().edit_command("main", PredefinedKind::kUndo));
  EXPECT_EQ(eval(when(field + ".value === 'abc'", field + ".value")), "\"abc\"");
  // A menu entry that is no edit command is reported as not handled.
  EXPECT_FALSE(browser_->backend().edit_command("main", PredefinedKind::kAbout));
  // The page is shared, so the field must not stay behind with its id.
  eval(field + ".remove()");
}

TEST_F(ChromiumTest, PrintsA4LandscapeOnOnePage) {
  std::promise<std::expected<Bytes, std::string>> printed;
  auto answer = printed.get_future();
  // The paper is given upright and turned by the landscape flag. At 72 points to the inch, 11.69
  // in becomes 841.68 points of width and 8.27 in becomes 595.44 of height, the 842 x 595 checked
  // below.
  browser_->app().get_webview("main")->print_to_pdf(
      {.width_in = 8.27, .height_in = 11.69, .landscape = true},
      [&printed](std::expected<Bytes, std::string> pdf) { printed.set_value(std::move(pdf)); });
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto pdf = answer.get();
  ASSERT_TRUE(pdf) << pdf.error();
  fs::path file = fs::temp_directory_path() / fmt::format("tessary-print-{}.pdf", ::getpid());
  // The temporary stream is destroyed at the end of this statement, which writes the file out and
  // closes it before pdfinfo opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(pdf->data()), static_cast<std::streamsize>(pdf->size()));
  std::string info;
  if (FILE* out = ::popen(("/usr/bin/pdfinfo " + file.string()).c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) info += buffer;
    ::pclose(out);
  }
  // Removed before the checks, so a failing one leaves no file behind.
  fs::remove(file);
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
  double width = 0;
  double height = 0;
  std::size_t size_at = info.find("Page size:");
  ASSERT_NE(size_at, std::string::npos) << info;
  // A blank in the scan pattern matches any run of blanks, so the column padding of pdfinfo does
  // not matter here.
  ASSERT_EQ(std::sscanf(info.c_str() + size_at, "Page size: %lf x %lf", &width, &height), 2);
  // 842 x 595 points, to the engine's rounding of the page into its own units.
  EXPECT_NEAR(width, 842, 1);
  EXPECT_NEAR(height, 595, 1);
}

// Opens a second window whose hooks write down what they are asked and refuse it. The page then
// tries to leave, to open a popup and to download, and the service's request list shows which of
// these got as far as the network.
TEST_F(ChromiumTest, AWindowsHooksRefuseNavigationsPopupsAndDownloads) {
  auto service = test::FakeService::start();
  ASSERT_TRUE(service) << service.error();
  (*service)->add_route(
      test::RouteMatch::exact("GET", "/file"),
      test::Reply{.status = 200,
                  .headers = {{"Content-Type", "application/octet-stream"},
                              {"Content-Disposition", "attachment; filename=x.bin"}},
                  .body = {{.data = "bytes"}}});
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> asked;
    int loads = 0;
  };
  // Shared because the hooks move into the window and keep using it apart from this function's
  // locals.
  auto seen = std::make_shared<Seen>();
  // Returns false, the refusal, so a hook can note and refuse in one expression.
  auto note = [seen](std::string what) {
    std::lock_guard lock(seen->mutex);
    seen->asked.push_back(std::move(what));
    return false;
  };
  // In on_navigation the `||` stops at the first match: the application's own pages and /file pass
  // without a note, any other address is noted and refused. /file has to pass there so that the
  // request is made and on_download is the one to refuse it.
  WindowHooks hooks{
      .on_navigation =
          [note](std::string_view url) {
            // A download starts as a navigation.
            return url.starts_with(ChromiumBackend::kAppOrigin) || url.ends_with("/file") ||
                   note("navigate " + std::string(url));
          },
      .on_new_window = [note](std::string_view url) { return note("popup " + std::string(url)); },
      .on_download = [note](std::string_view url) { return note("download " + std::string(url)); },
      .on_page_load =
          [seen](Webview&, const PageLoadEvent& event) {
            std::lock_guard lock(seen->mutex);
            // A load has more than one event; counting the finished ones gives one per page.
            if (event.kind == PageLoadEvent::Kind::kFinished) ++seen->loads;
          }};
  WindowConfig config;
  config.label = "hooked";
  config.url = "index.html";
  ASSERT_TRUE(browser_->app().create_window(config, std::move(hooks)));
  auto in_hooked = [&](std::string expression) {
    auto result = browser_->backend().evaluate("hooked", std::move(expression));
    if (result.wait_for(20s) != std::future_status::ready) return std::string("no answer");
    auto value = result.get();
    return value ? *value : "error: " + value.error();
  };
  ASSERT_EQ(in_hooked(when(kLoaded, "true")), "true");
  const std::string key = in_hooked("__TESSARY_INVOKE_KEY__");
  const std::string away = (*service)->url("/away");
  const std::string popup = (*service)->url("/popup");
  const std::string file = (*service)->url("/file");
  EXPECT_EQ(in_hooked(fmt::format("location.href = '{}', true", away)), "true");
  EXPECT_EQ(in_hooked(fmt::format("window.open('{}'), true", popup)), "true");
  EXPECT_EQ(in_hooked(fmt::format("(() => {{ const a = document.createElement('a'); a.href = "
                                  "'{}'; a.download = 'x.bin'; document.body.appendChild(a); "
                                  "a.click(); return true; }})()",
                                  file)),
            "true");
  std::vector<std::string> asked;
  // Up to 250 rounds of 40 ms, about 10 s. The lock is held just for the copy, so the hooks can
  // add entries during the sleep.
  for (int i = 0; i < 250 && asked.size() < 3; ++i) {
    std::this_thread::sleep_for(40ms);
    std::lock_guard lock(seen->mutex);
    asked = seen->asked;
  }
  // The three hooks may be asked in any order; sorting makes the comparison independent of it.
  std::ranges::sort(asked);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"download " + file, "navigate " + away, "popup " + popup}));
  // The page stayed where it was, with its key; the refused addresses were never asked for.
  EXPECT_EQ(in_hooked("[location.href, __TESSARY_INVOKE_KEY__ === " + key + "]"),
            "[\"http://tessary.localhost/index.html\",true]");
  // /file had to be requested for its answer to become a download; the other two were refused
  // before a request went out.
  for (const auto& request : (*service)->requests()) {
    EXPECT_EQ(request.target, "/file");
  }
  {
    std::lock_guard lock(seen->mutex);
    // The one load is index.html itself, so no attempt replaced or reloaded the page.
    EXPECT_EQ(seen->loads, 1);
  }
  browser_->app().get_window("hooked")->destroy();
}

TEST_F(ChromiumTest, NothingListens) {
  pid_t browser = browser_->backend().browser_pid();
  // The scan sees the browser's own sockets (those between its processes)...
  EXPECT_FALSE(socket_inodes(browser).empty());
  // ...and none of them can be reached from outside.
  EXPECT_EQ(reachable_sockets(browser), std::vector<std::string>{});
}

TEST(CdpFrameTest, TheQuickScanFindsTheSessionOrLeavesTheFrameToTheParse) {
  // `session` has three outcomes: an id, an empty string for a frame that has none at its top
  // level, and nullopt where the scan does not commit itself and a full parse must decide.
  struct Case {
    const char* frame;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {R"({"method":"Target.targetDestroyed","params":{"targetId":"T"}})", ""},
      {R"({"method":"m","params":{"a":[1,{"b":"}"}]},"sessionId":"S1"})", "S1"},
      {R"({"id":3,"result":{"v":"a \" \\ } ] {"},"sessionId":"B7"})", "B7"},
      {R"( { "sessionId" : "first" , "params" : {} } )", "first"},
      {R"({"session\u0049d":"S","params":{}})", std::nullopt},
      {R"({"sessionId":"A","sessionId":"B"})", std::nullopt},
      {R"({"sessionId":"A\"B"})", std::nullopt},
      {R"({"params":{"a":"unterminated})", std::nullopt},
      {R"(["sessionId","S"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_session(c.frame), c.session) << c.frame;
  }
}

TEST(BrowserProcessTest, KeepsTheEnvironmentToWhatTheBrowserNeeds) {
  std::string secret = "TESSARY_TOKEN=abc";
  std::string home = "HOME=/home/x";
  std::string locale = "LC_ALL=C.UTF-8";
  std::string proxy = "http_proxy=http://proxy";
  std::string session = "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus";
  std::string a11y = "AT_SPI_BUS_ADDRESS=unix:path=/run/a11y";
  // Laid out like the process environment: writable strings, ended by a null pointer.
  char* env[] = {secret.data(),  home.data(), locale.data(), proxy.data(),
                 session.data(), a11y.data(), nullptr};
  // Never the session bus (whose menu registrar would get the browser's own menu for our
  // windows), not even by its default place: an address no one listens on.
  const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null";
  // Kept entries stay in their order and the additions follow. The token, the proxy and the
  // session bus are dropped. In the second call the accessibility address passed in takes the
  // place of the inherited one, so the variable appears once.
  EXPECT_EQ(browser_environment(env), (std::vector<std::string>{home, locale, a11y, no_bus}));
  // The accessibility bus the program found, with accessibility on.
  EXPECT_EQ(
      browser_environment(env, "unix:path=/run/at-spi"),
      (std::vector<std::string>{home, locale, no_bus, "AT_SPI_BUS_ADDRESS=unix:path=/run/at-spi",
                                "GNOME_ACCESSIBILITY=1"}));
}

// The whole list is compared, so an argument added anywhere, a port among them, fails the test.
// The browser is driven through the pipe instead.
TEST(BrowserProcessTest, NeverOpensADebuggingPort) {
  auto args = browser_arguments({.executable = "/x", .user_data_dir = "/p", .headless = true},
                                /*as_root=*/false);
  EXPECT_EQ(args, (std::vector<std::string>{"/x", "--remote-debugging-pipe", "--user-data-dir=/p",
                                            "--no-first-run", "--disable-background-networking",
                                            "--disable-features=MediaRouter", "--headless",
                                            "about:blank"}));
  auto as_root = browser_arguments({.executable = "/x", .user_data_dir = "/p", .headless = false},
                                   /*as_root=*/true);
  // Chromium does not start as root with its sandbox on, so this flag depends on the account and
  // is absent from the list above.
  EXPECT_NE(std::ranges::find(as_root, "--no-sandbox"), as_root.end());
  EXPECT_EQ(std::ranges::find(as_root, "--headless"), as_root.end());
}

// Two folders are missing below the cache folder, and launch() has to make both with mode 0700,
// not just the last one. /bin/true stands in for the browser, as the folders are all this test
// looks at.
TEST(BrowserProcessTest, AFreshAccountGetsTheWholeProfilePathOwnerOnly) {
  // The cache folder exists; the application's folder in it does not.
  const fs::path cache = fs::temp_directory_path() / fmt::format("tessary-profile-{}", ::getpid());
  fs::remove_all(cache);
  fs::create_directories(cache);
  const fs::path profile = cache / "app.tessary.client" / "chromium";
  auto browser = BrowserProcess::launch({.executable = "/bin/true", .user_data_dir = profile});
  ASSERT_TRUE(browser) << browser.error();
  for (const fs::path& made : {profile.parent_path(), profile}) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of a folder would fail the check
    // below.
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  // Lets go of the launched process before its profile folder is deleted.
  browser->reset();
  fs::remove_all(cache);
}

// Constructing the backend with a bad path is allowed; the error comes from launch() and names the
// path.
TEST(BrowserProcessTest, AMissingBrowserIsAClearError) {
  ChromiumBackend backend({.executable = "/nonexistent/chromium",
                           .user_data_dir = fs::temp_directory_path() / "tessary-none",
                           .headless = true});
  auto launched = backend.launch();
  ASSERT_FALSE(launched);
  EXPECT_NE(launched.error().find("/nonexistent/chromium cannot be run"), std::string::npos)
      << launched.error();
}

}  // namespace
}  // namespace tessary::shell::chromium

// GoogleTest takes its own flags out of the arguments first. The environment must be registered
// before RUN_ALL_TESTS, which sets it up ahead of the first test and tears it down after the last.
// GoogleTest owns it, so it is not deleted here.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The shell's warnings explain a failing page.
  struct Stderr : tessary::log::Sink {
    void write(const tessary::log::Record& record) override {
      fmt::print(stderr, "{} {}: {}\n", tessary::log::level_name(record.level), record.target,
                 record.message);
    }
  };
  // Static, so that what add_sink returned is kept past the end of the tests and the shutdown is
  // logged too.
  static auto sink = tessary::log::add_sink(std::make_shared<Stderr>());
  testing::AddGlobalTestEnvironment(new tessary::shell::chromium::Browser);
  return RUN_ALL_TESTS();
}
