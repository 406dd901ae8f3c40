#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/async/notify.hpp"

namespace tessary::async {

// A watched counter: readers take its value, writers raise it and wake every waiter. A waiter
// that took the value before a raise sees that raise, however late it starts waiting.
class ChangeSignal {
 public:
  std::uint64_t value() const { return value_.load(std::memory_order_acquire); }

  // Raises the value by one and wakes every waiter.
  void bump();

  // Completes once the value differs from `seen` (at once when it already does).
  boost::asio::awaitable<void> changed_after(std::uint64_t seen);

 private:
  std::atomic<std::uint64_t> value_{0};
  Notify notify_;
};

}  // namespace tessary::async
