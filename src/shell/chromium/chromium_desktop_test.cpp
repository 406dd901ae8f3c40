// The application's windows on a real X server (Xvfb) with a window manager (openbox), as a
// person meets them: application windows of the browser, a window manager's close, minimize and
// restore, the screen's geometry. The last test runs the real program on a fresh account.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "lib/app_run.hpp"
#include "lib/desktop_services.hpp"
#include "menubar_window/menubar.hpp"
#include "shell/app.hpp"
#include "shell/chromium/chromium_backend.hpp"
#include "shell/chromium/x11_display.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_display.hpp"

namespace tessary::shell::chromium {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kXvfb[] = "/usr/bin/Xvfb";
// The window manager and the small X clients a person's actions are played with.
constexpr const char* kTools[] = {"/usr/bin/openbox",  "/usr/bin/wmctrl", "/usr/bin/xdotool",
                                  "/usr/bin/xwininfo", "/usr/bin/xprop",  "/usr/bin/xrandr"};

bool runnable(const char* path) { return ::access(path, X_OK) == 0; }

std::optional<std::string> missing_tool() {
  if (!runnable(kChromium)) return std::string(kChromium);
  if (!runnable(kXvfb)) return std::string(kXvfb);
  for (const char* tool : kTools) {
    if (!runnable(tool)) return std::string(tool);
  }
  return std::nullopt;
}

// Polls `check` every 50 ms until it holds, up to `limit`.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// An Xvfb of its own (the first free display number, from -displayfd) with openbox on it.
class XServer {
 public:
  XServer() {
    display_ = screen_.display();
    if (display_.empty()) return;
    wm_ = std::make_unique<test::RunningProcess>(
        "/usr/bin/openbox", std::vector<std::string>{"openbox"},
        std::map<std::string, std::string>{{"DISPLAY", display_}});
    // The window manager is up once it has named itself on the root window.
    eventually([&] {
      return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    });
  }
  ~XServer() { wm_.reset(); }

  const std::string& display() const { return display_; }

  // A shell command on this display: its standard output.
  std::string run(const std::string& command) const {
    return test::run_process("/bin/sh", {"sh", "-c", command}, {}, {{"DISPLAY", display_}}).out;
  }
  // The ids of the viewable top-level windows named exactly `name`.
  std::vector<std::string> visible(const std::string& name) const {
    std::vector<std::string> ids;
    std::istringstream out(run("xdotool search --onlyvisible --name '^" + name + "$'"));
    for (std::string id; std::getline(out, id);) {
      if (!id.empty()) ids.push_back(id);
    }
    return ids;
  }
  // "IsViewable", "IsUnMapped" (minimized) or "" once the window is gone.
  std::string map_state(const std::string& id) const {
    std::string info = run("xwininfo -id " + id + " 2>/dev/null");
    std::size_t at = info.find("Map State: ");
    if (at == std::string::npos) return "";
    return info.substr(at + 11, info.find('\n', at) - at - 11);
  }

 private:
  test::VirtualDisplay screen_;
  std::string display_;
  std::unique_ptr<test::RunningProcess> wm_;
};

// One X server and the real application on it in the browser, for the in-process tests.
class Desktop : public testing::Environment {
 public:
  static Desktop* instance;

  void SetUp() override {
    instance = this;
    if (auto missing = missing_tool()) {
      missing_ = *missing;
      return;
    }
    x_ = std::make_unique<XServer>();
    if (x_->display().empty()) {
      missing_ = "a working Xvfb";
      return;
    }
    // A fresh account: the application's folders under a temporary home.
    home_ = std::make_unique<test::TempDir>();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
      fs::path dir = home_->path() / name;
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
      ::setenv(name, dir.c_str(), 1);
    }
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    auto backend = std::make_unique<ChromiumBackend>(ChromiumOptions{
        .executable = kChromium, .user_data_dir = home_->path() / "profile", .headless = false});
    backend_ = backend.get();
    std::promise<App> built;
    auto app = built.get_future();
    loop_ = std::thread([backend = std::move(backend), &built]() mutable {
      lib::app_run_on(std::move(backend), [&built](App& app) { built.set_value(app); });
    });
    app_ = app.get();
    if (!eventually([&] { return !x_->visible("Tessary").empty(); }, 30s)) {
      broken_ = "the main window did not appear";
      return;
    }
    main_xid_ = x_->visible("Tessary").front();
  }

