/*
 * Drives the computer-use code through a real ComputerState whose ports record what they are told.
 * A touch marks use as on, which shows a notice, asks for the Escape shortcut and starts a
 * watchdog; a clear, an idle timeout or a press of Escape ends the use. Watchdogs are coroutines
 * on an io_context that the test thread runs by hand, while other work goes to a one-thread pool.
 * A test therefore runs the loop, drains the pool, or both, before it checks results.
 */
#include "computer/escape.hpp"

#include <pthread.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/clock_sleep.hpp"
#include "base/async/manual_clock.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/ui_locale.hpp"
#include "computer/computer_state_test_support.hpp"
#include "platform/headless/recording_notifications.hpp"
#include "platform/headless/recording_shortcuts.hpp"
#include "support/log_capture.hpp"

namespace tessary::computer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Shortcut;
using platform::ShortcutState;
using Calls = std::vector<std::string>;

const std::string kAdaNotice = "Ada is using your computer \u00b7 press Esc to stop";

// A loaded state with recording ports, a one-thread blocking pool and the watchdog on a manual
// clock whose io_context the test runs.
class EscapeTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, and environment() reads the ports, io_ and clock_, so
  // those must stay declared above state_. pool_ comes later, and environment() takes just its
  // address; the load waits for the constructor body, when pool_ exists.
  EscapeTest() : state_(environment()) { testing::computer_state_load_here(state_, std::nullopt); }
  // The locale flag outlives the fixture, so a test that turns Turkish on would change the notice
  // text in later tests without this reset.
  ~EscapeTest() override { ui_locale_is_turkish() = false; }

  ComputerEnvironment environment() {
    ComputerEnvironment env;
    // Events can arrive on a pool thread, so the list is guarded by mutex_. The name of the
    // calling thread is stored with the event to let a test check where it was raised.
    env.emit = [this](std::string_view event, std::string_view) {
      // Linux limits a thread name to 16 bytes, terminating null included.
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex_);
      emitted_.push_back(std::string(event) + " on " + name);
    };
    env.executor = io_.get_executor();
    env.clock = &clock_;
    env.shortcuts = shortcuts_;
    env.notifications = notifications_;
    env.blocking = &pool_;
    return env;
  }

  // Waits until the blocking pool has run every job queued so far, and the jobs those queued.
  void drain() {
    // With one pool thread, a marker job finishes after the jobs queued before it. The first round
    // covers those, the second covers jobs they queued in turn, and the third goes one level
    // deeper.
    for (int round = 0; round < 3; ++round) {
      std::promise<void> done;
      pool_.submit([&] { done.set_value(); });
      done.get_future().wait();
    }
  }

  // Lets every watchdog started so far begin its sleep first.
  void advance(async::Clock::Duration by) {
    // A watchdog that has not reached its sleep yet would otherwise start counting from the time
    // after the advance.
    async::run_until_idle(io_);
    // The callback runs the loop as part of the advance, so a woken watchdog can look at the stamp
    // and go back to sleep.
    clock_.advance(by, [&] { async::run_until_idle(io_); });
    async::run_until_idle(io_);
    // Ending a use hands work to the pool, so callers can check the shortcut calls as soon as this
    // returns.
    drain();
  }

  // Returns a copy made under the lock, since a pool thread may still be appending.
  std::vector<std::string> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

  std::shared_ptr<platform::headless::RecordingShortcuts> shortcuts_ =
      std::make_shared<platform::headless::RecordingShortcuts>();
  std::shared_ptr<platform::headless::RecordingNotifications> notifications_ =
      std::make_shared<platform::headless::RecordingNotifications>();
  std::mutex mutex_;
  std::vector<std::string> emitted_;
  asio::io_context io_;
  async::ManualClock clock_;
  ComputerState state_;
  async::BlockingPool pool_{1};
};

