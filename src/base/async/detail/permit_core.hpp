#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/pending.hpp"
#include "base/async/detail/permit_token.hpp"
#include "base/async/detail/wait_queue.hpp"

namespace tessary::async::detail {

// FIFO counting permits shared by AsyncMutex (one permit) and AsyncSemaphore. Invariant: while
// anyone waits no permit is free, so a release hands its permit straight to the first waiter
// and nobody can overtake the queue.
class PermitCore : public std::enable_shared_from_this<PermitCore> {
 public:
  using Signature = void(boost::system::error_code, PermitToken);
  using Ticket = WaitQueue<Pending<Signature>>::Ticket;

  explicit PermitCore(std::size_t permits) : permits_(permits) {}

  // Takes a permit if one is free and nobody waits.
  bool try_take();
  // Grants at once when try_take would succeed, otherwise queues `pending`.
  void enqueue(Pending<Signature> pending);
  // Returns one permit: to the first waiter if any.
  void give_back();
  void withdraw(Ticket ticket);
  // Resumes every waiter with operation_aborted; the owning primitive is going away.
  void abort_waiters();

  std::size_t available() const;
  std::size_t waiter_count() const;

 private:
  mutable std::mutex mutex_;
  std::size_t permits_;
  WaitQueue<Pending<Signature>> waiters_;
};

// Takes a permit from `core`, suspending in FIFO order while none is free.
boost::asio::awaitable<PermitToken> acquire_permit(std::shared_ptr<PermitCore> core);

}  // namespace tessary::async::detail
