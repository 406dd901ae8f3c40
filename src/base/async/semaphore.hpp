#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/permit_token.hpp"

namespace tessary::async {

// Counting semaphore for coroutines. Waiters are served in arrival order, also when they want
// several permits at once: while anyone waits, try_acquire fails even if permits are free, and
// returned permits go to the first waiter as soon as its whole want is free (a large want at
// the front holds back smaller ones behind it).
class AsyncSemaphore {
 public:
  // The permits of one acquire; returned together when destroyed or release()d, also when the
  // coroutine holding them is destroyed. Move-only; a default or moved-from permit holds
  // nothing.
  class Permit {
   public:
    Permit() noexcept = default;

    void release() noexcept { token_.release(); }
    bool held() const noexcept { return token_.held(); }
    explicit operator bool() const noexcept { return held(); }
    // How many permits it holds.
    std::size_t count() const noexcept { return token_.count(); }

   private:
    friend class AsyncSemaphore;
    explicit Permit(detail::PermitToken token) noexcept : token_(std::move(token)) {}

    detail::PermitToken token_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  // Coroutines still waiting are resumed with operation_aborted.
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Completes with a permit. Cancellable per operation: a cancelled wait leaves the queue and
  // throws boost::system::system_error(operation_aborted) in the awaiting coroutine.
  boost::asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  // The same for `count` permits at once. A want larger than the semaphore's permits is never
  // met.
  boost::asio::awaitable<Permit> acquire(std::size_t count);
  std::optional<Permit> try_acquire(std::size_t count);

  // Free permits right now.
  std::size_t available() const;
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

}  // namespace tessary::async
