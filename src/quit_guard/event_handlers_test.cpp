/*
 * Runs the two event hooks inside a test application and checks which stream subscriptions they
 * cancel and what is logged. Streams are subscribed directly in the registries under a window's
 * label, then a page is reloaded or destroyed, and idle() lets the application handle it before
 * the checks.
 */
#include "quit_guard/event_handlers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/test_app.hpp"
#include "sse/stream_registries.hpp"
#include "support/log_capture.hpp"

namespace tessary::quit_guard {
namespace {

class EventHandlers : public testing::Test {
 protected:
  EventHandlers() {
    shell::Builder builder;
    builder.manage(chat_).manage(thread_);
    builder.on_page_load(app_page_load_handler);
    builder.on_window_event(app_window_event_handler);
    app_.emplace(std::move(builder));
    app_->start();
  }

  std::shared_ptr<sse::ChatStreamRegistry> chat_ = std::make_shared<sse::ChatStreamRegistry>();
  std::shared_ptr<sse::ThreadStreamRegistry> thread_ =
      std::make_shared<sse::ThreadStreamRegistry>();
  test::LogCapture log_{{"app_lib::sse"}};
  // Declared last so that it is destroyed first, while the log capture and the registries still
  // exist.
  std::optional<shell::testing::TestApp> app_;
};

// The two "main" streams sit in different registries, yet the log has a single line with their
// sum, 2. The "source" stream shows that the label limits the cancelling.
TEST_F(EventHandlers, AReloadCancelsThatPagesStreamsWithOneLine) {
  auto a = chat_->subscribe("a", "main");
  auto b = thread_->subscribe("b", "main");
  auto c = chat_->subscribe("c", "source");
  app_->page("main")->reload();
  app_->idle();
  EXPECT_TRUE(a.cancel.is_cancelled() && b.cancel.is_cancelled());
  EXPECT_FALSE(c.cancel.is_cancelled());
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "INFO app_lib::sse: page load in main: cancelled 2 stream subscriptions"}));
}

TEST_F(EventHandlers, ADestroyedWindowsStreamsAreCancelledAndAQuietOneLogsNothing) {
  // No stream was subscribed from this window, so nothing is logged, and the later check sees only
  // the line from "source".
  app_->page("menubar")->destroy();
  app_->idle();
  EXPECT_TRUE(log_.lines().empty());

  auto a = chat_->subscribe("a", "source");
  auto b = chat_->subscribe("b", "main");
  app_->page("source")->destroy();
  app_->idle();
  EXPECT_TRUE(a.cancel.is_cancelled());
  EXPECT_FALSE(b.cancel.is_cancelled());
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "INFO app_lib::sse: window closed in source: cancelled 1 stream subscriptions"}));
}

}  // namespace
}  // namespace tessary::quit_guard
