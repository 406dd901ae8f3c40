/*
 * Presents the main window of a headless application, with and without such a window, and checks
 * its state, the events its page receives and the command's answer.
 */
#include "window_present/window_present.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "shell/test_app.hpp"
#include "webview_health/webview_health.hpp"
#include "window_visibility/window_visibility.hpp"

namespace tessary::window_present {
namespace {

using shell::headless::ReceivedEvent;

class Present : public testing::Test {
 protected:
  explicit Present(std::vector<std::string> labels = {"main", "menubar"}) {
    shell::Builder builder;
    // A visibility record of its own keeps each test from falling back on the process-wide one,
    // where an earlier test's state would remain.
    builder.manage(health_).manage(std::make_shared<window_visibility::MainWindowVisibility>());
    app_.emplace(std::move(builder), shell::testing::test_context(std::move(labels)));
    app_->start();
  }

  // Runs the coroutine to its end on the calling thread: io.run() returns once no work is left, so
  // get() has its answer ready.
  shell::Outcome present_command() {
    boost::asio::io_context io;
    auto answer =
        boost::asio::co_spawn(io, present_main_window(app_->app()), boost::asio::use_future);
    io.run();
    return answer.get();
  }

  std::shared_ptr<webview_health::WebviewHealth> health_ =
      std::make_shared<webview_health::WebviewHealth>();
  std::optional<shell::testing::TestApp> app_;
};

TEST_F(Present, BringsTheMainWindowBackAndChecksItsPage) {
  auto main = app_->page("main");
  main->minimize();
  app_->app().get_window("main")->hide();
  app_->idle();
  // An unmounted page is not pinged, so the check below would have nothing to show.
  health_->set_mounted();

  ASSERT_TRUE(present_command());
  app_->idle();
  EXPECT_FALSE(main->flags().minimized);
  EXPECT_TRUE(main->flags().visible);
  EXPECT_TRUE(app_->app().get_window("main")->is_focused());
  EXPECT_EQ(main->engine_visible(), true);
  // The health check pings the main page from its own thread, after the window is shown.
  const ReceivedEvent ping{"tessary://ping", "1"};
  // Waits at most 200 times 10 ms, two seconds.
  for (int i = 0; i < 200 && main->events().back() != ping; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto events = main->events();
  ASSERT_GE(events.size(), 2u);
  // Being second to last, the shown event is proved to come before the ping.
  EXPECT_EQ(events[events.size() - 2], (ReceivedEvent{"tessary://window-shown", "null"}));
  EXPECT_EQ(events.back(), ping);
}

class PresentWithoutMain : public Present {
 protected:
  PresentWithoutMain() : Present({"menubar"}) {}
};

TEST_F(PresentWithoutMain, ResolvesWithNullAndTouchesNothing) {
  auto answer = present_command();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json_text, "null");
  app_->idle();
  EXPECT_TRUE(app_->page("menubar")->events().empty());
}

}  // namespace
}  // namespace tessary::window_present
