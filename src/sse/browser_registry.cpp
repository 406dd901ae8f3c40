/*
 * Connects those who send input to a remote browser view with the loop that consumes it. A
 * subscription creates a queue, a sender and an ack state and registers the last two under its id,
 * where other callers look them up. Senders share one token, and the queue closes when the last
 * copy lets go of it. Entries taken out of the maps are destroyed only after the map's lock is
 * released.
 */
#include "sse/browser_registry.hpp"

#include <utility>

namespace tessary::sse {

bool BrowserInputQueue::push(std::string message) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    messages_.push_back(std::move(message));
  }
  // Notifying after the lock is released lets a woken reader take the mutex at once.
  changed_.notify_all();
  return true;
}

std::optional<std::string> BrowserInputQueue::try_pop() {
  const std::lock_guard lock(mutex_);
  // Closing does not matter here: messages queued before the close can still be taken.
  if (messages_.empty()) return std::nullopt;
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

void BrowserInputQueue::clear() {
  const std::lock_guard lock(mutex_);
  messages_.clear();
}

void BrowserInputQueue::close() {
  {
    const std::lock_guard lock(mutex_);
    // Only the first close notifies; later calls change nothing.
    if (closed_) return;
    closed_ = true;
  }
  changed_.notify_all();
}

bool BrowserInputQueue::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

BrowserInputSender::BrowserInputSender(std::shared_ptr<BrowserInputQueue> queue)
    : token_(std::make_shared<Token>()) {
  token_->queue = std::move(queue);
}

bool BrowserInputSender::push(std::string message) const {
  return token_->queue->push(std::move(message));
}

void ComputerBrowserRegistry::browser_insert(const std::string& id, BrowserInputSender sender,
                                             std::shared_ptr<BrowserAckState> ack) {
  // Declared outside the lock because dropping the last copy closes its queue, which takes another
  // mutex and notifies the old loop.
  std::optional<BrowserInputSender> replaced_sender;
  {
    const std::lock_guard lock(senders_mutex_);
    if (auto found = senders_.find(id); found != senders_.end()) {
      replaced_sender = std::move(found->second);
      found->second = std::move(sender);
    } else {
      senders_.emplace(id, std::move(sender));
    }
  }
  std::shared_ptr<BrowserAckState> replaced_ack;
  {
    const std::lock_guard lock(acks_mutex_);
    // A new id gets a null slot first, so one exchange covers both inserting and replacing.
    auto& slot = acks_[id];
    replaced_ack = std::exchange(slot, std::move(ack));
  }
}

std::optional<BrowserInputSender> ComputerBrowserRegistry::sender(std::string_view id) const {
  const std::lock_guard lock(senders_mutex_);
  const auto found = senders_.find(id);
  if (found == senders_.end()) return std::nullopt;
  // The copy handed out keeps the queue open for as long as the caller holds it, even after the
  // entry is removed.
  return found->second;
}

std::shared_ptr<BrowserAckState> ComputerBrowserRegistry::ack(std::string_view id) const {
  const std::lock_guard lock(acks_mutex_);
  const auto found = acks_.find(id);
  return found == acks_.end() ? nullptr : found->second;
}

void ComputerBrowserRegistry::browser_remove(std::string_view id) {
  std::optional<BrowserInputSender> removed_sender;
  {
    const std::lock_guard lock(senders_mutex_);
    if (auto found = senders_.find(id); found != senders_.end()) {
      removed_sender = std::move(found->second);
      senders_.erase(found);
    }
  }
  std::shared_ptr<BrowserAckState> removed_ack;
  {
    const std::lock_guard lock(acks_mutex_);
    if (auto found = acks_.find(id); found != acks_.end()) {
      removed_ack = std::move(found->second);
      acks_.erase(found);
    }
  }
}

// Each map is compared by identity separately, so a newer sender or ack under the same id survives
// the old loop's end.
void ComputerBrowserRegistry::browser_remove_own(std::string_view id,
                                                 const BrowserInputSender& sender,
                                                 const BrowserAckState* ack) {
  std::optional<BrowserInputSender> removed_sender;
  {
    const std::lock_guard lock(senders_mutex_);
    if (auto found = senders_.find(id); found != senders_.end() && found->second.same(sender)) {
      removed_sender = std::move(found->second);
      senders_.erase(found);
    }
  }
  std::shared_ptr<BrowserAckState> removed_ack;
  {
    const std::lock_guard lock(acks_mutex_);
    if (auto found = acks_.find(id); found != acks_.end() && found->second.get() == ack) {
      removed_ack = std::move(found->second);
      acks_.erase(found);
    }
  }
}

std::size_t ComputerBrowserRegistry::sender_count() const {
  const std::lock_guard lock(senders_mutex_);
  return senders_.size();
}

std::size_t ComputerBrowserRegistry::ack_count() const {
  const std::lock_guard lock(acks_mutex_);
  return acks_.size();
}

BrowserSubscription::BrowserSubscription(std::shared_ptr<ComputerBrowserRegistry> registry,
                                         std::string id, std::string window_label)
    : registry_(std::move(registry)),
      subscription_(registry_, std::move(id), std::move(window_label)),
      input_(std::make_shared<BrowserInputQueue>()),
      sender_(input_),
      ack_(std::make_shared<BrowserAckState>()) {
  // Everything is built before it is registered, so a lookup cannot find a half-made entry. The
  // map's sender is a copy of sender_, which is what later lets the destructor recognise it.
  registry_->browser_insert(subscription_.id(), sender_, ack_);
}

BrowserSubscription::~BrowserSubscription() {
  // The defaulted move leaves registry_ null, which marks an object with nothing left to remove.
  if (!registry_) return;  // moved from
  // The id is read from subscription_, so the entries go before that is released.
  registry_->browser_remove_own(subscription_.id(), sender_, ack_.get());
  subscription_.release();
}

}  // namespace tessary::sse