  void TearDown() override {
    if (!app_) return;
    app_->exit(0);
    loop_.join();
    app_.reset();
    x_.reset();
  }

  static const std::string& missing() { return instance->missing_; }
  static const std::string& broken() { return instance->broken_; }
  ChromiumBackend& backend() { return *backend_; }
  App& app() { return *app_; }
  XServer& x() { return *x_; }
  const std::string& main_xid() const { return main_xid_; }

 private:
  std::string missing_;
  std::string broken_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<test::TempDir> home_;
  ChromiumBackend* backend_ = nullptr;
  std::optional<App> app_;
  std::thread loop_;
  std::string main_xid_;
};

Desktop* Desktop::instance = nullptr;

class DesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Desktop::missing().empty()) {
      GTEST_SKIP() << Desktop::missing() << " is missing: run scripts/setup-deps";
    }
    desktop_ = Desktop::instance;
    ASSERT_EQ(Desktop::broken(), "");
    ASSERT_EQ(eval("main", loaded()), "true");
    // The page records the window events it hears, from now on.
    ASSERT_EQ(eval("main",
                   "(() => { window.heard = []; for (const name of ['tessary://window-hidden', "
                   "'tessary://window-shown', 'tessary://source-window-closed']) "
                   "__TESSARY_SHELL__.event.listen(name, () => window.heard.push(name)); "
                   "return true; })()"),
              "true");
  }

  static std::string loaded() {
    return "new Promise(resolve => { const poll = () => (window.isTessaryShell === true && "
           "document.getElementById('app')?.dataset.ready === 'done') ? resolve(true) : "
           "setTimeout(poll, 20); poll(); })";
  }

  std::string eval(const std::string& label, const std::string& expression) {
    auto result = desktop_->backend().evaluate(label, expression);
    if (result.wait_for(20s) != std::future_status::ready) return "no answer";
    auto value = result.get();
    return value ? *value : "error: " + value.error();
  }
  // Whether the main page has heard `name` (since the test began).
  bool heard(const std::string& name) {
    return eventually(
        [&] { return eval("main", "window.heard.includes('" + name + "')") == "true"; });
  }
  std::string invoke(const std::string& command, const std::string& args = "{}") {
    return eval("main", "__TESSARY_SHELL__.invoke('" + command + "', " + args +
                            ").then(v => v, e => 'refused: ' + e)");
  }

  Desktop* desktop_ = nullptr;
};

TEST_F(DesktopTest, WindowsAreApplicationWindowsOfTheConfiguredSizeAndTitle) {
  // No tab strip, no address bar: the page fills the browser's window, whose name is the
  // configured title; no browser window of tabs exists.
  const std::string expression =
      "[innerWidth, innerHeight, outerWidth - innerWidth, outerHeight - innerHeight, "
      "document.title]";
  EXPECT_TRUE(
      eventually([&] { return eval("main", expression) == R"([1280,832,0,0,"Tessary"])"; }, 5s))
      << eval("main", expression);
  EXPECT_EQ(desktop_->x().run("xdotool search --onlyvisible --name 'Chromium'"), "");
}

