/*
 * Checks how events travel from emit(), emit_to() and a web view to native listeners and to the
 * pages of a headless application. Listeners run on the main loop even when another thread emits,
 * so each test calls idle() before it reads what they recorded. The fixture starts a new
 * application for each test, and its pages keep the events they received for comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "shell/app.hpp"
#include "shell/test_app.hpp"

namespace tessary::shell {
namespace {

using headless::ReceivedEvent;
using testing::TestApp;

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.emplace(Builder());
    app_->start();
  }
  App& app() { return app_->app(); }

  // Empty until SetUp() builds and starts the application.
  std::optional<TestApp> app_;
};

TEST_F(EventsTest, KeepEachEmittersOrderAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::pair<int, int>> heard;  // written on the main loop only
  bool on_main = true;
  app().listen("tick", [&](const Event& event) {
    // Both stay -1 when the payload does not parse, which the range check below then catches.
    int thread = -1;
    int seq = -1;
    std::sscanf(event.payload.c_str(), "[%d,%d]", &thread, &seq);
    heard.emplace_back(thread, seq);
    on_main = on_main && app().is_main_thread();
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) app().emit("tick", fmt::format("[{},{}]", t, i));
    });
  }
  // Joining first means that all 4 * 250 = 1000 events have been emitted before idle() waits for
  // them.
  for (auto& emitter : emitters) emitter.join();
  app_->idle();

  ASSERT_EQ(heard.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(on_main);
  // The sequence number expected next from each thread. Threads may interleave freely, but each
  // one's numbers must run 0, 1, 2 and so on: after (0,0) and (1,0), (0,1) passes and (0,2) fails.
  std::vector<int> next(kThreads, 0);
  for (auto [thread, seq] : heard) {
    ASSERT_TRUE(thread >= 0 && thread < kThreads);
    ASSERT_EQ(seq, next[thread]++) << "thread " << thread;
  }
  // Every page got the same sequence as the listener.
  for (std::string_view label : {"main", "source"}) {
    std::vector<ReceivedEvent> got = app_->page(label)->events();
    ASSERT_EQ(got.size(), heard.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].payload, fmt::format("[{},{}]", heard[i].first, heard[i].second));
    }
  }
}

TEST_F(EventsTest, AListenerMayEmitAndUnlisten) {
  std::vector<std::string> heard;
  App app = this->app();
  app.listen("ping", [app](const Event& event) { app.emit("pong", event.payload); });
  app.listen("pong", [&](const Event& event) { heard.push_back("pong " + event.payload); });
  // Captured by reference, because listen() returns the id only after the lambda is made. The
  // listener reads it later, when the event is delivered.
  ListenerId once = 0;
  once = app.listen("ping", [&](const Event& event) {
    heard.push_back("ping " + event.payload);
    app.unlisten(once);
  });
  app.emit("ping", "1");
  app_->idle();
  app.emit("ping", "2");
  app_->idle();
  // "ping 1" precedes "pong 1" because an emit inside a listener waits until the current event has
  // reached its other listeners. The second ping finds the one-time listener gone, but still
  // causes "pong 2".
  EXPECT_EQ(heard, (std::vector<std::string>{"ping 1", "pong 1", "pong 2"}));
  EXPECT_EQ(
      app_->page("main")->events(),
      (std::vector<ReceivedEvent>{{"ping", "1"}, {"pong", "1"}, {"ping", "2"}, {"pong", "2"}}));
}

TEST_F(EventsTest, EmitToReachesOneWindow) {
  std::vector<std::optional<std::string>> targets;
  app().listen("only", [&](const Event& event) { targets.push_back(event.target); });
  app().emit_to("menubar", "only", "{\"n\":1}");
  // No window has this label, so no page gets the event, yet native listeners hear it with its
  // target.
  app().emit_to("nobody", "only", "{}");
  // Emitting through a web view addresses that view's own window, as emit_to() with its label
  // would.
  app().get_webview("source")->emit("only", "2");
  app_->idle();
  EXPECT_EQ(app_->page("menubar")->events(), (std::vector<ReceivedEvent>{{"only", "{\"n\":1}"}}));
  EXPECT_EQ(app_->page("source")->events(), (std::vector<ReceivedEvent>{{"only", "2"}}));
  EXPECT_TRUE(app_->page("main")->events().empty());
  EXPECT_EQ(targets, (std::vector<std::optional<std::string>>{"menubar", "nobody", "source"}));
}

TEST_F(EventsTest, AListenerOfAllEventsHearsEveryNameWithItsTarget) {
  std::vector<std::string> heard;
  app().listen_all([&](const Event& event) {
    heard.push_back(event.name + "@" + event.target.value_or("all"));
  });
  app().emit("a", "1");
  app().emit_to("main", "b", "2");
  app_->idle();
  EXPECT_EQ(heard, (std::vector<std::string>{"a@all", "b@main"}));
}

}  // namespace
}  // namespace tessary::shell
