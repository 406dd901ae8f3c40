#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tessary::async {
namespace detail {
class NotifyCore;
}

class Wait;

// Wake-all event for coroutines. notify_all() wakes every coroutine waiting at that moment;
// a wait that starts afterwards waits for the next notify_all(). To test a condition and wait
// without missing a notify in between, read epoch() before the test and wait_after() it:
//   auto seen = notify.epoch();
//   if (!ready()) co_await notify.wait_after(seen);
class Notify {
 public:
  Notify();
  // Coroutines still waiting are resumed with operation_aborted.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_all();

  // Number of notify_all() calls so far.
  std::uint64_t epoch() const;

  // Completes at the next notify_all().
  boost::asio::awaitable<void> wait();
  // Completes at the first notify_all() after the epoch `seen` was read: at once if there has
  // been one since.
  boost::asio::awaitable<void> wait_after(std::uint64_t seen);
  // Both are cancellable per operation: a cancelled wait leaves nothing behind and throws
  // boost::system::system_error(operation_aborted) in the awaiting coroutine.

  // wait_after(seen) as a Wait for wait_any() (wait_any.hpp), which throws nothing when it is
  // cancelled.
  Wait when_notified_after(std::uint64_t seen) const;

  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace tessary::async