TEST_F(DesktopTest, APersonsCloseOfMainHidesItAndPresentingShowsItAgain) {
  const std::string& main = desktop_->main_xid();
  desktop_->x().run("wmctrl -i -c " + main);
  EXPECT_TRUE(heard("tessary://window-hidden"));
  EXPECT_TRUE(eventually([&] { return desktop_->x().map_state(main) == "IsUnMapped"; }));
  auto window = desktop_->app().get_window("main");
  ASSERT_TRUE(window && window->is_alive());
  EXPECT_FALSE(window->is_visible());

  // A person brings it back from the taskbar, a moment later: shown again.
  std::this_thread::sleep_for(1s);
  desktop_->x().run("wmctrl -i -a " + main);
  EXPECT_TRUE(heard("tessary://window-shown"));
  EXPECT_TRUE(eventually([&] { return window->is_visible(); }));

  // Closed again, the program presents it.
  ASSERT_EQ(eval("main", "window.heard = []; true"), "true");
  desktop_->x().run("wmctrl -i -c " + main);
  EXPECT_TRUE(heard("tessary://window-hidden"));
  EXPECT_TRUE(eventually([&] { return desktop_->x().map_state(main) == "IsUnMapped"; }));
  EXPECT_EQ(invoke("present_main_window"), "null");
  EXPECT_TRUE(heard("tessary://window-shown"));
  EXPECT_TRUE(eventually([&] { return desktop_->x().map_state(main) == "IsViewable"; }));
  EXPECT_TRUE(window->is_visible());
}

TEST_F(DesktopTest, APersonsCloseOfTheSourceWindowDestroysItAndMainHearsOfIt) {
  ASSERT_EQ(invoke("open_source_window", R"({"title": "Source view"})"), "null");
  ASSERT_TRUE(eventually([&] { return !desktop_->x().visible("Source view").empty(); }));
  // Placed on the only monitor by the centring rule: 90 % of the 1920 x 1080 work area, at
  // most 920 wide, centred.
  // The size is given again once the window manager has framed the window.
  EXPECT_TRUE(eventually([&] {
    return eval("source", "[innerWidth, innerHeight, screenX, screenY]") == "[920,972,500,54]";
  })) << eval("source", "[innerWidth, innerHeight, screenX, screenY]");

  desktop_->x().run("wmctrl -c 'Source view'");
  EXPECT_TRUE(heard("tessary://source-window-closed"));
  EXPECT_TRUE(eventually([&] { return !desktop_->app().get_window("source"); }));
  EXPECT_TRUE(desktop_->x().visible("Source view").empty());
}

TEST_F(DesktopTest, MinimizeAndRestoreByTheWindowManagerAreReported) {
  const std::string& main = desktop_->main_xid();
  auto window = desktop_->app().get_window("main");
  ASSERT_TRUE(window);
  desktop_->x().run("xdotool windowminimize " + main);
  EXPECT_TRUE(heard("tessary://window-hidden"));
  EXPECT_TRUE(window->is_minimized());

  desktop_->x().run("wmctrl -i -a " + main);
  EXPECT_TRUE(heard("tessary://window-shown"));
  EXPECT_FALSE(window->is_minimized());
}

TEST_F(DesktopTest, AWindowsX11IdIsItsOwnAndParentsTheDesktopsDialogs) {
  const std::uint64_t main = std::stoull(desktop_->main_xid());
  EXPECT_EQ(desktop_->backend().x11_window_id("main"), std::optional(main));
  // The menu-bar window has the same title but a window of its own.
  const std::optional<std::uint64_t> menubar = desktop_->backend().x11_window_id("menubar");
  ASSERT_TRUE(menubar.has_value());
  EXPECT_NE(*menubar, main);
  EXPECT_EQ(desktop_->backend().x11_window_id("nonesuch"), std::nullopt);

  // The menu-bar window is hidden, so the dialogs belong to main.
  EXPECT_EQ(lib::dialog_parent(desktop_->app()), fmt::format("x11:{:x}", main));
}

TEST_F(DesktopTest, TheScreenAndThePointerComeFromTheXServer) {
  App& app = desktop_->app();
  auto monitors = app.monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().rect, (PhysicalRect{0, 0, 1920, 1080}));
  EXPECT_EQ(monitors->front().scale, 1);
  auto window = app.get_window("main");
  ASSERT_TRUE(window);
  auto on = window->current_monitor();
  ASSERT_TRUE(on && *on) << (on ? "none" : on.error());
  EXPECT_EQ(**on, monitors->front());

  desktop_->x().run("xdotool mousemove 100 300");
  EXPECT_EQ(app.cursor_position(), (ScreenPoint{100, 300}));
  // A tray click shows the menu-bar window beside the pointer: centred on it but kept 8 pixels
  // inside the monitor, below the pointer in the monitor's upper half.
  std::promise<void> clicked;
  app.post([&] {
    menubar_window::tray_icon_click_handler(app, {.kind = TrayEvent::Kind::kClick,
                                                  .button = TrayEvent::Button::kLeft,
                                                  .state = TrayEvent::State::kUp});
    clicked.set_value();
  });
  clicked.get_future().wait();
  EXPECT_TRUE(eventually([&] { return eval("menubar", "[screenX, screenY]") == "[8,308]"; }))
      << eval("menubar", "[screenX, screenY]");
}

