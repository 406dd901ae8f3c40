#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/permit_token.hpp"

namespace tessary::async {

// Coroutine mutex: waiting suspends the coroutine, never the thread. Waiters get the lock in
// arrival order; an unlock hands it directly to the first waiter. Safe to use from any number
// of threads running the same io_context.
class AsyncMutex {
 public:
  // Holds the lock until destroyed or unlock(). Move-only; a default or moved-from guard holds
  // nothing.
  class Guard {
   public:
    Guard() noexcept = default;

    void unlock() noexcept { token_.release(); }
    bool owns_lock() const noexcept { return token_.held(); }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(detail::PermitToken token) noexcept : token_(std::move(token)) {}

    detail::PermitToken token_;
  };

  AsyncMutex();
  // Coroutines still waiting are resumed with operation_aborted.
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with the lock held. Cancellable per operation: a cancelled wait leaves the queue
  // and throws boost::system::system_error(operation_aborted) in the awaiting coroutine.
  boost::asio::awaitable<Guard> lock();
  // Succeeds only when the mutex is free and nobody waits.
  std::optional<Guard> try_lock();

  bool is_locked() const;
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

}  // namespace tessary::async
