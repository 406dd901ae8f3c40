/*
 * Ties a registry entry to an object's lifetime, using a null registry_ as the mark that nothing
 * is left to remove.
 */
#include "sse/subscription_guard.hpp"

#include <utility>

namespace tessary::sse {

// Members initialise in declaration order, so registry_ and id_ are already set when subscription_
// uses them.
SubscriptionGuard::SubscriptionGuard(std::shared_ptr<StreamRegistry> registry, std::string id,
                                     std::string window_label)
    : registry_(std::move(registry)),
      id_(std::move(id)),
      subscription_(registry_->subscribe(id_, std::move(window_label))) {}

SubscriptionGuard::SubscriptionGuard(SubscriptionGuard&& other) noexcept
    : registry_(std::move(other.registry_)),
      id_(std::move(other.id_)),
      subscription_(other.subscription_) {
  other.registry_.reset();
}

void SubscriptionGuard::release() {
  if (!registry_) return;
  registry_->remove_if_current(id_, subscription_.generation);
  registry_.reset();
}

}  // namespace tessary::sse