TEST_F(DesktopTest, TheSourceWindowOpensMaximizedOnTheOtherMonitor) {
  XServer& x = desktop_->x();
  // Two monitors side by side on the one screen; the main window is mostly on the left one.
  x.run(
      "xrandr --setmonitor left 960/254x1080/286+0+0 screen && "
      "xrandr --setmonitor right 960/254x1080/286+960+0 none");
  struct Restore {
    XServer& x;
    ~Restore() { x.run("xrandr --delmonitor left; xrandr --delmonitor right"); }
  } restore{x};
  auto monitors = desktop_->app().monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[1].rect, (PhysicalRect{960, 0, 960, 1080}));
  ASSERT_EQ(desktop_->app().get_window("main")->set_position({0, 0}),
            (std::expected<void, std::string>{}));

  ASSERT_EQ(invoke("open_source_window", R"({"title": "Source two"})"), "null");
  ASSERT_TRUE(eventually([&] { return !x.visible("Source two").empty(); }));
  EXPECT_TRUE(eventually([&] {
    return eval("source", "[screenX, outerWidth, document.visibilityState]") ==
           R"([960,960,"visible"])";
  })) << eval("source", "[screenX, screenY, outerWidth, outerHeight]");
  EXPECT_EQ(invoke("close_source_window"), "null");
  EXPECT_TRUE(heard("tessary://source-window-closed"));
}

TEST(MonitorHoldingTest, TakesTheMonitorWithTheLargestShareOfTheWindow) {
  const std::vector<Monitor> two = {{.rect = {0, 0, 960, 1080}}, {.rect = {960, 0, 960, 1080}}};
  struct Case {
    PhysicalRect window;
    std::optional<std::size_t> monitor;
  };
  for (const Case& c : std::vector<Case>{{{10, 20, 1280, 832}, 0},   // mostly on the left
                                         {{700, 0, 600, 400}, 1},    // mostly on the right
                                         {{-500, 0, 600, 400}, 0},   // partly off the screen
                                         {{2000, 0, 300, 300}, {}},  // on no monitor
                                         {{100, 100, 0, 0}, {}}}) {  // no area at all
    EXPECT_EQ(monitor_holding(two, c.window), c.monitor)
        << c.window.x << "," << c.window.y << " " << c.window.width << "x" << c.window.height;
  }
}

TEST_F(DesktopTest, APersonsNewBrowserWindowTabOrPrivateWindowIsClosedAtOnce) {
  // The browser's own keys open a window of tabs with an address bar; none may stay open.
  test::LogCapture log({"tessary::shell::chromium"});
  auto closed = [&] {
    return std::ranges::count(log.lines(), std::string("WARN tessary::shell::chromium: closed a "
                                                       "browser window that the application "
                                                       "did not ask for"));
  };
  const std::string& main = desktop_->main_xid();
  for (const char* keys : {"ctrl+n", "ctrl+t", "ctrl+shift+n"}) {
    SCOPED_TRACE(keys);
    const auto before = closed();
    // Typed keys go to the window that has the X server's focus, which may follow the window
    // manager's activation late on a busy machine (or stay on a window just closed).
    desktop_->x().run("xdotool windowactivate " + main);
    ASSERT_TRUE(eventually([&] {
      return desktop_->x().run("xdotool getwindowfocus") == main + "\n";
    })) << desktop_->x().run("xdotool getwindowfocus");
    desktop_->x().run("xdotool key " + std::string(keys));
    EXPECT_TRUE(eventually([&] { return closed() > before; }, 30s))
        << testing::PrintToString(log.lines());
    EXPECT_TRUE(eventually(
        [&] { return desktop_->x().run("xdotool search --onlyvisible --name 'Chromium'").empty(); },
        30s));
  }
  EXPECT_EQ(desktop_->x().map_state(main), "IsViewable");
  EXPECT_EQ(invoke("present_main_window"), "null");
}

