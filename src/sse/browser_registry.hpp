#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/notify.hpp"
#include "sse/stream_registry.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::sse {

// The remote browser view's input queue: unbounded, strings in arrival order, many senders and
// one receiving loop. It closes once every sender is gone or the receiver closes it.
class BrowserInputQueue {
 public:
  // False (the message is dropped) once the queue is closed.
  bool push(std::string message);
  std::optional<std::string> try_pop();
  void clear();
  void close();
  bool closed() const;
  // Notified on every push and on close.
  async::Notify& changed() { return changed_; }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> messages_;
  bool closed_ = false;
  async::Notify changed_;
};

// A sending side of a BrowserInputQueue. Copies share one identity; when the last copy is
// dropped the queue closes.
class BrowserInputSender {
 public:
  explicit BrowserInputSender(std::shared_ptr<BrowserInputQueue> queue);
  bool push(std::string message) const;
  // Whether both are copies of the same sender.
  bool same(const BrowserInputSender& other) const { return token_ == other.token_; }

 private:
  struct Token {
    std::shared_ptr<BrowserInputQueue> queue;
    ~Token() {
      if (queue) queue->close();
    }
  };
  std::shared_ptr<Token> token_;
};

// Frames the front end has shown and the loop has not yet credited, with the wake-up for the
// loop. Shared by the ack map and the loop.
struct BrowserAckState {
  std::atomic<std::uint32_t> acknowledged{0};
  async::Notify wake;
};

// The browser view's registry: the subscription map of every stream registry plus the sender
// map and the ack map. Each map has its own mutex and no code holds two of them at once. (These
// are plain mutexes: a holder that throws releases them, so no lock can be left unusable.)
class ComputerBrowserRegistry : public StreamRegistry {
 public:
  // Stores the entries of a new subscription, replacing (and dropping) earlier ones.
  void browser_insert(const std::string& id, BrowserInputSender sender,
                      std::shared_ptr<BrowserAckState> ack);
  std::optional<BrowserInputSender> sender(std::string_view id) const;
  std::shared_ptr<BrowserAckState> ack(std::string_view id) const;
  // Removes the sender and ack entries under `id`, whichever they are.
  void browser_remove(std::string_view id);
  // A loop's end: removes each entry only while it is still the loop's own (`sender`, `ack`),
  // so the entries of a newer subscription under the same id stay.
  void browser_remove_own(std::string_view id, const BrowserInputSender& sender,
                          const BrowserAckState* ack);
  std::size_t sender_count() const;
  std::size_t ack_count() const;

 private:
  mutable std::mutex senders_mutex_;
  std::map<std::string, BrowserInputSender, std::less<>> senders_;
  mutable std::mutex acks_mutex_;
  std::map<std::string, std::shared_ptr<BrowserAckState>, std::less<>> acks_;
};

// One browser view's entries in the registry: its subscription and, under the same id, its input
// sender and ack state. Made when the dispatcher accepts the subscribe, so a send or an ack made
// right after it finds them; on destruction it removes only its own entries, so those of a newer
// subscription under the same id stay.
class BrowserSubscription {
 public:
  BrowserSubscription(std::shared_ptr<ComputerBrowserRegistry> registry, std::string id,
                      std::string window_label);
  ~BrowserSubscription();
  BrowserSubscription(BrowserSubscription&& other) noexcept = default;
  BrowserSubscription& operator=(BrowserSubscription&&) = delete;

  const std::string& id() const { return subscription_.id(); }
  const async::CancelReceiver& cancel() const { return subscription_.cancel(); }
  BrowserInputQueue& input() const { return *input_; }
  BrowserAckState& ack() const { return *ack_; }

 private:
  std::shared_ptr<ComputerBrowserRegistry> registry_;
  SubscriptionGuard subscription_;
  std::shared_ptr<BrowserInputQueue> input_;
  BrowserInputSender sender_;
  std::shared_ptr<BrowserAckState> ack_;
};

}  // namespace tessary::sse