// The touch by Bob falls inside the use that Ada began, so it adds neither a notice nor a second
// registration, and the notice keeps the first name.
TEST_F(EscapeTest, UseShowsOneNoticeAndHoldsEscOnce) {
  computer_in_use_touch(state_, "Ada");
  advance(1s);
  computer_in_use_touch(state_, "Bob");
  async::run_until_idle(io_);
  drain();
  EXPECT_EQ(notifications_->shown(),
            (std::vector<std::pair<std::string, std::string>>{{"Tessary", kAdaNotice}}));
  EXPECT_EQ(shortcuts_->calls(), Calls{"register Escape"});
  EXPECT_TRUE(state_.escape->registered());

  computer_in_use_clear(state_);
  drain();
  EXPECT_EQ(shortcuts_->calls(), (Calls{"register Escape", "unregister Escape"}));
  EXPECT_FALSE(state_.escape->registered());
}

TEST_F(EscapeTest, TwoIdleMinutesReleaseEsc) {
  computer_in_use_touch(state_, "Ada");
  drain();
  // One second short of the 120-second limit, so use is still on; the next second reaches the
  // limit and ends it.
  advance(119s);
  EXPECT_TRUE(state_.in_use.lock()->has_value());
  advance(1s);
  EXPECT_FALSE(state_.in_use.lock()->has_value());
  EXPECT_EQ(shortcuts_->calls(), (Calls{"register Escape", "unregister Escape"}));
  // No sleep left on the clock shows that the watchdog coroutine ended along with the use.
  EXPECT_EQ(clock_.pending_sleeps(), 0u);

  // A call moves the stamp: the watchdog counts from the latest one.
  computer_in_use_touch(state_, "Ada");
  // At the check below, 200 seconds have passed since the first touch but 100 since the second, so
  // use stays on. Another 30 make it 130 without a call, which is past the limit.
  advance(100s);
  computer_in_use_touch(state_, "Ada");
  advance(100s);
  EXPECT_TRUE(state_.in_use.lock()->has_value());
  advance(30s);
  EXPECT_FALSE(state_.in_use.lock()->has_value());
  // One notice for each of the two uses; the repeated touch within the second use added none.
  EXPECT_EQ(notifications_->shown().size(), 2u);
}

TEST_F(EscapeTest, AStampAheadOfTheClockEndsTheWatchdog) {
  computer_in_use_touch(state_, "Ada");
  *state_.in_use.lock() = clock_.steady_now() + 1h;
  // With the stamp an hour in the future, the watchdog finishes instead of sleeping on. Nothing is
  // then left to time the use out, which is why it is still on after 200 more seconds.
  advance(10s);
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
  advance(200s);
  EXPECT_TRUE(state_.in_use.lock()->has_value());
}

TEST_F(EscapeTest, OnlyAPressOfPlainEscDuringUseStops) {
  const Shortcut esc{0, "Escape"};
  shortcuts_->send(esc, ShortcutState::kPressed);  // not in use
  computer_in_use_touch(state_, "Ada");
  drain();
  // A release, Escape with Shift and a different key all arrive during use, and none of them may
  // raise the stop counter.
  shortcuts_->send(esc, ShortcutState::kReleased);
  shortcuts_->send(Shortcut{Shortcut::kShift, "Escape"}, ShortcutState::kPressed);
  shortcuts_->send(Shortcut{0, "A"}, ShortcutState::kPressed);
  drain();
  EXPECT_EQ(state_.stop_counter.value(), 0u);

  test::LogCapture log({std::string(kEscapeLogTarget)});
  // Starting the use may already have emitted events, so the count is taken here to find the first
  // one caused by the press.
  const std::size_t before = emitted().size();
  shortcuts_->send(esc, ShortcutState::kPressed);
  drain();
  EXPECT_EQ(state_.stop_counter.value(), 1u);
  EXPECT_FALSE(state_.in_use.lock()->has_value());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO app_lib::computer::escape: computer: Esc "
                                                  "pressed during computer use"});
  const auto events = emitted();
  // Has to be fatal, because the next line indexes the list at `before`.
  ASSERT_GT(events.size(), before);
  EXPECT_EQ(events[before], "computer-use:changed on tessary-block");
  EXPECT_EQ(shortcuts_->calls(), (Calls{"register Escape", "unregister Escape"}));
}

