#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/pending.hpp"
#include "base/async/detail/permit_token.hpp"
#include "base/async/detail/wait_queue.hpp"

namespace tessary::async::detail {

// FIFO counting permits shared by AsyncMutex (one permit) and AsyncSemaphore, which may take
// several at once. Invariant: while anyone waits, the first waiter wants more permits than are
// free, so a release serves the queue from its front and nobody can overtake it.
class PermitCore : public std::enable_shared_from_this<PermitCore> {
 public:
  using Signature = void(boost::system::error_code, PermitToken);
  struct Waiter {
    Pending<Signature> pending;
    std::size_t count = 1;
  };
  using Ticket = WaitQueue<Waiter>::Ticket;

  explicit PermitCore(std::size_t permits) : permits_(permits) {}

  // Takes `count` permits if that many are free and nobody waits.
  bool try_take(std::size_t count = 1);
  // Grants at once when try_take would succeed, otherwise queues `pending`.
  void enqueue(Pending<Signature> pending, std::size_t count = 1);
  // Returns `count` permits, serving waiters from the front while the first one's want is met.
  void give_back(std::size_t count = 1);
  void withdraw(Ticket ticket);
  // Resumes every waiter with operation_aborted; the owning primitive is going away.
  void abort_waiters();

  std::size_t available() const;
  std::size_t waiter_count() const;

 private:
  mutable std::mutex mutex_;
  // Pops every waiter at the front whose want the free permits now meet. Under mutex_.
  std::vector<Waiter> take_servable();
  void grant(std::vector<Waiter> served);

  std::size_t permits_;
  WaitQueue<Waiter> waiters_;
};

// Takes `count` permits from `core`, suspending in FIFO order until that many are free.
boost::asio::awaitable<PermitToken> acquire_permit(std::shared_ptr<PermitCore> core,
                                                   std::size_t count = 1);

}  // namespace tessary::async::detail
