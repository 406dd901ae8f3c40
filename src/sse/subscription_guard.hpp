#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/async/cancel.hpp"
#include "sse/stream_registry.hpp"

namespace tessary::sse {

// The registry entry of one stream command: subscribes on construction (replacing, and so
// ending, a stream already under the id) and removes the entry once, when released or
// destroyed, and only while it is still this subscription's own. A later subscription under the
// same id therefore outlives the end of the one it replaced. The dispatcher makes it when it
// accepts the call, so calls made after that one find it; the stream's task then owns it.
class SubscriptionGuard {
 public:
  SubscriptionGuard(std::shared_ptr<StreamRegistry> registry, std::string id,
                    std::string window_label);
  ~SubscriptionGuard() { release(); }
  SubscriptionGuard(SubscriptionGuard&& other) noexcept;
  SubscriptionGuard& operator=(SubscriptionGuard&&) = delete;
  SubscriptionGuard(const SubscriptionGuard&) = delete;
  SubscriptionGuard& operator=(const SubscriptionGuard&) = delete;

  const std::string& id() const { return id_; }
  const async::CancelReceiver& cancel() const { return subscription_.cancel; }
  // Removes the entry if it is still this one's; later calls do nothing.
  void release();

 private:
  std::shared_ptr<StreamRegistry> registry_;
  std::string id_;
  StreamSubscription subscription_;
};

}  // namespace tessary::sse
