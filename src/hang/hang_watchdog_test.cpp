/*
 * Steps the watchdog by hand on a simulated clock, so that minutes of silence take no real
 * waiting. The fixture owns a test application, resets the process-wide cells and captures the
 * log. A tick moves the clock, runs the watchdog and then lets the main loop handle the posted
 * probe, unless the test has blocked that loop. The tests read the results from the logged events,
 * the run marker file and the recorded health checks.
 */
#include "hang/hang_watchdog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ui_last_seen.hpp"
#include "base/unix_time.hpp"
#include "hang/run_marker.hpp"
#include "platform/session.hpp"
#include "shell/test_app.hpp"
#include "support/log_capture.hpp"
#include "support/read_file.hpp"

namespace tessary::hang {
namespace {

using shell::testing::LoopBlock;
using shell::testing::TestApp;
using webview_health::WebviewHealth;

// What precedes the event's name in a log line; events() cuts it off.
constexpr std::string_view kEvent = "WARN app_lib::webview_health: webview health: ";

// Each limit belongs to the higher bucket, so both sides of every edge are listed.
TEST(HangBucket, ChangesAtEachEdge) {
  struct Case {
    std::uint64_t ms;
    std::string_view bucket;
  };
  const Case cases[] = {{0, "0-10s"},       {9'999, "0-10s"},   {10'000, "10-30s"},
                        {29'999, "10-30s"}, {30'000, "30-60s"}, {59'999, "30-60s"},
                        {60'000, "1-5m"},   {299'999, "1-5m"},  {300'000, "5m+"},
                        {UINT64_MAX, "5m+"}};
  for (const Case& c : cases) EXPECT_EQ(hang_bucket(c.ms), c.bucket) << c.ms;
}

// The order of the members matters. The health object and the clock come before the application
// because building and running it uses them, and the loop block comes last so that it is released
// before the application is destroyed.
class HangWatchdogTest : public ::testing::Test {
 protected:
  HangWatchdogTest() : t_(builder(), shell::testing::test_context({"main", "menubar"})) {
    // Fixes the remote_session field to false whatever session the tests run in. The cells below
    // outlive a single test and would carry its state into the next.
    platform::is_remote_session_override(false);
    page_visible_flag().store(true);
    main_probe_pending_ms().store(0);
    main_last_answer_ms().store(0);
    main_visible_since_ms().store(0);
    webview_health::modal_dialogs_open().store(0);
    webview_health::modal_dialog_changed_ms().store(0);
    ui_last_seen_secs().store(now_ / 1000);
    std::filesystem::create_directories(dir_);
    arm_marker();
    t_.start();
    watchdog_.emplace(
        t_.app(), now_, [this] { return now_.load(); },
        [this](const shell::App&, std::string reason) { checks_.push_back(std::move(reason)); });
  }
  ~HangWatchdogTest() override {
    platform::is_remote_session_override(std::nullopt);
    RunMarkerCell& cell = run_marker_cell();
    std::lock_guard lock(cell.mutex);
    cell.state.reset();
    std::filesystem::remove_all(dir_);
  }

  // Called while t_ is being initialized, so it may use only members declared above t_. Managing
  // health_ is what lets the watchdog find it as application state.
  shell::Builder builder() {
    shell::Builder b;
    b.manage(health_);
    return b;
  }

  void arm_marker() {
    RunMarkerCell& cell = run_marker_cell();
    std::lock_guard lock(cell.mutex);
    cell.state = RunMarkerState{.path = marker_path(),
                                .version = "0.1.674",
                                .pid = 42,
                                .enabled = true,
                                .write_failure_logged = false,
                                .last_written = std::nullopt};
  }
  std::filesystem::path marker_path() const { return dir_ / "run-marker.json"; }
  // Gives nullopt both for a missing file and for one that does not parse.
  std::optional<RunMarker> marker() const {
    auto bytes = test::read_file(marker_path());
    if (!bytes) return std::nullopt;
    auto parsed = run_marker_read(*bytes);
    return parsed ? std::optional<RunMarker>(*parsed) : std::nullopt;
  }

  // One tick a second later; the main loop runs what was posted unless it is blocked.
  void tick(std::uint64_t step_ms = 1000) {
    now_ += step_ms;
    ASSERT_TRUE(watchdog_->tick(now_));
    // Waiting for the loop to go idle makes the probe answer at this tick's time, but it cannot be
    // done while the loop is blocked.
    if (!block_) t_.idle();
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }
  void block() { block_.emplace(t_.app()); }
  // The wait lets a probe posted during the block run now, stamped with the current simulated
  // time.
  void unblock() {
    block_.reset();
    t_.idle();
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.starts_with(kEvent)) out.push_back(line.substr(kEvent.size()));
    }
    return out;
  }

  // Whole seconds, because the page's clock is kept in seconds and must convert back to the same
  // value. It is atomic because the probe reads it on the main loop while the test advances it.
  std::atomic<std::uint64_t> now_{unix_time_millis() / 1000 * 1000};
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("hang-watchdog-test-" + std::to_string(::getpid()));
  std::shared_ptr<WebviewHealth> health_ = std::make_shared<WebviewHealth>();
  std::vector<std::string> checks_;
  test::LogCapture log_{{"app_lib::webview_health"}};
  TestApp t_;
  std::optional<HangWatchdog> watchdog_;
  std::optional<LoopBlock> block_;
};

// The answer comes at 1 s, so the four ticks up to 5 s see at most 4 s of silence and the tick at
// 6 s sees the 5 s that make a hang. After two more ticks the waiting probe answers at 8 s, and
// the tick at 9 s logs the recovery. The hang is counted from 1 s, so it lasted 8 s and falls in
// "0-10s".
TEST_F(HangWatchdogTest, ASevenSecondBlockIsOneHangThenItsRecovery) {
  tick();  // the probe answers at start + 1 s
  const std::uint64_t last_answer = now_;
  ASSERT_EQ(main_last_answer_ms().load(), last_answer);
  EXPECT_EQ(marker()->hung_since, std::nullopt);
  block();
  ticks(4);
  EXPECT_TRUE(events().empty());
  tick();
  EXPECT_EQ(events(), std::vector<std::string>{"app_hang area=hang remote_session=false"});
  EXPECT_EQ(marker()->hung_since, last_answer);
  ticks(2);
  unblock();
  tick();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"app_hang area=hang remote_session=false",
                                      "app_hang_recovered area=hang hang_duration=0-10s"}));
  EXPECT_EQ(marker()->hung_since, std::nullopt);
  EXPECT_EQ(marker()->hung_seen_at, std::nullopt);
  ticks(10);
  EXPECT_EQ(events().size(), 2u);
}