// Last: the crash leaves the page to the process-failure handler.
TEST_F(DesktopTest, ARenderersEndCarriesTheEnginesStatusAndCode) {
  auto webview = desktop_->app().get_webview("main");
  ASSERT_TRUE(webview);
  struct Heard {
    std::mutex mutex;
    std::optional<ProcessFailure> failure;
  };
  auto heard = std::make_shared<Heard>();
  webview->watch_process_failures([heard](Webview&, const ProcessFailure& failure) {
    std::lock_guard lock(heard->mutex);
    if (!heard->failure) heard->failure = failure;
  });
  auto crash = desktop_->backend().page_call("main", "Page.crash");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(heard->mutex);
    return heard->failure.has_value();
  }));
  std::lock_guard lock(heard->mutex);
  EXPECT_EQ(heard->failure->kind, ProcessFailure::Kind::kRenderExited);
  EXPECT_EQ(heard->failure->reason, "crashed");
  EXPECT_EQ(heard->failure->reason_code, 3);
  EXPECT_NE(heard->failure->exit_code, 0);
}

// The renderers of web pages among the processes below `root`.
std::vector<pid_t> page_renderers(pid_t root) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> commands;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    parents[pid] = parent;
    std::ifstream cmdline(entry.path() / "cmdline");
    commands[pid].assign(std::istreambuf_iterator<char>(cmdline), {});
  }
  std::vector<pid_t> out;
  for (const auto& [pid, command] : commands) {
    if (command.find("--type=renderer") == std::string::npos ||
        command.find("--extension-process") != std::string::npos) {
      continue;
    }
    for (pid_t up = parents[pid]; up > 1; up = parents[up]) {
      if (up == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The program itself on a fresh account: it starts in the browser, a person's close hides the
// main window and leaves the program running, the window comes back from the taskbar, a page
// whose renderer ended is reloaded, and SIGTERM ends the program and its browser.
// The environment of the whole program on `x`: its home and XDG folders in `home`, owner only.
std::map<std::string, std::string> program_env(const XServer& x, const test::TempDir& home) {
  std::map<std::string, std::string> env = {{"DISPLAY", x.display()}};
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                           "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    fs::path dir = home.path() / name;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    env[name] = dir.string();
  }
  return env;
}

TEST(DesktopProgramTest, StartsOnAFreshAccountHandsOverASecondLaunchHidesOnCloseReloadsAndQuits) {
  if (auto missing = missing_tool())
    GTEST_SKIP() << *missing << " is missing: run scripts/setup-deps";
  XServer x;
  ASSERT_FALSE(x.display().empty());
  test::TempDir home;
  std::map<std::string, std::string> env = program_env(x, home);
  test::RunningProcess program(TESSARY_EXE, {"tessary"}, env);
  auto running = [&] { return ::waitpid(program.pid(), nullptr, WNOHANG) == 0; };
  ASSERT_TRUE(eventually([&] { return !x.visible("Tessary").empty() || !running(); }, 60s));
  ASSERT_TRUE(running()) << program.wait().err;
  const std::string main = x.visible("Tessary").front();

  x.run("wmctrl -i -c " + main);
  EXPECT_TRUE(eventually([&] { return x.map_state(main) == "IsUnMapped"; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(running());
  EXPECT_EQ(x.map_state(main), "IsUnMapped");

  // A second launch with a deep link hands over and ends; the running copy shows main again.
  std::this_thread::sleep_for(1s);
  test::RunningProcess second(TESSARY_EXE, {"tessary", "tessary://open/thread-1"}, env);
  test::ProcessResult handed_over = second.wait();
  EXPECT_EQ(handed_over.exit_code, 0) << handed_over.err;
  EXPECT_TRUE(eventually([&] { return x.map_state(main) == "IsViewable"; }));
  EXPECT_EQ(x.visible("Tessary").size(), 1u) << "the second launch opened windows of its own";
  // Nothing of the running copy's browser changed: no window (the hidden menu-bar one too)
  // shows another page.
  EXPECT_EQ(x.run("xdotool search --name 'about:blank'"), "");
  EXPECT_TRUE(running());

  // Closed again and brought back from the taskbar, a moment later.
  x.run("wmctrl -i -c " + main);
  EXPECT_TRUE(eventually([&] { return x.map_state(main) == "IsUnMapped"; }));
  std::this_thread::sleep_for(1s);
  x.run("wmctrl -i -a " + main);
  EXPECT_TRUE(eventually([&] { return x.map_state(main) == "IsViewable"; }));
  EXPECT_TRUE(running());

  // The pages' renderers end: the program's handler reloads the pages in new ones and the
  // main window stays.
  const std::vector<pid_t> renderers = page_renderers(program.pid());
  ASSERT_FALSE(renderers.empty());
  for (pid_t renderer : renderers) ::kill(renderer, SIGKILL);
  const fs::path log_file =
      home.path() / "XDG_CACHE_HOME" / "app.tessary.client" / "logs" / "tessary.log";
  EXPECT_TRUE(eventually(
      [&] {
        std::ifstream in(log_file);
        for (std::string line; std::getline(in, line);) {
          if (line.find("webview2 process failed") != std::string::npos &&
              line.find("window=main") != std::string::npos &&
              line.find("action=reload") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      20s));
  EXPECT_TRUE(eventually(
      [&] {
        const std::vector<pid_t> now = page_renderers(program.pid());
        return !now.empty() && std::ranges::none_of(now, [&](pid_t pid) {
          return std::ranges::find(renderers, pid) != renderers.end();
        });
      },
      20s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(x.map_state(main), "IsViewable");
  EXPECT_TRUE(running());

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  test::ProcessResult ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // No process of the browser outlives the program.
  EXPECT_TRUE(eventually([&] { return x.run("xdotool search --name Tessary") == ""; }, 10s));
}

// On a desktop with a global menu bar (a menu registrar on the session bus), the program
// registers its main window by its X11 id, and the bar's Minimize (item 13 of the application
// menu) minimizes the window whose menu it is.
TEST(DesktopProgramTest, RegistersItsWindowsWithTheMenuBarWhoseMinimizeActs) {
  if (auto missing = missing_tool())
    GTEST_SKIP() << *missing << " is missing: run scripts/setup-deps";
  test::PrivateBus bus;
  if (!bus.available()) GTEST_SKIP() << "dbus-daemon is not installed";
  XServer x;
  ASSERT_FALSE(x.display().empty());
  test::TempDir home;
  std::map<std::string, std::string> env = program_env(x, home);
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  test::FakeDesktopServices registrar(
      bus.address(), R"({"services":["registrar"],"app_menu":{"clicks":[13],"delay_ms":5000}})");
  ASSERT_TRUE(registrar.ready());
  test::RunningProcess program(TESSARY_EXE, {"tessary"}, env);
  auto running = [&] { return ::waitpid(program.pid(), nullptr, WNOHANG) == 0; };
  ASSERT_TRUE(eventually([&] { return !x.visible("Tessary").empty() || !running(); }, 60s));
  ASSERT_TRUE(running()) << program.wait().err;
  const std::string main = x.visible("Tessary").front();
  const std::string registered = fmt::format(
      R"({{"args": [{}, "/AppMenu/{:x}"], "call": "RegisterWindow"}})", main, std::stoull(main));
  EXPECT_TRUE(
      eventually([&] { return std::ranges::count(registrar.lines(), registered) == 1; }, 30s))
      << registered;
  EXPECT_TRUE(eventually([&] { return x.map_state(main) == "IsUnMapped"; }, 20s));
  EXPECT_TRUE(running());

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  test::ProcessResult ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// Who asked the menu bar to show a menu for a window: the fake registrar's "registered_by" lines.
struct Registration {
  std::uint64_t window = 0;
  std::string path;
  pid_t pid = 0;
  std::string sender;
};
std::vector<Registration> registrations(const std::vector<std::string>& lines) {
  static const std::regex kLine(
      R"re(\{"registered_by": \{"path": "([^"]*)", "pid": (\d+), "sender": "([^"]*)", )re"
      R"re("window": (\d+)\}\})re");
  std::vector<Registration> out;
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    out.push_back({std::stoull(m[4]), m[1], static_cast<pid_t>(std::stol(m[2])), m[3]});
  }
  return out;
}

// The browser under the program has a menu of its own (new tab, private window, developer
// tools) that it would register for every window it draws, ours included. Only the program's
// menu may reach the menu bar: every registration, at start-up and again after the menu bar
// restarts, comes from the program's own connection and names its menu of that window.
TEST(DesktopProgramTest, OnlyTheProgramsMenuIsRegisteredForItsWindowsEvenAfterTheMenuBarRestarts) {
  if (auto missing = missing_tool())
    GTEST_SKIP() << *missing << " is missing: run scripts/setup-deps";
  test::PrivateBus bus;
  if (!bus.available()) GTEST_SKIP() << "dbus-daemon is not installed";
  XServer x;
  ASSERT_FALSE(x.display().empty());
  test::TempDir home;
  std::map<std::string, std::string> env = program_env(x, home);
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  constexpr char kRegistrar[] = R"({"services":["registrar"]})";
  auto registrar = std::make_unique<test::FakeDesktopServices>(bus.address(), kRegistrar);
  ASSERT_TRUE(registrar->ready());
  test::RunningProcess program(TESSARY_EXE, {"tessary"}, env);
  auto running = [&] { return ::waitpid(program.pid(), nullptr, WNOHANG) == 0; };
  ASSERT_TRUE(eventually([&] { return !x.visible("Tessary").empty() || !running(); }, 60s));
  ASSERT_TRUE(running()) << program.wait().err;
  const std::uint64_t main = std::stoull(x.visible("Tessary").front());
  auto ours_for_main = [&](const test::FakeDesktopServices& bar) {
    return std::ranges::any_of(registrations(bar.lines()), [&](const Registration& r) {
      return r.window == main && r.pid == program.pid();
    });
  };
  ASSERT_TRUE(eventually([&] { return ours_for_main(*registrar); }, 30s));
  std::vector<std::string> heard = registrar->lines();

  // The menu bar restarts: the program registers its window again.
  registrar.reset();
  registrar = std::make_unique<test::FakeDesktopServices>(bus.address(), kRegistrar);
  ASSERT_TRUE(registrar->ready());
  EXPECT_TRUE(eventually([&] { return ours_for_main(*registrar); }, 30s));
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  test::ProcessResult ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  std::ranges::copy(registrar->lines(), std::back_inserter(heard));

  const std::vector<Registration> all = registrations(heard);
  ASSERT_GE(all.size(), 2u) << testing::PrintToString(heard);
  for (const Registration& r : all) {
    EXPECT_TRUE(r.pid == program.pid() && r.path == fmt::format("/AppMenu/{:x}", r.window))
        << r.sender << " (process " << r.pid << ", the program is " << program.pid()
        << ") registered " << r.path << " for window " << r.window;
  }
}

}  // namespace
}  // namespace tessary::shell::chromium

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The shell's warnings explain a failing window.
  struct Stderr : tessary::log::Sink {
    void write(const tessary::log::Record& record) override {
      if (record.level > tessary::log::Level::kInfo) return;
      fmt::print(stderr, "{} {}: {}\n", tessary::log::level_name(record.level), record.target,
                 record.message);
    }
  };
  static auto sink = tessary::log::add_sink(std::make_shared<Stderr>());
  testing::AddGlobalTestEnvironment(new tessary::shell::chromium::Desktop);
  return RUN_ALL_TESTS();
}
