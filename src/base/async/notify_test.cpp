/*
 * Tests the wake-all event on an io_context that the test polls itself. Notifying only makes
 * waiters ready, so each check of a wake count follows a run until idle. The tests cover repeated
 * waits, notifies that come before a wait, and a wait cancelled by a competing signal.
 */
#include "base/async/notify.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/cancel.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/test_support.hpp"

namespace tessary::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using testing::start;

class NotifyTest : public ::testing::Test {
 protected:
  // A coroutine that counts every wake-up of wait().
  void waiter(int& wakes) {
    start(io_, [this, &wakes]() -> awaitable<void> {
      // Waits again after each wake-up, so the number of waiters returns to its old value once the
      // io_context is idle.
      for (;;) {
        co_await notify_.wait();
        ++wakes;
      }
    });
    run_until_idle(io_);
  }

  boost::asio::io_context io_;
  // Declared after io_ and so destroyed before it: the destructor resumes the waiters left in
  // their loops while their io_context still exists.
  Notify notify_;
};

TEST_F(NotifyTest, NotifyWakesEveryCurrentWaiterOnce) {
  int a = 0;
  int b = 0;
  int c = 0;
  waiter(a);
  waiter(b);
  waiter(c);
  EXPECT_EQ(notify_.waiter_count(), 3u);

  notify_.notify_all();
  run_until_idle(io_);
  EXPECT_EQ(a + b + c, 3);
  EXPECT_EQ(notify_.waiter_count(), 3u);  // waiting again, for the next one

  notify_.notify_all();
  notify_.notify_all();  // before they ran: they were no longer waiting for this one
  run_until_idle(io_);
  // Two and not three: the first of the two notifies emptied the queue, the second found nobody,
  // and each coroutine read the epoch for its next wait only after both.
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 2);
}

TEST_F(NotifyTest, NotifyBeforeAWaitStartsIsNotRemembered) {
  notify_.notify_all();
  int wakes = 0;
  waiter(wakes);
  EXPECT_EQ(wakes, 0);
  notify_.notify_all();
  run_until_idle(io_);
  EXPECT_EQ(wakes, 1);
}

TEST_F(NotifyTest, WaitAfterAnEpochSeesANotifyThatCameInBetween) {
  const auto seen = notify_.epoch();
  notify_.notify_all();
  EXPECT_EQ(notify_.epoch(), seen + 1);
  bool done = false;
  start(io_, [&]() -> awaitable<void> {
    // The epoch has already moved on by one, so this completes without another notify; a plain
    // wait() here would hang.
    co_await notify_.wait_after(seen);
    done = true;
  });
  run_until_idle(io_);
  EXPECT_TRUE(done);
}

TEST_F(NotifyTest, CancelledWaitLeavesNothingBehind) {
  auto [stop, on_stop] = make_cancel_signal();
  int winner = -1;
  start(io_, [&, on_stop]() -> awaitable<void> {
    auto result = co_await (notify_.wait() || on_stop.wait());
    winner = static_cast<int>(result.index());
  });
  run_until_idle(io_);
  EXPECT_EQ(notify_.waiter_count(), 1u);
  stop.cancel();
  run_until_idle(io_);
  // Index 1 is the signal's side of the race, so the notify wait was the one cancelled.
  EXPECT_EQ(winner, 1);
  EXPECT_EQ(notify_.waiter_count(), 0u);
}

}  // namespace
}  // namespace tessary::async