// The hang shows from the fifth of the 180 ticks, leaving 176 s, or about 88 rewrites two seconds
// apart; more than 80 are asked for. The recovery comes 181 s after the last answer, hence "1-5m".
TEST_F(HangWatchdogTest, AThreeMinuteBlockRewritesTheMarkerEveryTwoSeconds) {
  tick();
  block();
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 180; ++i) {
    tick();
    auto m = marker();
    ASSERT_TRUE(m);
    if (m->hung_seen_at && (seen.empty() || seen.back() != *m->hung_seen_at)) {
      seen.push_back(*m->hung_seen_at);
    }
  }
  ASSERT_GT(seen.size(), 80u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 2000u);
  unblock();
  tick();
  EXPECT_EQ(events().back(), "app_hang_recovered area=hang hang_duration=1-5m");
}

// The first probe has been answered, so the tick after the block posts a new one. At 59 s it is
// still the same probe; at 60 s the limit is reached and the pending time moves.
TEST_F(HangWatchdogTest, TheProbeIsPostedAgainOnlyAfterSixtySeconds) {
  tick();
  block();
  tick();
  const std::uint64_t posted = now_;
  EXPECT_EQ(main_probe_pending_ms().load(), posted);
  ticks(59);
  EXPECT_EQ(main_probe_pending_ms().load(), posted);
  tick();
  EXPECT_EQ(main_probe_pending_ms().load(), posted + 60'000);
}

TEST_F(HangWatchdogTest, AModalDialogIsNoHangAndExcusesStallsUntilASecondAfterIt) {
  tick();
  auto mark = webview_health::modal_dialog_mark(t_.app(), [this] { return now_.load(); });
  t_.idle();
  block();  // the dialog runs its own loop on the main thread
  for (int i = 0; i < 60; ++i) {
    tick();
    EXPECT_TRUE(stall_excused_at(1000, now_));
  }
  mark.release();
  // The excuse still holds exactly 1,000 ms after the dialog and ends one millisecond later.
  EXPECT_TRUE(stall_excused_at(1000, now_ + 1000));
  EXPECT_FALSE(stall_excused_at(1000, now_ + 1001));
  unblock();
  ticks(20);
  EXPECT_TRUE(events().empty());
}

// The hour's gap is far above the 4 s allowed between ticks, so the late tick restarts the
// baseline instead of reporting a hang.
TEST_F(HangWatchdogTest, AnHourOfSleepIsNoHangAndExcusesASecondAfterWaking) {
  tick();
  tick(3'600'000);
  EXPECT_EQ(webview_health::modal_dialog_changed_ms().load(), now_);
  EXPECT_TRUE(stall_excused_at(1000, now_ + 1000));
  EXPECT_FALSE(stall_excused_at(1000, now_ + 1001));
  ticks(10);
  EXPECT_TRUE(events().empty());
}

TEST_F(HangWatchdogTest, TheLoopEndsWhenTheProbeCannotBePostedOrTheAppIsGone) {
  tick();
  t_.app().exit(0);
  ASSERT_TRUE(t_.join());
  // A pending probe only 1 s old is not posted again, so this call ends through the finished-loop
  // check. With the cell back at 0, the next call tries to post and ends because that fails.
  main_probe_pending_ms().store(now_);  // a probe the ended loop never ran
  EXPECT_FALSE(watchdog_->tick(now_ + 1000));
  main_probe_pending_ms().store(0);
  EXPECT_FALSE(watchdog_->tick(now_ + 2000));
  EXPECT_TRUE(events().empty());
}

// The window counts as shown from the first probe at 1 s, so 15 ticks give 14 s of silence and the
// sixteenth gives 15 s. Thirty further ticks add nothing because the page's clock has not changed.
TEST_F(HangWatchdogTest, ASilentShownPageIsOneRendererHangPerClockValue) {
  health_->set_mounted();
  ticks(15);
  EXPECT_TRUE(events().empty());
  tick();  // 16 s: the page has been watched since the first probe, 15 s ago
  EXPECT_EQ(events(), std::vector<std::string>{"renderer_hang area=hang silent_for=10-30s"});
  EXPECT_EQ(checks_, std::vector<std::string>{"main page did not answer after renderer_hang"});
  ticks(30);
  EXPECT_EQ(events().size(), 1u);

  ui_last_seen_secs().store(now_ / 1000);  // the page speaks once, then falls silent again
  ticks(14);
  EXPECT_EQ(events().size(), 1u);
  tick();
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(checks_.size(), 2u);
}

// Each way of hiding the page must stop the count and restart it on showing. After 40 silent ticks
// the page is shown, the next probe records the time, and the report is due 15 s after that, not
// 15 s after the page last spoke.
TEST_F(HangWatchdogTest, AMinimizedHiddenOrSelfHiddenPageNeverHangsAndCountsFromBeingShown) {
  struct Case {
    const char* name;
    std::function<void()> hide;
    std::function<void()> show;
  };
  auto main = *t_.app().get_window("main");
  auto webview = *t_.app().get_webview("main");
  const Case cases[] = {
      {"minimized", [&] { main.minimize(); }, [&] { main.unminimize(); }},
      {"hidden", [&] { main.hide(); }, [&] { main.show(); }},
      {"the page says it is hidden",
       [&] {
         ASSERT_TRUE(ui_heartbeat(false, health_, webview));
         ui_last_seen_secs().store(now_ / 1000);  // the heartbeat's time on this test's clock
       },
       [&] { ASSERT_TRUE(ui_heartbeat(true, health_, webview)); }},
  };
  health_->set_mounted();
  std::size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.hide();
    t_.idle();
    ticks(40);
    EXPECT_EQ(events().size(), reported);
    c.show();
    t_.idle();
    // The page last spoke before it was shown, and says nothing from here on.
    ui_last_seen_secs().store(now_ / 1000 - 5);
    tick();  // the probe sees the page shown
    ticks(14);
    EXPECT_EQ(events().size(), reported);
    tick();
    EXPECT_EQ(events().size(), ++reported);
  }
}

