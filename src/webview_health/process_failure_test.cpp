/*
 * Runs the process-failure handler against a headless application and checks the action it
 * returns, the note it logs and its effect on pages, message boxes and the restart marker. Two
 * plain tests cover the pure helpers. The others share a fixture with a fake clock, Unix time,
 * data folder and restart, so minutes pass by adding to a member. Failures go straight to the
 * handler, mainly through fail(); the last test reaches it through the attached watcher instead.
 */
#include "webview_health/process_failure.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/queued_dialogs.hpp"
#include "quit_guard/quit_guard.hpp"
#include "shell/test_app.hpp"
#include "support/log_capture.hpp"
#include "webview_health/webview_health.hpp"

namespace tessary::webview_health {
namespace {

using namespace std::chrono_literals;
using Kind = shell::ProcessFailure::Kind;

// The window slides: at 299 s both grants still count, so the request is refused and not recorded.
// At 300 s the first drops out while the one from 1 s is 299 s old, so one request passes and the
// next at the same instant does not.
TEST(ReloadBudget, GrantsTwoReloadsInFiveMinutes) {
  WebviewFailureRecord record;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_TRUE(reload_budget_take(record, t0));
  EXPECT_TRUE(reload_budget_take(record, t0 + 1s));
  EXPECT_FALSE(reload_budget_take(record, t0 + 299s));
  EXPECT_EQ(record.recent_reloads.size(), 2u);
  EXPECT_TRUE(reload_budget_take(record, t0 + 300s)) << "the first one is 300 s old";
  EXPECT_FALSE(reload_budget_take(record, t0 + 300s));
}

TEST(ProcessFailureNames, KindsAndMarkerTexts) {
  EXPECT_EQ(process_failure_kind_name(0), "browser_exited");
  EXPECT_EQ(process_failure_kind_name(3), "frame_render_exited");
  EXPECT_EQ(process_failure_kind_name(6), "gpu_exited");
  EXPECT_EQ(process_failure_kind_name(4), "other_4");
  // Surrounding whitespace is accepted, but digits followed by letters give 0 rather than 17000,
  // and so does a signed number.
  EXPECT_EQ(restart_marker_value(" 123\n"), 123u);
  EXPECT_EQ(restart_marker_value("17000abc"), 0u);
  EXPECT_EQ(restart_marker_value("letters"), 0u);
  EXPECT_EQ(restart_marker_value(""), 0u);
  EXPECT_EQ(restart_marker_value("-5"), 0u);
}

class ProcessFailed : public testing::Test {
 protected:
  ProcessFailed() {
    // This flag is process-wide and outlives the fixture; without the reset, a message shown by
    // one test would silence the next.
    fatal_message_shown().store(false);
    dialogs_->on_shown([this](const platform::QueuedDialogs::Shown&) { ++messages_; });
    shell::Builder builder;
    builder.manage(health_).manage(guard_).manage<platform::Dialogs>(dialogs_);
    app_.emplace(std::move(builder));
    app_->start();
    env_.steady_now = [this] { return now_; };
    env_.unix_secs = [this] { return unix_secs_; };
    env_.shutting_down = [] { return false; };
    env_.local_data_dir = [this] { return std::optional(folder_); };
    env_.restart = [this](const shell::App&) { ++restarts_; };
    std::filesystem::remove_all(folder_);
  }
  ~ProcessFailed() override {
    std::filesystem::remove_all(folder_);
    // A reload of "main" started a boot watchdog; it ends at its next tick once the loop has.
    app_.reset();
    // Waits at most 300 x 10 ms = 3 s, which spans several 500 ms ticks. The running flag is
    // process-wide, so a leftover watchdog would keep the next test from starting its own.
    for (int i = 0; i < 300 && boot_watchdog_running().load(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // The action, and the note's line when one was written.
  std::pair<std::string, std::string> fail(std::string_view label, Kind kind, int exit_code = 0,
                                           std::optional<int> kind_value = std::nullopt) {
    test::LogCapture log({"app_lib::webview_health"});
    auto webview = app_->app().get_webview(label);
    shell::ProcessFailure failure{.kind = kind, .exit_code = exit_code, .kind_value = kind_value};
    std::string action =
        webview_process_failed(app_->app(), *webview, "unknown", failure, env_, state_);
    // The message box is posted to the loop, so the loop has to run before callers read the lines
    // and counters.
    app_->idle();
    auto lines = log.lines();
    return {action, lines.empty() ? "" : lines.back()};
  }
  std::string action(std::string_view label, Kind kind) { return fail(label, kind).first; }

  std::uint64_t page_of(std::string_view label) { return app_->page(label)->page_id(); }

  std::shared_ptr<WebviewHealth> health_ = std::make_shared<WebviewHealth>();
  std::shared_ptr<quit_guard::QuitGuard> guard_ = std::make_shared<quit_guard::QuitGuard>();
  std::shared_ptr<platform::QueuedDialogs> dialogs_ = std::make_shared<platform::QueuedDialogs>();
  std::atomic<int> messages_{0};
  int restarts_ = 0;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000s;
  std::uint64_t unix_secs_ = 1'700'000'000;
  // The process id keeps parallel runs apart. Tests in one process share the folder, so it is
  // removed before and after each; a leftover marker could turn an expected restart into a dialog.
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("tessary-failure-" + std::to_string(getpid()));
  FailureEnv env_;
  // Used in place of the process-wide state, so reload budgets and the browser-exit flag do not
  // carry over between tests.
  ProcessFailureState state_;
  std::optional<shell::testing::TestApp> app_;
};

TEST_F(ProcessFailed, TheNoteCarriesEveryFieldInOrder) {
  EXPECT_EQ(fail("main", Kind::kGpuExited, -1).second,
            "WARN app_lib::webview_health: webview health: webview2 process failed "
            "kind=gpu_exited reason=0 exit_code=0xffffffff process= window=main runtime=unknown "
            "remote_session=false action=none");
  auto [unknown, line] = fail("main", Kind::kOther);
  EXPECT_EQ(unknown, "none");
  EXPECT_NE(line.find("kind=unknown "), std::string::npos) << line;
  EXPECT_NE(fail("main", Kind::kOther, 0, 4).second.find("kind=other_4 "), std::string::npos);
}

TEST_F(ProcessFailed, MainRendererExitsReloadTwiceThenShowTheFatalMessageOnce) {
  guard_->unsaved = true;  // only an unresponsive renderer asks the quit guard
  const std::uint64_t first = page_of("main");
  EXPECT_EQ(action("main", Kind::kRenderExited), "reload");
  now_ += 60s;
  EXPECT_EQ(action("main", Kind::kRenderExited), "reload");
  EXPECT_EQ(page_of("main"), first + 2);
  now_ += 60s;
  EXPECT_EQ(action("main", Kind::kRenderExited), "dialog");
  EXPECT_EQ(page_of("main"), first + 2);
  EXPECT_EQ(messages_, 1);
  // The action is still "dialog", but the flag set by the first message keeps a second box from
  // going up.
  EXPECT_EQ(action("main", Kind::kRenderExited), "dialog");
  EXPECT_EQ(messages_, 1);
}

TEST_F(ProcessFailed, AMenubarGivenUpOnWhileTheMainPageIsMountedShowsNoMessage) {
  // A mounted main page makes fatal_window_message return early, and a menubar failure leaves that
  // mark alone, so the action reads "dialog" while no box appears.
  health_->set_mounted();
  EXPECT_EQ(action("menubar", Kind::kRenderExited), "reload");
  EXPECT_EQ(action("menubar", Kind::kRenderExited), "reload");
  EXPECT_EQ(action("menubar", Kind::kRenderExited), "dialog");
  EXPECT_EQ(messages_, 0);
  EXPECT_TRUE(health_->is_mounted());
}

TEST_F(ProcessFailed, AnUnresponsiveRendererIsActedOnAfterSixtySeconds) {
  EXPECT_EQ(fail("main", Kind::kRenderUnresponsive),
            (std::pair<std::string, std::string>{"none", ""}));
  now_ += 30s;
  EXPECT_EQ(fail("main", Kind::kRenderUnresponsive).second, "");
  now_ += 30s;
  // The events at 0, 30 and 60 s are less than 45 s apart, so they form one episode, and the third
  // reaches the 60 s needed to act.
  EXPECT_EQ(action("main", Kind::kRenderUnresponsive), "reload");

  for (int i = 0; i < 4; ++i) {  // 50 s apart: every event starts a new episode
    now_ += 50s;
    EXPECT_EQ(fail("source", Kind::kRenderUnresponsive).second, "");
  }
}

TEST_F(ProcessFailed, UnsavedWorkKeepsAnUnresponsivePage) {
  guard_->unsaved = true;
  const std::uint64_t first = page_of("main");
  // The events come at 0, 30, 60 and 90 s. The last still gives "none_unsaved", so holding back
  // does not restart the 60 s count.
  for (const char* expected : {"none", "none", "none_unsaved", "none_unsaved"}) {
    EXPECT_EQ(action("main", Kind::kRenderUnresponsive), expected);
    now_ += 30s;
  }
  EXPECT_EQ(page_of("main"), first);
}

TEST_F(ProcessFailed, ABrowserExitRestartsAtMostOnceInTenMinutes) {
  EXPECT_EQ(action("main", Kind::kBrowserExited), "restart");
  EXPECT_EQ(restarts_, 1);
  std::ifstream in(folder_ / "webview-restart.marker", std::ios::binary);
  std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(marker, "1700000000");
  EXPECT_EQ(action("menubar", Kind::kBrowserExited), "none") << "one report per process acts";

  // A fresh state stands for the relaunched process, which leaves the marker file as the only
  // memory of the restart; 599 s is one short of the required spacing.
  ProcessFailureState next_process;
  unix_secs_ += 599;
  test::LogCapture log({"app_lib::webview_health"});
  auto webview = app_->app().get_webview("main");
  EXPECT_EQ(webview_process_failed(app_->app(), *webview, "unknown", {.kind = Kind::kBrowserExited},
                                   env_, next_process),
            "dialog");
  EXPECT_EQ(restarts_, 1);
}

TEST_F(ProcessFailed, AMarkerThatDoesNotReadAllowsTheRestart) {
  std::filesystem::create_directories(folder_);
  // This text reads as time 0, which lies far more than 600 s back.
  std::ofstream(folder_ / "webview-restart.marker") << "soon";
  EXPECT_EQ(action("main", Kind::kBrowserExited), "restart");
}

TEST_F(ProcessFailed, TheAttachedWatcherHearsTheHeadlessPagesFailures) {
  test::LogCapture log({"app_lib::webview_health"});
  auto webview = app_->app().get_webview("source");
  webview_failure_attach(*webview, "unknown", env_);
  app_->page("source")->fail_process(6, 2, 1, std::string(100, 'x'));
  app_->idle();
  ASSERT_EQ(log.lines().size(), 1u);
  // The 100-character description is cut to 80. The expected text goes on with the window field
  // right after the 80th x, so a longer cut would fail.
  EXPECT_NE(log.lines()[0].find("kind=gpu_exited reason=2 exit_code=0x1 process=" +
                                std::string(80, 'x') + " window=source"),
            std::string::npos)
      << log.lines()[0];
}

}  // namespace
}  // namespace tessary::webview_health
