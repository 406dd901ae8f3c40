/*
 * Tests the registry through the receivers that subscribe() returns, so an ended stream shows both
 * in the map and in its own cancel signal. The cases cover cancelling by window label, replacing
 * under one id, unsubscribing, and the generation check that guards a replacement from the loop it
 * replaced.
 */
#include "sse/stream_registry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::sse {
namespace {

TEST(StreamRegistry, CancelWindowEndsOnlyThatWindowsStreams) {
  StreamRegistry registry;
  std::vector<StreamSubscription> main;
  for (const char* id : {"a", "b", "c"}) main.push_back(registry.subscribe(id, "main"));
  const StreamSubscription source = registry.subscribe("d", "source");
  // Labels match byte for byte only.
  const StreamSubscription near = registry.subscribe("e", "Main");

  EXPECT_EQ(stream_registry_cancel_window(registry, "main"), 3u);
  for (const StreamSubscription& s : main) EXPECT_TRUE(s.cancel.is_cancelled());
  EXPECT_FALSE(source.cancel.is_cancelled());
  EXPECT_FALSE(near.cancel.is_cancelled());
  // Of the five entries, "d" and "e" are left.
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_TRUE(registry.contains("d"));

  // Cancelling a window also removes its entries, so a second call finds nothing to count.
  EXPECT_EQ(stream_registry_cancel_window(registry, "main"), 0u);
  EXPECT_EQ(registry.size(), 2u);
}

TEST(StreamRegistry, SubscribingTheSameIdReplacesAndCancelsTheOldStream) {
  StreamRegistry registry;
  const StreamSubscription first = registry.subscribe("s", "main");
  const StreamSubscription second = registry.subscribe("s", "other");
  EXPECT_TRUE(first.cancel.is_cancelled());
  EXPECT_FALSE(second.cancel.is_cancelled());
  EXPECT_NE(first.generation, second.generation);
  EXPECT_EQ(registry.size(), 1u);

  // The replacement carries its own label.
  EXPECT_EQ(stream_registry_cancel_window(registry, "main"), 0u);
  // Only the new label finds the entry, and the second stream stays uncancelled until this call.
  EXPECT_EQ(stream_registry_cancel_window(registry, "other"), 1u);
  EXPECT_TRUE(second.cancel.is_cancelled());
}

TEST(StreamRegistry, UnsubscribeRemovesAndCancels) {
  StreamRegistry registry;
  const StreamSubscription sub = registry.subscribe("s", "main");
  EXPECT_TRUE(registry.unsubscribe("s"));
  // The receiver stays usable after its entry is gone.
  EXPECT_TRUE(sub.cancel.is_cancelled());
  EXPECT_FALSE(registry.contains("s"));
  EXPECT_FALSE(registry.unsubscribe("s"));
}

TEST(StreamRegistry, RemoveIfCurrentLeavesAReplacement) {
  StreamRegistry registry;
  // In a fresh registry the old loop gets generation 1 and the new one 2.
  const StreamSubscription old_loop = registry.subscribe("s", "main");
  const StreamSubscription new_loop = registry.subscribe("s", "main");

  // This is the late clean-up of a replaced loop: the id matches but the generation does not, so
  // nothing is removed or cancelled.
  EXPECT_FALSE(registry.remove_if_current("s", old_loop.generation));
  EXPECT_TRUE(registry.contains("s"));
  EXPECT_FALSE(new_loop.cancel.is_cancelled());

  EXPECT_TRUE(registry.remove_if_current("s", new_loop.generation));
  EXPECT_FALSE(registry.contains("s"));
  EXPECT_FALSE(registry.remove_if_current("s", new_loop.generation));

  // A new subscription after removal never reuses a generation.
  const StreamSubscription again = registry.subscribe("s", "main");
  // The new entry has generation 3, so the stale 2 misses it although the id is the same.
  EXPECT_FALSE(registry.remove_if_current("s", new_loop.generation));
  EXPECT_TRUE(registry.remove_if_current("s", again.generation));
}

}  // namespace
}  // namespace tessary::sse
