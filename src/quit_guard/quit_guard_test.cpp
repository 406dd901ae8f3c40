/*
 * Tests quitting from the bare hold decision up to a whole test application with windows, signals
 * and exit clean-up. The decision test passes its own time points, while the application fixture
 * hands a manual clock to the run-event handler, so the ten-second answer time passes only when a
 * test advances it. Tests set `unsaved` on the shared guard, request an exit, and then look at the
 * events the pages received and at whether the main loop ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/manual_clock.hpp"
#include "quit_guard/cleanup_hooks.hpp"
#include "quit_guard/event_handlers.hpp"
#include "quit_guard/quit_commands.hpp"
#include "quit_guard/quit_guard.hpp"
#include "quit_guard/run_event_handler.hpp"
#include "quit_guard/signal_quit.hpp"
#include "shell/test_app.hpp"
#include "support/log_capture.hpp"
#include "window_visibility/window_visibility.hpp"

namespace tessary::quit_guard {
namespace {

using namespace std::chrono_literals;
using shell::headless::ReceivedEvent;

// Walks one guard through its states in order, each step building on the `pending` record the
// previous one left.
TEST(QuitExitHold, HoldsUnsavedWorkForTenUnansweredSeconds) {
  QuitGuard guard;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_FALSE(quit_exit_hold(guard, 0, t0)) << "nothing unsaved";
  EXPECT_FALSE(guard.pending);

  guard.unsaved = true;
  // A request without an exit code is held like one with code 0.
  EXPECT_TRUE(quit_exit_hold(guard, std::nullopt, t0));
  EXPECT_TRUE(quit_exit_hold(guard, 0, t0 + 3s));
  EXPECT_EQ(guard.pending->started, t0) << "an unanswered request keeps its start";
  EXPECT_TRUE(quit_exit_hold(guard, 0, t0 + 9999ms));
  // Exactly ten seconds is already too late, since the hold needs less than ten; 9.999 s above was
  // still held.
  EXPECT_FALSE(quit_exit_hold(guard, 0, t0 + 10s));
  EXPECT_EQ(guard.pending->started, t0) << "a passing exit leaves the record";

  guard.pending->acknowledged = true;
  // 70 s is far past the limit, but the acknowledgement makes the request count as fresh with a
  // new start.
  EXPECT_TRUE(quit_exit_hold(guard, 0, t0 + 70s)) << "an acknowledged request starts afresh";
  EXPECT_EQ(guard.pending->started, t0 + 70s);
  EXPECT_FALSE(guard.pending->acknowledged);

  EXPECT_FALSE(quit_exit_hold(guard, shell::kRestartExitCode, t0 + 71s)) << "a restart passes";
  // The guard lives on the stack, so the shared pointer gets a deleter that does nothing.
  ASSERT_TRUE(app_set_unsaved(false, std::shared_ptr<QuitGuard>(&guard, [](QuitGuard*) {})));
  EXPECT_FALSE(guard.pending) << "saved work drops the request";
  guard.unsaved = true;
  EXPECT_TRUE(quit_exit_hold(guard, 0, t0 + 72s));
  guard.confirmed = true;
  // Only one second after the last hold, so it is the confirmation that lets this exit pass, not
  // the time.
  EXPECT_FALSE(quit_exit_hold(guard, 0, t0 + 73s));
}

// An application with the guard, hooks and visibility state managed and the real event handlers
// attached. The labels name the windows it starts with, which lets a derived fixture leave out the
// main one.
class QuitApp : public testing::Test {
 protected:
  explicit QuitApp(std::vector<std::string> labels = {"main", "menubar", "source"}) {
    hooks_->close_source_window_if_open = [this](const shell::App&) { ++source_closes_; };
    shell::Builder builder;
    builder.manage(guard_).manage(hooks_).manage(visibility_);
    builder.on_window_event(app_window_event_handler);
    builder.on_page_load(app_page_load_handler);
    app_.emplace(std::move(builder), shell::testing::test_context(std::move(labels)));
    app_->start([this](shell::App& app, shell::RunEvent& event) {
      app_run_event_handler_on(app, event, clock_);
    });
    source_closes_ = 0;  // the main page's first load
  }

  // True means the main loop is still running once the request has been handled, so the exit was
  // held back.
  bool exit_and_see_whether_it_ran(int code) {
    app_->app().exit(code);
    app_->idle();
    return !app_->app().main_loop().is_finished();
  }

  std::vector<ReceivedEvent> events(std::string_view label) { return app_->page(label)->events(); }

  async::ManualClock clock_;
  std::shared_ptr<QuitGuard> guard_ = std::make_shared<QuitGuard>();
  std::shared_ptr<CleanupHooks> hooks_ = std::make_shared<CleanupHooks>();
  std::shared_ptr<window_visibility::MainWindowVisibility> visibility_ =
      std::make_shared<window_visibility::MainWindowVisibility>();
  std::atomic<int> source_closes_{0};
  test::LogCapture log_{{"app_lib::quit_guard"}};
  // Declared last, so it goes first on destruction: its callbacks use the clock and the counter
  // above.
  std::optional<shell::testing::TestApp> app_;
};

const ReceivedEvent kQuitRequested{"tessary://quit-requested", "null"};

TEST_F(QuitApp, AHeldExitAsksEveryPageAndTheConfirmationExitsWithZero) {
  guard_->unsaved = true;
  EXPECT_TRUE(exit_and_see_whether_it_ran(0));
  EXPECT_EQ(events("main"), std::vector{kQuitRequested});
  EXPECT_EQ(events("menubar"), std::vector{kQuitRequested});
  clock_.advance(3s);
  // Three seconds is within the answer time, so the exit is held again and the pages are asked a
  // second time.
  EXPECT_TRUE(exit_and_see_whether_it_ran(0));
  EXPECT_EQ(events("main").size(), 2u);

  ASSERT_TRUE(app_quit_confirmed(guard_, app_->app()));
  EXPECT_EQ(app_->join(), 0);
  EXPECT_TRUE(log_.lines().empty());
}

// The window is minimized first so that presenting it has a visible effect: it is restored, and
// "window-shown" is the last event it received.
TEST_F(QuitApp, TheQuitPromptAcknowledgesAndPresentsTheMainWindow) {
  guard_->unsaved = true;
  EXPECT_TRUE(exit_and_see_whether_it_ran(0));
  app_->page("main")->minimize();
  app_->idle();
  ASSERT_TRUE(app_quit_prompting(guard_, app_->app()));
  app_->idle();
  EXPECT_TRUE(guard_->pending->acknowledged);
  EXPECT_FALSE(app_->page("main")->flags().minimized);
  EXPECT_EQ(events("main").back(), (ReceivedEvent{"tessary://window-shown", "null"}));
  // Sixty seconds would let an unanswered request through; the acknowledged one is held anew.
  clock_.advance(60s);
  EXPECT_TRUE(exit_and_see_whether_it_ran(0)) << "acknowledged: held afresh";
}

TEST_F(QuitApp, ClosingTheMainWindowHidesItAndClosesTheSourceWindow) {
  // The second close meets an already hidden window and must behave the same, hence two source
  // closes and two hidden events.
  for (int i = 0; i < 2; ++i) {
    app_->page("main")->request_close();
    app_->idle();
  }
  EXPECT_TRUE(app_->page("main")->is_open());
  EXPECT_FALSE(app_->page("main")->flags().visible);
  EXPECT_EQ(app_->page("main")->engine_visible(), false);
  EXPECT_EQ(source_closes_, 2);
  EXPECT_EQ(events("menubar"), (std::vector<ReceivedEvent>{{"tessary://window-hidden", "null"},
                                                           {"tessary://window-hidden", "null"}}));

  app_->page("source")->request_close();  // any other window closes
  app_->idle();
  EXPECT_EQ(app_->backend().page("source"), nullptr);
}

// The resize leaves the main window visible and the menubar's own minimize is ignored, so neither
// adds an event; only the main window's change to hidden and back is announced.
TEST_F(QuitApp, MinimizeAndRestoreOfTheMainWindowAnnounceOnceEach) {
  app_->page("main")->resize(900, 700);
  app_->page("menubar")->minimize();
  app_->page("main")->minimize();
  app_->page("main")->restore();
  app_->idle();
  EXPECT_EQ(events("menubar"), (std::vector<ReceivedEvent>{{"tessary://window-hidden", "null"},
                                                           {"tessary://window-shown", "null"}}));
}

// Both reloads run the page-load handler, but the count stays 0 until the page labelled "main"
// starts loading.
TEST_F(QuitApp, OnlyTheMainPagesReloadClosesTheSourceWindow) {
  app_->page("source")->reload();
  app_->idle();
  EXPECT_EQ(source_closes_, 0);
  app_->page("main")->reload();
  app_->idle();
  EXPECT_EQ(source_closes_, 1);
}

TEST_F(QuitApp, ATermSignalHeldByUnsavedWorkIsAskedAgainOnceTheAnswerTimeRunsOut) {
  std::atomic<int> cleanups = 0;
  hooks_->vault_clipboard_clear = [&](const shell::App&) { ++cleanups; };
  guard_->unsaved = true;
  SignalQuit quit(app_->app());
  // Nothing to wait for until a signal has arrived.
  EXPECT_EQ(quit.next_wait(), std::nullopt);
  quit.signalled();
  app_->idle();
  EXPECT_FALSE(app_->app().main_loop().is_finished());
  EXPECT_EQ(events("main"), std::vector{kQuitRequested});
  ASSERT_EQ(quit.next_wait(), kQuitAnswerTime + kSignalAskMargin);
  // Advancing by the wait that the object itself asks for takes the clock past the answer time, so
  // the repeated request is no longer held.
  clock_.advance(*quit.next_wait());
  quit.wait_over();
  EXPECT_EQ(app_->join(), 0);
  EXPECT_EQ(cleanups, 1) << "the exit's clean-up ran";
}

// The clock never moves here, so an ordinary repeated request would still be held. The second
// signal must end the run regardless, with code 0 and the clean-up run exactly once.
TEST_F(QuitApp, ASecondTermSignalEndsTheRunThroughTheCleanUp) {
  std::atomic<int> cleanups = 0;
  hooks_->vault_clipboard_clear = [&](const shell::App&) { ++cleanups; };
  guard_->unsaved = true;
  SignalQuit quit(app_->app());
  quit.signalled();
  app_->idle();
  ASSERT_FALSE(app_->app().main_loop().is_finished());
  quit.signalled();
  EXPECT_EQ(app_->join(), 0);
  EXPECT_EQ(cleanups, 1);
}

// The same application with only the menubar window, so there is no main page to put the question
// to.
class QuitAppWithoutMain : public QuitApp {
 protected:
  QuitAppWithoutMain() : QuitApp({"menubar"}) {}
};

TEST_F(QuitAppWithoutMain, AHeldExitIsWarnedAndStillPrevented) {
  guard_->unsaved = true;
  EXPECT_TRUE(exit_and_see_whether_it_ran(0));
  // The remaining page is not asked in the main window's place.
  EXPECT_TRUE(events("menubar").empty());
  EXPECT_EQ(
      log_.lines(),
      (std::vector<std::string>{"WARN app_lib::quit_guard: quit guard: no main window to ask"}));
  // At exactly ten seconds the unanswered request stops holding, so the application can still be
  // quit without a main window.
  clock_.advance(10s);
  app_->app().exit(0);
  EXPECT_EQ(app_->join(), 0);
}

TEST(ExitCleanupSteps, AStuckCursorSessionDoesNotHoldTheClipboardStepBack) {
  auto hooks = std::make_shared<CleanupHooks>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> cleared = false;
  // Holds its own share of the flag, so the loop may go on reading it even after the test's local
  // pointer is gone.
  hooks->cursor_session_end = [release](const shell::App&) {
    while (!release->load()) std::this_thread::sleep_for(5ms);
  };
  hooks->vault_clipboard_clear = [&](const shell::App&) { cleared = true; };
  shell::Builder builder;
  builder.manage(hooks);
  shell::testing::TestApp app(std::move(builder));
  app.start();
  // Must return while the cursor step is still looping, since the flag is released only
  // afterwards.
  exit_cleanup_steps(app.app(), 50ms);
  EXPECT_TRUE(cleared);
  // Lets the stuck step finish.
  release->store(true);
}

}  // namespace
}  // namespace tessary::quit_guard
