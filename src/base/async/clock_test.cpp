/*
 * Runs real sleeps inside coroutines on a local io_context: one sleep reaches its end, the other
 * loses a race against a cancel signal. The results are read only after run() has returned, when
 * the coroutine has finished.
 */
#include "base/async/clock.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/cancel.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/test_support.hpp"

namespace tessary::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using testing::start;

TEST(SystemClock, SleepsForRealTime) {
  boost::asio::io_context io;
  Clock& clock = system_clock();
  const auto before = std::chrono::steady_clock::now();
  auto outcome = start(io, [&]() -> awaitable<void> { co_await sleep_for(clock, 2ms); });
  io.run();
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);
  EXPECT_GE(clock.steady_now(), before);
}

// io.run() returns only when nothing is left: the cancelled timer wait must be gone.
TEST(SystemClock, LongSleepLosesToACancel) {
  boost::asio::io_context io;
  auto [stop, on_stop] = make_cancel_signal();
  int winner = -1;
  auto outcome = start(io, [&, on_stop]() -> awaitable<void> {
    // The variant's index names the operand that finished first: 0 is the sleep, 1 the cancel.
    auto result = co_await (sleep_for(system_clock(), 1h) || on_stop.wait());
    winner = static_cast<int>(result.index());
  });
  // poll() runs what is ready and returns, leaving the coroutine suspended in the race; run() here
  // would block for the full hour.
  io.poll();
  stop.cancel();
  io.run();
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(winner, 1);
}

}  // namespace
}  // namespace tessary::async
