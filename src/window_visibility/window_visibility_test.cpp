/*
 * Feeds sequences of window reports to the visibility code and checks which events go out and what
 * the main page's engine was told. The fixture manages its own record, and the calls of one test
 * build on it. Events are read from the menubar page, which exists with or without a main window.
 */
#include "window_visibility/window_visibility.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/test_app.hpp"
#include "support/log_capture.hpp"

namespace tessary::window_visibility {
namespace {

using shell::headless::ReceivedEvent;

const ReceivedEvent kShown{"tessary://window-shown", "null"};
const ReceivedEvent kHidden{"tessary://window-hidden", "null"};

class Visibility : public testing::Test {
 protected:
  explicit Visibility(std::vector<std::string> labels = {"main", "menubar"}) {
    shell::Builder builder;
    builder.manage(record_);
    app_.emplace(std::move(builder), shell::testing::test_context(std::move(labels)));
    app_->start();
  }

  // What "menubar" (which hears every emit) received from one call.
  std::vector<ReceivedEvent> apply(std::optional<bool> minimized, bool visible) {
    // The page keeps its whole event history, so the count taken before the call marks where this
    // call's events begin.
    const std::size_t before = app_->page("menubar")->events().size();
    set_window_visibility(app_->app(), minimized, visible);
    app_->idle();
    auto events = app_->page("menubar")->events();
    return {events.begin() + static_cast<std::ptrdiff_t>(before), events.end()};
  }

  std::shared_ptr<MainWindowVisibility> record_ = std::make_shared<MainWindowVisibility>();
  std::optional<shell::testing::TestApp> app_;
};

TEST_F(Visibility, SequencesOfResizesClosesAndPresentsAnnounceOnlyChanges) {
  struct Step {
    std::optional<bool> minimized;
    bool visible;
    std::vector<ReceivedEvent> events;
    std::optional<bool> engine;  // the engine visibility afterwards
  };
  // Rows depend on those above them. Row two passes visible as false yet announces nothing,
  // because minimized is unchanged and ends the decision first; a close or present passes no
  // minimized state and is announced each time.
  const Step steps[] = {
      {false, true, {}, std::nullopt},          // first resize after start
      {false, false, {}, std::nullopt},         // hidden by other means, minimized unchanged
      {true, true, {kHidden}, false},           // minimize
      {true, true, {}, false},                  // a resize while minimized
      {false, true, {kShown}, true},            // restore
      {std::nullopt, false, {kHidden}, false},  // close
      {std::nullopt, false, {kHidden}, false},  // close again: announced again
      {std::nullopt, true, {kShown}, true},     // present
      {std::nullopt, true, {kShown}, true},     // present an already visible window
      {false, true, {}, true},                  // the resize after presenting
  };
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(apply(step.minimized, step.visible), step.events);
    EXPECT_EQ(app_->page("main")->engine_visible(), step.engine);
  }
}

TEST_F(Visibility, PresentingAfterAMinimizeClearsTheMinimizedState) {
  apply(true, true);
  apply(std::nullopt, true);
  // The window reports itself restored: already recorded, nothing to announce.
  EXPECT_TRUE(apply(false, true).empty());
  // The present above reset minimized to false, so this minimize counts as a change; left at true,
  // it would be taken for a repeat and announce nothing.
  EXPECT_EQ(apply(true, true), std::vector{kHidden});
}

TEST_F(Visibility, RefusalsAreWarnedAndTheEventStillGoesOut) {
  test::LogCapture log({"app_lib::window_visibility"});
  app_->page("main")->refuse_engine_visible("E_FAIL");
  EXPECT_EQ(apply(std::nullopt, false), std::vector{kHidden});
  // A refusing hand-off drops the task, so the engine is not asked at all and the second warning
  // comes from the posting side.
  record_->post_to_main = [](shell::MainLoop::Task) { return false; };
  EXPECT_EQ(apply(std::nullopt, true), std::vector{kShown});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN app_lib::window_visibility: window visibility: SetIsVisible(false) failed: "
                "E_FAIL",
                "WARN app_lib::window_visibility: window visibility: with_webview failed: the "
                "event loop has finished"}));
  // The record holds what was asked for, although the engine followed neither call.
  EXPECT_EQ(record_->visible, true);
}

class VisibilityWithoutMain : public Visibility {
 protected:
  VisibilityWithoutMain() : Visibility({"menubar"}) {}
};

TEST_F(VisibilityWithoutMain, TheRecordAndTheEventAreHandledAsUsual) {
  // The record starts with no visibility, which differs from false, so the first minimize is
  // announced even with no web view to set.
  EXPECT_EQ(apply(true, true), std::vector{kHidden});
  EXPECT_EQ(record_->minimized, true);
}

}  // namespace
}  // namespace tessary::window_visibility
