/*
 * Runs the setup hook inside a small test application and checks what it leaves behind: windows,
 * files, threads, log lines and process-wide state. The environment must point at the test's own
 * home before the application starts, because the files the tests look for are expected under it.
 * A test hands the hook to a Builder, moves that into a TestApp with a context and calls start.
 * Starts that must fail run as death tests, in a child process. Tests whose start arms the run
 * marker remove it again at their end.
 */
#include "lib/app_setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/manual_clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "crash_reporting/crash_identity.hpp"
#include "hang/run_marker.hpp"
#include "platform/headless/counting_power.hpp"
#include "shell/test_app.hpp"
#include "support/read_file.hpp"
#include "uploads/upload_manager.hpp"
#include "webview_health/webview_health.hpp"

namespace tessary::lib {
namespace {

namespace fs = std::filesystem;
using shell::testing::test_context;
using shell::testing::TestApp;

// The setup hook on a small application whose folders lie in a temporary home.
class AppSetupTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests apart, as in
    // "tessary-app-setup-4242-NoUploadManagerEndsStartUp".
    home_ =
        fs::temp_directory_path() / ("tessary-app-setup-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left. The home is not created here,
    // so a test that puts a file in it first makes the folder.
    fs::remove_all(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home_); }

  // `windows` are the labels that exist before the hook runs; adding "menubar" provokes the name
  // clash. The version set here is the one the run marker is expected to carry.
  static shell::Context context(std::vector<std::string> windows = {"main"}) {
    shell::Context context = test_context(std::move(windows));
    context.config.version = "0.1.674";
    context.config.product_name = "Tessary";
    context.plugin_settings["deep-link"] = R"({"desktop":{"schemes":["tessary"]}})";
    return context;
  }

  fs::path data() const { return home_ / "data" / "app.tessary.test"; }
  // A log that cannot be read gives an empty text, so the caller's search fails as an ordinary
  // expectation.
  std::string log_text() const {
    return test::read_file(home_ / "cache" / "app.tessary.test" / "logs" / "tessary.log")
        .value_or("");
  }

  fs::path home_;
};

TEST_F(AppSetupTest, PreparesTheWindowsTheIdentityAndTheMarker) {
  // The stored device id has to be on disk before start, since the hook sets the crash identity
  // during start-up.
  fs::create_directories(data());
  std::ofstream(data() / "app-state.json")
      << R"({"device_id":"dev_FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})";
  shell::Builder builder;
  builder.setup(app_setup);
  TestApp t(std::move(builder), context());
  t.start();

  EXPECT_FALSE(t.app().get_window("main")->is_decorated());
  const auto menubar = t.app().get_window("menubar");
  ASSERT_TRUE(menubar.has_value());
  EXPECT_FALSE(menubar->is_visible());
  EXPECT_FALSE(t.page("menubar")->flags().decorations);
  EXPECT_EQ(menubar->title(), "Tessary");
  EXPECT_EQ(t.page("menubar")->url(), "http://tessary.localhost/?window=menubar");

  // The "dev_" prefix is gone and the 32 hex digits come back in lower case, grouped 8-4-4-4-12.
  EXPECT_EQ(crash_reporting::crash_identity().device_id, "ffffffff-ffff-ffff-ffff-ffffffffffff");
  const auto marker =
      hang::run_marker_read(test::read_file(data() / "run-marker.json").value_or(""));
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, (hang::RunMarker{static_cast<std::uint32_t>(::getpid()), "0.1.674", {}, {}}));
  // The desktop entry lies in the applications folder directly under XDG_DATA_HOME, not in the
  // application's own data folder.
  EXPECT_TRUE(fs::exists(home_ / "data" / "applications" / "app.tessary.test-deep-link.desktop"));
  EXPECT_NE(log_text().find("[app_lib::computer::look][WARN] computer: accessibility trusted=true"),
            std::string::npos);
  hang::run_marker_remove();
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  // Linux lists each thread as a folder whose comm file holds the name and a newline. Names there
  // are cut at 15 characters, which "boot-watchdog" and "hang-watchdog" (13 each) fit. A thread
  // that ends during the walk may yield an empty name.
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = test::read_file(task.path() / "comm").value_or("");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