TEST_F(EscapeTest, TheSuspensionGivesUpEscAlsoWhenItsCoroutineIsDestroyed) {
  computer_in_use_touch(state_, "Ada");
  drain();
  asio::cancellation_signal cancel;
  bool sending = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // Lives in the coroutine frame: building it gives up Escape, and its destructor takes the
        // key back however the coroutine ends.
        EscapeSuspension suspended(state_);
        sending = true;
        co_await async::sleep_for(clock_, 1h);  // the key tool never finishes
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  async::run_until_idle(io_);
  ASSERT_TRUE(sending);
  // No drain() is needed here: the suspension has released the key by the time the loop is idle.
  EXPECT_EQ(shortcuts_->calls(), (Calls{"register Escape", "unregister Escape"}));
  EXPECT_FALSE(escape_wanted(state_));
  shortcuts_->send(Shortcut{0, "Escape"}, ShortcutState::kPressed);  // the agent's own Esc
  drain();
  EXPECT_EQ(state_.stop_counter.value(), 0u);

  // Cancelling ends the hour-long sleep early, so the coroutine unwinds and destroys `suspended`.
  // The third call below is that destructor registering Escape again.
  cancel.emit(asio::cancellation_type::terminal);
  async::run_until_idle(io_);
  EXPECT_EQ(shortcuts_->calls(),
            (Calls{"register Escape", "unregister Escape", "register Escape"}));
  EXPECT_TRUE(state_.escape->registered());
}

TEST_F(EscapeTest, FailuresAreLoggedAndTheNextSwitchTriesAgain) {
  test::LogCapture log({std::string(kEscapeLogTarget)});
  shortcuts_->fail_with("held by another program");
  notifications_->fail_with("no notification daemon");
  computer_in_use_touch(state_, "Ada");
  drain();
  EXPECT_FALSE(state_.escape->registered());
  // The order matters as well: the notice failure is logged before the shortcut failure, and
  // neither one keeps the use from starting.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN app_lib::computer::escape: computer: use notice failed: no notification "
                "daemon",
                "WARN app_lib::computer::escape: computer: Esc shortcut change failed: held by "
                "another program"}));
  // The recorder delivers the press although registration failed. Stopping depends on use being
  // on, not on registered().
  shortcuts_->send(Shortcut{0, "Escape"}, ShortcutState::kPressed);
  drain();
  EXPECT_EQ(state_.stop_counter.value(), 1u);  // a press still stops while use is on

  // The press ended the first use, so the touch after this starts a new one and tries the
  // registration again, this time with success.
  shortcuts_->fail_with(std::nullopt);
  computer_in_use_touch(state_, "Ada");
  drain();
  EXPECT_TRUE(state_.escape->registered());
  EXPECT_EQ(shortcuts_->calls(),
            (Calls{"register Escape", "register Escape"}));  // the stop left nothing to give up
}

TEST_F(EscapeTest, NoticeTextsInBothLanguages) {
  struct Case {
    std::optional<std::string> name;
    bool turkish;
    std::string text;
  };
  const std::string en = "An agent is using your computer \u00b7 press Esc to stop";
  const std::string tr =
      "Bir ajan bilgisayar\u0131n\u0131z\u0131 kullan\u0131yor \u00b7 durdurmak i\u00e7in "
      "Esc\u2019ye bas\u0131n";
  // A missing name, an empty one, one made of blanks and zero-width spaces, and the name that
  // titles the notification all give the general wording. Names are trimmed before that
  // comparison, and inner runs of spaces shrink to one, as "Ada  Lovelace" shows.
  const Case cases[] = {
      {std::nullopt, false, en},
      {"", false, en},
      {"\u200b \t", false, en},
      {"Tessary", false, en},
      {" Tessary ", false, en},
      {"Ada", false, kAdaNotice},
      {std::nullopt, true, tr},
      {"Tessary", true, tr},
      {"Ada  Lovelace", true,
       "Ada Lovelace bilgisayar\u0131n\u0131z\u0131 kullan\u0131yor \u00b7 durdurmak i\u00e7in "
       "Esc\u2019ye bas\u0131n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_notice_text(c.name, c.turkish), c.text) << c.name.value_or("<none>");
  }

  // The table passes the language in directly; this part checks that a touch takes it from the
  // locale flag.
  ui_locale_is_turkish() = true;
  computer_in_use_touch(state_, std::nullopt);
  drain();
  ASSERT_EQ(notifications_->shown().size(), 1u);
  EXPECT_EQ(notifications_->shown()[0].second, tr);
}

}  // namespace
}  // namespace tessary::computer