TEST_F(HangWatchdogTest, AHeartbeatCountsOnlyFromMain) {
  auto menubar = *t_.app().get_webview("menubar");
  // An old value that any real heartbeat would replace, so a write from the wrong webview would
  // show.
  ui_last_seen_secs().store(5);
  ASSERT_TRUE(ui_heartbeat(false, health_, menubar));
  EXPECT_EQ(ui_last_seen_secs().load(), 5u);
  EXPECT_TRUE(page_visible_flag().load());
  EXPECT_FALSE(health_->is_mounted());

  auto main = *t_.app().get_webview("main");
  ASSERT_TRUE(ui_heartbeat(false, health_, main));
  EXPECT_GT(ui_last_seen_secs().load(), 5u);
  EXPECT_FALSE(page_visible_flag().load());
  EXPECT_TRUE(health_->is_mounted());
}

// Announcing an exit removes the file and keeps ticks from writing it again. Calling the exit off
// creates no file by itself; the next tick does, with the process id set by the fixture.
TEST_F(HangWatchdogTest, AnExitAheadRemovesTheMarkerUntilItIsCalledOff) {
  tick();
  ASSERT_TRUE(marker());
  ASSERT_TRUE(run_marker_exit_ahead(true));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  tick();
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  ASSERT_TRUE(run_marker_exit_ahead(false));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  tick();
  ASSERT_TRUE(marker());
  EXPECT_EQ(marker()->pid, 42u);
}

}  // namespace
}  // namespace tessary::hang
