#include "base/async/change_signal.hpp"

#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tessary::async {
namespace {

TEST(ChangeSignal, WaiterSeesARaiseMadeBeforeItWaits) {
  ChangeSignal signal;
  const std::uint64_t seen = signal.value();
  signal.bump();
  boost::asio::io_context context;
  bool woke = false;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        co_await signal.changed_after(seen);
        woke = true;
      },
      boost::asio::detached);
  context.run();
  EXPECT_TRUE(woke);
  EXPECT_EQ(signal.value(), 1u);
}

TEST(ChangeSignal, WaiterWakesAtTheNextRaise) {
  ChangeSignal signal;
  boost::asio::io_context context;
  bool woke = false;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        co_await signal.changed_after(signal.value());
        woke = true;
      },
      boost::asio::detached);
  context.poll();  // the waiter is now suspended
  context.restart();
  EXPECT_FALSE(woke);
  signal.bump();
  context.run();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace tessary::async
