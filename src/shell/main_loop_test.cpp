/*
 * Checks the loop's promises on order, dropped tasks, thread identity, idle waiting and single
 * use. Simple cases queue their tasks, a quit among them, and call run() on the test's own thread.
 * Cases with several threads give run() a thread of its own, wait for idle, then quit and join
 * before the loop goes out of scope.
 */
#include "shell/main_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tessary::shell {
namespace {

TEST(MainLoopTest, RunsTasksInPostOrderAfterTheFirstOne) {
  MainLoop loop;
  std::vector<int> seen;
  for (int i = 1; i <= 5; ++i) loop.post([&, i] { seen.push_back(i); });
  loop.post([&] { loop.quit(7); });
  EXPECT_EQ(loop.run([&] { seen.push_back(0); }), 7);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(MainLoopTest, DropsTasksQueuedBehindQuitAndAfterTheEnd) {
  MainLoop loop;
  auto sentinel = std::make_shared<int>(0);
  bool ran = false;
  loop.post([&] { loop.quit(0); });
  // Each dropped task holds a copy of the sentinel, so a use count of 1 means that only the test's
  // own pointer is left.
  loop.post([&ran, sentinel] { ran = true; });
  loop.run();
  EXPECT_FALSE(ran);
  loop.post([&ran, sentinel] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(sentinel.use_count(), 1) << "dropped tasks must be destroyed";
  EXPECT_FALSE(loop.try_post([&ran, sentinel] { ran = true; }));
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(sentinel.use_count(), 1);
}

TEST(MainLoopTest, KnowsItsThread) {
  MainLoop loop;
  EXPECT_FALSE(loop.is_main_thread());
  bool inside = false;
  bool other = true;
  loop.post([&] {
    inside = loop.is_main_thread();
    // Joined inside the task, so `other` is written before run() returns.
    std::thread([&] { other = loop.is_main_thread(); }).join();
    loop.quit(0);
  });
  loop.run();
  EXPECT_TRUE(inside);
  EXPECT_FALSE(other);
}

TEST(MainLoopTest, KeepsEachPostersOrderAcrossThreads) {
  MainLoop loop;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::thread runner([&] { loop.run(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      // Only the loop's thread appends to `seen`, so it needs no lock; the test reads it after
      // joining that thread.
      for (int i = 0; i < kEach; ++i) loop.post([&, t, i] { seen[t].push_back(i); });
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(loop.wait_idle_for(std::chrono::seconds(10)));
  loop.quit(0);
  runner.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    EXPECT_TRUE(std::ranges::is_sorted(seen[t])) << "thread " << t;
  }
}

TEST(MainLoopTest, WaitIdleWaitsForTheStartAndTheQueue) {
  MainLoop loop;
  EXPECT_FALSE(loop.wait_idle_for(std::chrono::milliseconds(20))) << "not started yet";
  std::atomic<int> done = 0;
  loop.post([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Posted while the first task still runs, so the loop goes from busy to a filled queue without
    // an idle moment, and the waiter must find `done` at 2.
    loop.post([&] { ++done; });
    ++done;
  });
  std::thread runner([&] { loop.run(); });
  ASSERT_TRUE(loop.wait_idle_for(std::chrono::seconds(10)));
  EXPECT_EQ(done, 2);
  loop.quit(0);
  runner.join();
  EXPECT_TRUE(loop.wait_idle_for(std::chrono::milliseconds(0))) << "a finished loop is idle";
}

TEST(MainLoopDeathTest, RunsOnlyOnce) {
  MainLoop loop;
  // A quit before run() is remembered, so the first run ends at once and the second meets the
  // panic.
  loop.quit(0);
  loop.run();
  EXPECT_DEATH(loop.run(), "MainLoop::run called twice");
}

}  // namespace
}  // namespace tessary::shell
