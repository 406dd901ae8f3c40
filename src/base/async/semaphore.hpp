#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/permit_token.hpp"

namespace tessary::async {

// Counting semaphore for coroutines. Waiters are served in arrival order: while anyone waits,
// try_acquire fails even if a permit is being returned, and a returned permit goes straight to
// the first waiter.
class AsyncSemaphore {
 public:
  // One permit; returned when destroyed or release()d, also when the coroutine holding it is
  // destroyed. Move-only; a default or moved-from permit holds nothing.
  class Permit {
   public:
    Permit() noexcept = default;

    void release() noexcept { token_.release(); }
    bool held() const noexcept { return token_.held(); }
    explicit operator bool() const noexcept { return held(); }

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

  // Free permits right now.
  std::size_t available() const;
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

}  // namespace tessary::async
