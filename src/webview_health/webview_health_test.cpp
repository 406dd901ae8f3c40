/*
 * Drives the page health code against a headless application: boot stages and pongs, the ping
 * check, the fatal message and the boot watchdog. Results are read back as Warn notes, page
 * events, page ids and queued dialogs, where a higher page id means a reload. Some flags and
 * counters are process-wide, so the fixture resets them before the application starts and waits
 * for a running watchdog at the end. Time is mostly fed in through time points and sleepers, so
 * long deadlines pass without waiting.
 */
#include "webview_health/webview_health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ui_last_seen.hpp"
#include "platform/headless/queued_dialogs.hpp"
#include "platform/session.hpp"
#include "quit_guard/quit_guard.hpp"
#include "shell/test_app.hpp"
#include "support/log_capture.hpp"

namespace tessary::webview_health {
namespace {

using namespace std::chrono_literals;
using platform::QueuedDialogs;
using shell::testing::LoopBlock;
using shell::testing::TestApp;

constexpr std::string_view kNote = "WARN app_lib::webview_health: webview health: ";

class WebviewHealthTest : public ::testing::Test {
 protected:
  // builder() runs while t_ is being initialised and reads health_, guard_ and dialogs_, so these
  // must stay declared above t_; members are built in declaration order. The pinned remote-session
  // answer gives the notes their fixed remote_session=false.
  WebviewHealthTest() : t_(builder(), shell::testing::test_context({"main", "source"})) {
    platform::is_remote_session_override(false);
    fatal_message_shown().store(false);
    modal_dialogs_open().store(0);
    modal_dialog_changed_ms().store(0);
    t_.start();
  }
  ~WebviewHealthTest() override {
    platform::is_remote_session_override(std::nullopt);
    // A boot watchdog a test started ends at its next tick once the page counts as mounted.
    health_->set_mounted();
    // Up to 100 waits of 20 ms, two seconds in total; without them a watchdog thread could run on
    // into the next test, which shares boot_watchdog_running.
    for (int i = 0; i < 100 && boot_watchdog_running().load(); ++i)
      std::this_thread::sleep_for(20ms);
  }

  shell::Builder builder() {
    shell::Builder b;
    b.manage(health_);
    b.manage(guard_);
    b.manage<platform::Dialogs>(dialogs_);
    return b;
  }

  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.starts_with(kNote)) out.push_back(line.substr(kNote.size()));
    }
    return out;
  }
  std::uint64_t main_page_id() { return t_.page("main")->page_id(); }
  std::vector<shell::headless::ReceivedEvent> pings() { return t_.page("main")->events(); }

  std::shared_ptr<WebviewHealth> health_ = std::make_shared<WebviewHealth>();
  std::shared_ptr<quit_guard::QuitGuard> guard_ = std::make_shared<quit_guard::QuitGuard>();
  std::shared_ptr<QueuedDialogs> dialogs_ = std::make_shared<QueuedDialogs>();
  test::LogCapture log_{{std::string(kHealthLogTarget)}};
  TestApp t_;
};

TEST_F(WebviewHealthTest, StagesAreCutToCharactersAndOnlyMainsCount) {
  const auto now = std::chrono::steady_clock::now();
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xC3\xA7";  // ç, two bytes each
  // 80 bytes go in and 64 are kept, which is 32 whole characters, so the expected text ends on a
  // character boundary.
  boot_stage_record(*health_, "main", forty, std::nullopt, now);
  EXPECT_EQ(health_->stage, forty.substr(0, 64));
  EXPECT_EQ(health_->stage_since, now);

  // The same word that mounts the page below is sent from another window first: it changes neither
  // the stage nor the mounted flag.
  boot_stage_record(*health_, "menubar", "mounted", std::nullopt, now + 1s);
  EXPECT_FALSE(health_->is_mounted());
  EXPECT_EQ(health_->stage, forty.substr(0, 64));

  boot_stage_record(*health_, "main", "mounted", std::nullopt, now + 2s);
  EXPECT_TRUE(health_->is_mounted());
  EXPECT_EQ(health_->stage, "mounted");
  EXPECT_TRUE(notes().empty());
}

