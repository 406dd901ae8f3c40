/*
 * Checks where the source window is placed, what reopening does to it, and what the main page
 * hears once it is gone. The placement arithmetic is tested on plain monitor values; the other
 * tests go through a headless app whose pages and received events they read back. The app has to
 * be started and its monitors set before the open, because the monitor is chosen during that call.
 * Each open runs on its own short-lived event loop, and the app is brought to idle before its
 * state is inspected.
 */
#include "source_window/source_window.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "shell/test_app.hpp"

namespace tessary::source_window {
namespace {

using shell::Monitor;
using shell::WindowPosition;
using shell::headless::ReceivedEvent;

const ReceivedEvent kClosed{"tessary://source-window-closed", "null"};

TEST(SourceWindowCentred, TakesNinetyPercentCappedAndHalvesTheRest) {
  struct Case {
    Monitor monitor;
    double width, height;
    std::int32_t x, y;
  };
  // In the first row 90 % of 1920 x 1032 is 1728 x 928.8 and the width is capped at 920, so x is
  // 1000 / 2 = 500 and y is 103.2 / 2 = 51.6, cut to 51. In the second, 920 x 835.2 logical is
  // 1380 x 1252.8 physical at scale 1.5, so x is 1180 / 2 = 590 and y is 139.2 / 2 = 69.6, cut to
  // 69.
  const std::vector<Case> cases = {
      {{{0, 0, 1920, 1080}, {0, 0, 1920, 1032}, 1}, 920, 928.8, 500, 51},
      {{{0, 0, 2560, 1440}, {0, 0, 2560, 1392}, 1.5}, 920, 835.2, 590, 69},
      // Small in logical pixels: 90 % both ways.
      {{{0, 0, 1920, 1080}, {0, 0, 1920, 1032}, 2}, 864, 464.4, 96, 51},
      // The work area's corner is added; a scale that is not positive counts as 1.
      {{{1920, 0, 1920, 1080}, {1920, 40, 1920, 1032}, 0}, 920, 928.8, 2420, 91},
      {{{0, 0, 800, 600}, {0, 0, 800, 600}, -1}, 720, 540, 40, 30},
  };
  for (const Case& c : cases) {
    const CentredPlace place = source_window_centred(c.monitor);
    EXPECT_DOUBLE_EQ(place.width, c.width) << c.monitor.work.width;
    EXPECT_DOUBLE_EQ(place.height, c.height) << c.monitor.work.height;
    EXPECT_EQ(place.x, c.x) << c.monitor.work.width;
    EXPECT_EQ(place.y, c.y) << c.monitor.work.height;
  }
}

const Monitor kLeft{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1};
// At scale 1.5 a centred window is 920 x 840 logical here, which is 1380 x 1260 physical and
// leaves 590 and 70 pixels before it.
const Monitor kRight{{1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 1.5};

class SourceWindow : public testing::Test {
 protected:
  // Must run before open() or source(), which both dereference app_.
  void start(std::vector<std::string> labels = {"main"}) {
    app_.emplace(shell::Builder(), shell::testing::test_context(std::move(labels)));
    app_->start();
  }

  shell::Outcome open(std::string title) {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, open_source_window(std::move(title), app_->app()),
                                        boost::asio::use_future);
    io.run();
    app_->idle();
    // get() rethrows whatever the coroutine threw, so an exception fails the test instead of being
    // lost.
    return answer.get();
  }

  std::shared_ptr<shell::headless::HeadlessPage> source() { return app_->backend().page("source"); }

  std::optional<shell::testing::TestApp> app_;
};

TEST_F(SourceWindow, OpensMaximizedOnAMonitorOtherThanTheMainWindows) {
  // The primary monitor stays at index 0 while the main window changes sides, so the second pass
  // expects the primary one and shows that the choice follows the main window.
  for (std::size_t main_on : {0u, 1u}) {
    start();
    app_->backend().set_monitors({{kLeft, kRight}}, 0, {{"main", main_on}});
    ASSERT_TRUE(open("Source"));
    auto page = source();
    ASSERT_NE(page, nullptr);
    const Monitor& other = main_on == 0 ? kRight : kLeft;
    // The corner lies 40 physical pixels inside the other work area, so x is 1920 + 40 = 1960 on
    // the right-hand monitor.
    EXPECT_EQ(page->position(), (WindowPosition{other.work.x + 40.0, other.work.y + 40.0,
                                                WindowPosition::Unit::kPhysical}));
    EXPECT_TRUE(page->flags().maximized);
    EXPECT_TRUE(page->flags().visible);
    EXPECT_EQ(page->flags().title, "Source");
    EXPECT_EQ(page->url(), "http://tessary.localhost/?window=source");
    EXPECT_EQ(page->min_size(), (shell::ScreenPoint{420, 360}));
    EXPECT_TRUE(app_->app().get_window("source")->is_focused());
    app_.reset();
  }
}

TEST_F(SourceWindow, CentresOnTheOnlyMonitorOrThePrimaryOrAsBuilt) {
  start();
  app_->backend().set_monitors({{kRight}}, 0, {{"main", 0}});
  ASSERT_TRUE(open("One monitor"));
  EXPECT_FALSE(source()->flags().maximized);
  EXPECT_DOUBLE_EQ(source()->size().x, 920);
  EXPECT_DOUBLE_EQ(source()->size().y, 840);
  EXPECT_EQ(source()->position(),
            (WindowPosition{1920 + 590, 70, WindowPosition::Unit::kPhysical}));
  app_.reset();

  start({"menubar"});  // no main window: the primary monitor
  app_->backend().set_monitors({{kLeft, kRight}}, 1, {});
  ASSERT_TRUE(open("Primary"));
  EXPECT_EQ(source()->position(),
            (WindowPosition{1920 + 590, 70, WindowPosition::Unit::kPhysical}));
  EXPECT_EQ(source()->center_requests(), 0);
  app_.reset();

  start({"menubar"});  // and no primary either: the shell centres it
  app_->backend().set_monitors({{kLeft}}, std::nullopt, {});
  ASSERT_TRUE(open("Nowhere"));
  EXPECT_EQ(source()->center_requests(), 1);
  EXPECT_FALSE(source()->position().has_value());
  EXPECT_EQ(source()->size(), (shell::ScreenPoint{920, 1040}));
}

TEST_F(SourceWindow, ReopeningBringsItBackWithTheNewTitleWhereItWas) {
  start();
  app_->backend().set_monitors({{kLeft}}, 0, {{"main", 0}});
  ASSERT_TRUE(open("First"));
  auto page = source();
  page->move(10, 20);
  page->resize(600, 500);
  page->minimize();
  app_->app().get_window("source")->hide();
  // Focus moves to the main page first, so the later focus check passes only if reopening took it
  // back.
  app_->page("main")->focus();
  app_->idle();
  const auto position = page->position();

  ASSERT_TRUE(open("Second"));
  EXPECT_EQ(source(), page);
  EXPECT_EQ(page->flags().title, "Second");
  EXPECT_FALSE(page->flags().minimized);
  EXPECT_TRUE(page->flags().visible);
  EXPECT_TRUE(app_->app().get_window("source")->is_focused());
  EXPECT_EQ(page->position(), position);
  EXPECT_EQ(page->size(), (shell::ScreenPoint{600, 500}));
}

TEST_F(SourceWindow, ConcurrentOpensMakeOneWindowWithTheLaterTitle) {
  start();
  boost::asio::io_context io;
  // Both opens are queued before run(), so neither has finished when the other is spawned.
  auto first =
      boost::asio::co_spawn(io, open_source_window("A", app_->app()), boost::asio::use_future);
  auto second =
      boost::asio::co_spawn(io, open_source_window("B", app_->app()), boost::asio::use_future);
  io.run();
  app_->idle();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(source()->flags().title, "B");
  EXPECT_EQ(app_->backend().labels(), (std::vector<std::string>{"main", "source"}));
}

TEST_F(SourceWindow, EveryDestructionTellsTheMainPage) {
  start();
  auto main = app_->page("main");

  boost::asio::io_context io;
  auto closed =
      boost::asio::co_spawn(io, close_source_window(app_->app()), boost::asio::use_future);
  io.run();
  app_->idle();
  EXPECT_TRUE(closed.get());
  // No source window existed, so the close succeeds and no event is due.
  EXPECT_TRUE(main->events().empty());

  ASSERT_TRUE(open("S"));
  source()->destroy();  // the window's own close button
  app_->idle();
  EXPECT_EQ(main->events(), std::vector<ReceivedEvent>{kClosed});

  ASSERT_TRUE(open("S"));
  close_source_window_if_open(app_->app());
  app_->idle();
  EXPECT_EQ(source(), nullptr);
  // The page keeps the earlier event, so this closing adds a second one.
  EXPECT_EQ(main->events(), (std::vector<ReceivedEvent>{kClosed, kClosed}));
}

}  // namespace
}  // namespace tessary::source_window