TEST_F(AppSetupTest, StartsTheBootAndHangWatchdogs) {
  // The test keeps its own reference so that it can report the page as mounted after start.
  auto health = std::make_shared<webview_health::WebviewHealth>();
  shell::Builder builder;
  builder.manage(health);
  builder.setup(app_setup);
  TestApp t(std::move(builder), context());
  t.start();
  // Each thread names itself once it runs.
  auto has = [](std::string_view name) {
    // Polls for about 5 seconds at most (250 times 20 ms).
    for (int i = 0; i < 250; ++i) {
      const auto names = thread_names();
      if (std::ranges::find(names, name) != names.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(has("boot-watchdog"));
  EXPECT_TRUE(has("hang-watchdog"));
  EXPECT_TRUE(webview_health::boot_watchdog_running().load());
  // A mounted page ends the boot watchdog at its next tick.
  health->set_mounted();
  // Allows about 2 seconds (100 times 20 ms) for the tick and leaves as soon as the flag drops.
  for (int i = 0; i < 100 && webview_health::boot_watchdog_running().load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(webview_health::boot_watchdog_running().load());
  hang::run_marker_remove();
}

TEST_F(AppSetupTest, AFailedDeepLinkRegistrationIsOneWarning) {
  fs::create_directories(home_);
  // XDG_CONFIG_HOME names this path, so a plain file here keeps any folder from being made below
  // it.
  std::ofstream(home_ / "config") << "a file where the folder should be";
  shell::Builder builder;
  builder.setup(app_setup);
  TestApp t(std::move(builder), context());
  t.start();
  EXPECT_TRUE(t.app().get_window("menubar").has_value());
  const std::string log = log_text();
  EXPECT_NE(log.find("[app_lib][WARN] deep-link register_all failed (dev mode only?): cannot "
                     "create "),
            std::string::npos)
      << log;
  // The marker is armed after the registration step, so its file shows that start-up went on to
  // the end.
  EXPECT_TRUE(fs::exists(data() / "run-marker.json"));
  hang::run_marker_remove();
}

TEST_F(AppSetupTest, NoMenuBarWindowEndsStartUpBeforeTheMarker) {
  // The configured "menubar" window takes the label the hook needs, so creating its own fails and
  // start ends the process.
  EXPECT_DEATH(
      {
        shell::Builder builder;
        builder.setup(app_setup);
        TestApp t(std::move(builder), context({"main", "menubar"}));
        t.start();
      },
      "panic: error while running the setup hook: a window labelled \"menubar\" exists already");
  EXPECT_FALSE(fs::exists(data() / "run-marker.json"));
}

TEST_F(AppSetupTest, StartsTheUploadsWakeWatchFirst) {
  async::Runtime runtime(1, 1);  // destroyed last: the watch's sleep is handed back to it
  // Time stands still on this clock, so the watch's sleep stays pending and can be counted. Clock
  // and power are declared before the manager that uses them and therefore outlive it.
  async::ManualClock clock;
  platform::CountingPower power;
  auto manager = std::make_shared<uploads::UploadManager>(clock, power);
  shell::Builder builder;
  builder.manage(manager);
  builder.setup([&](shell::App& app) { return app_setup_on(app, runtime); });
  {
    TestApp t(std::move(builder), context());
    t.start();
    EXPECT_TRUE(async::testing::eventually([&] { return clock.pending_sleeps() == 1; }));
    // The three are the test's pointer, the application's managed one and the watch's.
    EXPECT_GE(manager.use_count(), 3) << "the watch holds its own reference";
  }
  // The application is gone by now, while the clock and power the watch may still use are alive.
  runtime.stop();
  hang::run_marker_remove();
}

TEST_F(AppSetupTest, NoUploadManagerEndsStartUp) {
  // The runtime is made inside the statement because a forked child keeps only the calling thread,
  // not a pool's workers.
  EXPECT_DEATH(
      {
        async::Runtime runtime(1, 1);
        shell::Builder builder;
        builder.setup([&](shell::App& app) { return app_setup_on(app, runtime); });
        TestApp t(std::move(builder), context());
        t.start();
      },
      "panic: error while running the setup hook: the upload manager is not managed");
  // The manager is looked up before the steps of app_setup, so none of them has run.
  EXPECT_FALSE(fs::exists(data() / "run-marker.json"));
}

}  // namespace
}  // namespace tessary::lib