TEST_F(WebviewHealthTest, APongFromAnyWindowMountsAndKeepsTheHighestNonce) {
  ui_last_seen_secs().store(0);
  ASSERT_TRUE(ui_pong(7, health_).has_value());
  // A late, lower nonce: 3 after 7 leaves last_pong at 7.
  ASSERT_TRUE(ui_pong(3, health_).has_value());
  EXPECT_TRUE(health_->is_mounted());
  EXPECT_EQ(health_->last_pong, 7u);
  EXPECT_GT(ui_last_seen_secs().load(), 0u);
}

TEST_F(WebviewHealthTest, AnErrorDetailIsCutThenRedactedAndNotedWithItsWindowOnly) {
  // The URL's user part ends exactly at the 200th character: cut first, the redaction sees
  // "https://user:pw@host" and keeps the host alone.
  const std::string detail =
      std::string(180, 'x') + "https://user:pw@host.example/secret/" + std::string(284, 'y');
  ASSERT_EQ(detail.size(), 500u);
  auto source = t_.app().get_webview("source");
  ASSERT_TRUE(source);
  ASSERT_TRUE(boot_stage("error", detail, health_, *source).has_value());
  EXPECT_EQ(notes(), std::vector<std::string>{"page error before mount: " + std::string(180, 'x') +
                                              "https://host window=source"});
  EXPECT_FALSE(health_->stage.has_value());
  EXPECT_FALSE(health_->is_mounted());
}

TEST_F(WebviewHealthTest, AMarkIsCountedOnTheMainLoopAndAnEarlyReleaseNever) {
  std::uint64_t now = 1'000;
  {
    // The clock is captured by reference, so moving now to 5'000 before the scope ends gives the
    // release a different stamp from the opening one.
    ModalDialogMark mark = modal_dialog_mark(t_.app(), [&] { return now; });
    t_.idle();
    EXPECT_EQ(modal_dialogs_open().load(), 1u);
    EXPECT_EQ(modal_dialog_changed_ms().load(), 1'000u);
    now = 5'000;
  }
  EXPECT_EQ(modal_dialogs_open().load(), 0u);
  EXPECT_EQ(modal_dialog_changed_ms().load(), 5'000u);

  {
    // While the loop is blocked the mark cannot be counted, so release() comes first. Had it been
    // counted later, the change time would read 5'001 instead of 5'000.
    LoopBlock block(t_.app());
    ModalDialogMark mark = modal_dialog_mark(t_.app(), [&] { return now + 1; });
    mark.release();
  }
  t_.idle();
  EXPECT_EQ(modal_dialogs_open().load(), 0u);
  EXPECT_EQ(modal_dialog_changed_ms().load(), 5'000u);
}

TEST_F(WebviewHealthTest, TheFatalMessageGoesUpOnceHoldingItsMarkUntilClosed) {
  fatal_window_message(t_.app());
  fatal_window_message(t_.app());
  t_.idle();
  const auto open = dialogs_->open_messages();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].kind, platform::MessageKind::kError);
  EXPECT_EQ(open[0].title, "Tessary");
  EXPECT_EQ(open[0].text,
            "Tessary could not display its window.\n\nPlease quit Tessary from the tray icon (or "
            "restart your computer) and open it again. If this keeps happening, contact "
            "support@tessary.app \u2014 we have been notified.");
  // The dialog holds one mark from its opening until close(), after which the count is zero again.
  EXPECT_EQ(modal_dialogs_open().load(), 1u);
  ASSERT_TRUE(dialogs_->close(open[0].id));
  EXPECT_EQ(modal_dialogs_open().load(), 0u);
}

TEST_F(WebviewHealthTest, TheFatalMessageIsNeverShownWhileMounted) {
  health_->set_mounted();
  fatal_window_message(t_.app());
  t_.idle();
  EXPECT_TRUE(dialogs_->open_messages().empty());
  EXPECT_FALSE(fatal_message_shown().load());
}

// A sleeper that plays the page during each wait.
struct PlayedWaits {
  std::vector<std::chrono::milliseconds> waits;
  std::function<void(std::size_t)> during;
  // Returns at once instead of sleeping, and hands during the 1-based number of the wait just
  // recorded. The sleeper holds this object's address, so the PlayedWaits must outlive the check
  // that uses it.
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds wait) {
      waits.push_back(wait);
      if (during) during(waits.size());
    };
  }
};

