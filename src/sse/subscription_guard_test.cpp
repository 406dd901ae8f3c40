#include "sse/subscription_guard.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tessary::sse {
namespace {

TEST(SubscriptionGuard, RemovesOnlyItsOwnEntryOnce) {
  auto registry = std::make_shared<StreamRegistry>();
  std::optional<SubscriptionGuard> first(std::in_place, registry, "s", "main");
  EXPECT_TRUE(registry->contains("s"));
  SubscriptionGuard second(registry, "s", "source");
  // The replacement ended the first stream; the first one's end leaves the second's entry.
  EXPECT_TRUE(first->cancel().is_cancelled());
  first.reset();
  EXPECT_TRUE(registry->contains("s"));
  EXPECT_FALSE(second.cancel().is_cancelled());
  second.release();
  EXPECT_FALSE(registry->contains("s"));
  // Released once: a new entry under the id stays when the old guard goes.
  SubscriptionGuard third(registry, "s", "main");
  second.release();
  EXPECT_TRUE(registry->contains("s"));
  EXPECT_FALSE(third.cancel().is_cancelled());
}

}  // namespace
}  // namespace tessary::sse
