#include "base/async/change_signal.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/async/wait_any.hpp"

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

// Receivers see every raise after they were taken, each once, and end when the sender is gone.
TEST(ChangeReceiver, SeesLaterRaisesAndEndsWhenTheSignalIsDropped) {
  auto signal = std::make_unique<ChangeSignal>();
  signal->bump();
  ChangeReceiver early = signal->subscribe();  // has seen 1
  signal->bump();
  ChangeReceiver late = signal->subscribe();  // has seen 2
  boost::asio::io_context context;
  std::vector<bool> early_results;
  std::vector<bool> late_results;
  auto watch = [&context](ChangeReceiver& receiver, std::vector<bool>& results) {
    boost::asio::co_spawn(
        context,
        [&receiver, &results]() -> boost::asio::awaitable<void> {
          for (;;) {
            const bool changed = co_await receiver.changed();
            results.push_back(changed);
            if (!changed) co_return;
          }
        },
        boost::asio::detached);
  };
  watch(early, early_results);
  watch(late, late_results);
  context.poll();
  EXPECT_EQ(early_results, std::vector<bool>{true});  // the raise to 2, made before it waited
  EXPECT_TRUE(late_results.empty());
  signal->bump();
  context.poll();
  EXPECT_EQ(early_results, (std::vector<bool>{true, true}));
  EXPECT_EQ(late_results, std::vector<bool>{true});
  signal->bump();
  signal.reset();  // a raise not yet seen still counts, then the end
  context.run();
  EXPECT_EQ(early_results, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(late_results, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(early.value(), 4u);
}

// A loop that races the signal with wait_any: woken by each raise and by the close, it takes
// each change once and learns of the close, and the wait it leaves behind ends without a throw.
TEST(ChangeReceiver, ALoopOfWaitAnyTakesEachChangeOnceAndSeesTheClose) {
  auto signal = std::make_unique<ChangeSignal>();
  ChangeReceiver receiver = signal->subscribe();
  Notify other;
  boost::asio::io_context context;
  std::vector<std::string> seen;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          const std::uint64_t epoch = receiver.wake_epoch();
          const std::uint64_t other_seen = other.epoch();
          if (receiver.take_change()) seen.push_back("change");
          if (receiver.closed()) {
            seen.push_back("closed");
            co_return;
          }
          const std::size_t woke = co_await wait_any(receiver.when_woken_after(epoch),
                                                     other.when_notified_after(other_seen));
          seen.push_back(woke == 0 ? "woken" : "other");
        }
      },
      boost::asio::detached);
  context.poll();
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(receiver.take_change());
  signal->bump();
  signal->bump();
  context.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"woken", "change"}));
  other.notify_all();
  context.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"woken", "change", "other"}));
  EXPECT_EQ(other.waiter_count(), 1u);
  signal.reset();
  context.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"woken", "change", "other", "woken", "closed"}));
  EXPECT_EQ(other.waiter_count(), 0u);
}

}  // namespace
}  // namespace tessary::async
