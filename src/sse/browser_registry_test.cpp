/*
 * Checks who owns the browser view's input: when the queue closes, whose entries a finished loop
 * may remove, and what unsubscribing drops. The tests keep their own pointer to the queue, so they
 * can still look at it after its senders are gone.
 */
#include "sse/browser_registry.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sse/stream_registries.hpp"
#include "sse/stream_unsubscribe.hpp"

namespace tessary::sse {
namespace {

// Stands in for one subscription's parts. The queue is declared first because the sender is built
// from it, and the sender is optional so that a test can drop it early.
struct View {
  std::shared_ptr<BrowserInputQueue> queue = std::make_shared<BrowserInputQueue>();
  std::optional<BrowserInputSender> sender{BrowserInputSender(queue)};
  std::shared_ptr<BrowserAckState> ack = std::make_shared<BrowserAckState>();
};

TEST(BrowserInputSender, TheQueueClosesWithTheLastCopy) {
  auto queue = std::make_shared<BrowserInputQueue>();
  auto sender = std::make_unique<BrowserInputSender>(queue);
  auto copy = std::make_unique<BrowserInputSender>(*sender);
  EXPECT_TRUE(copy->same(*sender));
  EXPECT_TRUE(sender->push("a"));
  sender.reset();
  EXPECT_FALSE(queue->closed());
  copy.reset();
  EXPECT_TRUE(queue->closed());
  EXPECT_EQ(queue->try_pop(), "a");  // what arrived before stays readable
  EXPECT_FALSE(queue->push("late"));
}

TEST(ComputerBrowserRegistry, AnOldLoopsEndLeavesTheNewViewsEntries) {
  ComputerBrowserRegistry registry;
  View old_view;
  registry.browser_insert("v", *old_view.sender, old_view.ack);
  View new_view;
  registry.browser_insert("v", *new_view.sender, new_view.ack);
  // The old view's parts no longer match what is stored under "v", so this call must remove
  // nothing.
  registry.browser_remove_own("v", *old_view.sender, old_view.ack.get());
  ASSERT_TRUE(registry.sender("v"));
  EXPECT_TRUE(registry.sender("v")->same(*new_view.sender));
  EXPECT_EQ(registry.ack("v"), new_view.ack);
  registry.browser_remove_own("v", *new_view.sender, new_view.ack.get());
  EXPECT_EQ(registry.sender_count(), 0u);
  EXPECT_EQ(registry.ack_count(), 0u);
}

TEST(ComputerBrowserRegistry, UnsubscribeDropsTheInputAndAcksBeforeItCancels) {
  auto registry = std::make_shared<ComputerBrowserRegistry>();
  const StreamSubscription subscription = registry->subscribe("v", "main");
  View view;
  registry->browser_insert("v", *view.sender, view.ack);
  // The registry now holds the last sender, so removing its entry is what closes the queue.
  view.sender.reset();
  stream_unsubscribe_command<ComputerBrowserRegistry>("v", registry);
  EXPECT_TRUE(subscription.cancel.is_cancelled());
  EXPECT_FALSE(registry->sender("v"));
  EXPECT_FALSE(registry->ack("v"));
  EXPECT_TRUE(view.queue->closed());
}

}  // namespace
}  // namespace tessary::sse