TEST_F(WebviewHealthTest, AHealthCheckEndsAtTheFirstAnswerAndALaterPongAnswersEarlierPings) {
  struct Case {
    const char* name;
    std::function<void(std::size_t)> during;
    std::vector<std::chrono::milliseconds> want_waits;
  };
  // Nonces run on across the cases. The first sends ping 1 and gets pong 1; the second sends 2,
  // hears nothing for 3000 ms, sends 3 and gets pong 8, which answers it although no ping 8 was
  // sent.
  const Case cases[] = {
      {"answer in the first wait",
       [&](std::size_t) { ui_pong(health_->ping_seq, health_); },
       {3000ms}},
      {"a later pong in the second wait",
       [&](std::size_t n) {
         if (n == 2) ui_pong(health_->ping_seq + 5, health_);
       },
       {3000ms, 5000ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    health_->set_mounted();
    const std::uint64_t page = main_page_id();
    const std::size_t pinged = pings().size();
    PlayedWaits played{{}, c.during};
    webview_health_check_run(t_.app(), "why", played.sleeper());
    t_.idle();
    EXPECT_EQ(played.waits, c.want_waits);
    EXPECT_EQ(pings().size() - pinged, c.want_waits.size());
    EXPECT_TRUE(notes().empty());
    EXPECT_EQ(main_page_id(), page);
  }
}

TEST_F(WebviewHealthTest, AnUnansweredCheckReloadsUnlessWorkIsUnsaved) {
  health_->set_mounted();
  guard_->unsaved.store(true);
  PlayedWaits quiet;
  const std::uint64_t page = main_page_id();
  webview_health_check_run(t_.app(), "main page did not answer after relaunch", quiet.sleeper());
  t_.idle();
  EXPECT_EQ(pings(), (std::vector<shell::headless::ReceivedEvent>{{"tessary://ping", "1"},
                                                                  {"tessary://ping", "2"}}));
  EXPECT_EQ(notes(), std::vector<std::string>{"main page did not answer after relaunch "
                                              "remote_session=false action=none_unsaved"});
  EXPECT_EQ(main_page_id(), page);
  EXPECT_TRUE(health_->is_mounted());
  EXPECT_FALSE(boot_watchdog_running().load());

  guard_->unsaved.store(false);
  webview_health_check_run(t_.app(), "main page did not answer after relaunch", quiet.sleeper());
  t_.idle();
  EXPECT_EQ(notes().back(),
            "main page did not answer after relaunch remote_session=false action=reload");
  // The reload makes a new page, which has to mount again, so the flag is cleared and a boot
  // watchdog starts; the fixture's destructor ends it.
  EXPECT_GT(main_page_id(), page);
  EXPECT_FALSE(health_->is_mounted());
  EXPECT_TRUE(boot_watchdog_running().load());
}

TEST_F(WebviewHealthTest, ACheckOfAnUnmountedPageOrAGoneLoopDoesNothing) {
  PlayedWaits played;
  webview_health_check(t_.app(), "why", played.sleeper());
  t_.idle();
  EXPECT_TRUE(pings().empty());

  health_->set_mounted();
  // With the loop finished no ping can be delivered, so the check returns before its first wait
  // even though the page is mounted.
  t_.app().exit(0);
  ASSERT_TRUE(t_.join());
  webview_health_check_run(t_.app(), "why", played.sleeper());
  EXPECT_TRUE(played.waits.empty());
  {
    // Set directly, under the lock that guards it, because the next tick must not stop merely for
    // finding the page mounted.
    std::lock_guard lock(health_->mutex);
    health_->mounted = false;
  }
  const auto now = std::chrono::steady_clock::now();
  // 30 s is past the 20 s deadline, so a live application would get a note here; the finished one
  // just stops the watchdog.
  EXPECT_FALSE(BootWatchdog(t_.app(), now).tick(now + 30s));
  EXPECT_TRUE(notes().empty());
}

class BootWatchdogTest : public WebviewHealthTest {
 protected:
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();

  // Ticks every 500 ms from `from` up to `to` (inclusive); the time of the first tick that
  // stopped the watchdog, if any.
  std::optional<std::chrono::milliseconds> run(BootWatchdog& w, std::chrono::milliseconds from,
                                               std::chrono::milliseconds to) {
    for (auto at = from; at <= to; at += 500ms) {
      if (!w.tick(t0_ + at)) return at;
      // Lets work the tick posted finish before the next one. The tick that stops returns earlier,
      // so callers that look at its effects call idle() themselves.
      t_.idle();
    }
    return std::nullopt;
  }
};

TEST_F(BootWatchdogTest, ReloadsAtTwentyWholeSecondsThenShowsTheFatalMessageOnce) {
  BootWatchdog w(t_.app(), t0_);
  const std::uint64_t page = main_page_id();
  EXPECT_FALSE(run(w, 500ms, 19'500ms));
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(w.tick(t0_ + 20'000ms));
  t_.idle();
  EXPECT_EQ(notes(), std::vector<std::string>{
                         "main page did not mount stage=none attempt=0 remote_session=false"});
  EXPECT_GT(main_page_id(), page);

  boot_stage_record(*health_, "main", "loading", std::nullopt, t0_ + 21'000ms);
  // The stage reported at 21 s restarts the count, so the second timeout falls at 21 + 20 = 41 s,
  // not at 40 s. This one ends the watchdog with the fatal message.
  EXPECT_EQ(run(w, 20'500ms, 60'000ms), 41'000ms);
  t_.idle();
  EXPECT_EQ(notes().back(), "main page did not mount stage=loading attempt=1 remote_session=false");
  EXPECT_EQ(notes().size(), 2u);
  EXPECT_EQ(dialogs_->open_messages().size(), 1u);
}

TEST_F(BootWatchdogTest, FreshStagesPostponeTheDeadlineAndARepeatedStageDoesNot) {
  BootWatchdog fresh(t_.app(), t0_);
  // Twelve stages 5 s apart cover 60 s, three deadlines long, with ticks every 500 ms throughout;
  // no tick comes 20 s after the newest stage.
  for (int i = 1; i <= 12; ++i) {
    boot_stage_record(*health_, "main", "stage-" + std::to_string(i), std::nullopt,
                      t0_ + std::chrono::seconds(5 * i));
    EXPECT_FALSE(run(fresh, std::chrono::seconds(5 * i) - 4'500ms, std::chrono::seconds(5 * i)));
  }
  EXPECT_TRUE(notes().empty());
}

TEST_F(BootWatchdogTest, ARepeatedStageTimesOutTwentySecondsAfterItsFirstReport) {
  BootWatchdog w(t_.app(), t0_);
  // All six reports are in before the first tick. The stage's time stays at the first one, 5 s,
  // which puts the timeout at 25 s; counted from the last it would be 50 s.
  for (auto at = 5s; at <= 30s; at += 5s) {
    boot_stage_record(*health_, "main", "loading", std::nullopt, t0_ + at);
  }
  EXPECT_FALSE(run(w, 500ms, 24'500ms));
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(w.tick(t0_ + 25'000ms));
  EXPECT_EQ(notes(), std::vector<std::string>{
                         "main page did not mount stage=loading attempt=0 remote_session=false"});
}

TEST_F(BootWatchdogTest, MountingStopsItAndASecondStartLeavesTheRunningOne) {
  BootWatchdog w(t_.app(), t0_);
  boot_stage_record(*health_, "main", "mounted", std::nullopt, t0_ + 1s);
  EXPECT_FALSE(w.tick(t0_ + 30s));
  EXPECT_TRUE(notes().empty());

  {
    std::lock_guard lock(health_->mutex);
    health_->mounted = false;
  }
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> sleeps{0};
  // Holds the watchdog's thread in its first sleep until the gate opens. It refers to sleeps on
  // this stack, so the test waits for the watchdog to end before returning.
  Sleeper held = [&, open](std::chrono::milliseconds) {
    ++sleeps;
    open.wait();
  };
  boot_watchdog_start(t_.app(), held);
  boot_watchdog_start(t_.app(), held);
  for (int i = 0; i < 100 && sleeps.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sleeps.load(), 1);
  EXPECT_TRUE(boot_watchdog_running().load());
  // Mounted before the gate opens, so the tick after the sleep ends the loop; the other way round
  // it could sleep again.
  health_->set_mounted();
  gate.set_value();
  for (int i = 0; i < 200 && boot_watchdog_running().load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(boot_watchdog_running().load());
  EXPECT_EQ(sleeps.load(), 1);
}

}  // namespace
}  // namespace tessary::webview_health
