/*
 * Hands out counted permits in arrival order. A request is either met under the lock or queued,
 * and each release or withdrawal then serves the queue again from its front. Permits are deducted
 * before a waiter is resumed, and the PermitToken sent with it carries them from then on.
 * Resumption and token creation happen after unlocking, because a dropped token comes back through
 * give_back(), which takes the same mutex.
 */
#include "base/async/detail/permit_core.hpp"

#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

namespace tessary::async::detail {

bool PermitCore::try_take(std::size_t count) {
  std::lock_guard lock(mutex_);
  // A non-empty queue refuses even a want that fits: with 2 free and a first waiter wanting 3, a
  // request for 1 must not overtake.
  if (permits_ < count || !waiters_.empty()) return false;
  permits_ -= count;
  return true;
}

void PermitCore::enqueue(Pending<Signature> pending, std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    // Checked again because the lock was free since try_take() failed; permits returned in between
    // would otherwise leave this waiter queued with nobody to serve it.
    if (permits_ < count || !waiters_.empty()) {
      auto [ticket, stored] = waiters_.push(Waiter{std::move(pending), count});
      withdraw_on_cancel(stored.pending, shared_from_this(), ticket);
      return;
    }
    permits_ -= count;
  }
  resume(std::move(pending), boost::system::error_code{}, PermitToken(shared_from_this(), count));
}

std::vector<PermitCore::Waiter> PermitCore::take_servable() {
  std::vector<Waiter> served;
  // Stops at the first want that does not fit. With 3 free and wants of 2, 2 and 1, only the first
  // is served; the last stays queued although 1 is left.
  while (!waiters_.empty() && waiters_.front().count <= permits_) {
    permits_ -= waiters_.front().count;
    served.push_back(waiters_.pop_front());
  }
  return served;
}

void PermitCore::grant(std::vector<Waiter> served) {
  for (auto& waiter : served) {
    resume(std::move(waiter.pending), boost::system::error_code{},
           PermitToken(shared_from_this(), waiter.count));
  }
}

void PermitCore::give_back(std::size_t count) {
  std::unique_lock lock(mutex_);
  permits_ += count;
  std::vector<Waiter> served = take_servable();
  lock.unlock();
  grant(std::move(served));
}

void PermitCore::withdraw(Ticket ticket) {
  std::unique_lock lock(mutex_);
  auto waiter = waiters_.take(ticket);
  // A large want that leaves the front may let the smaller ones behind it through.
  std::vector<Waiter> served = take_servable();
  lock.unlock();
  if (waiter) {
    // A queued waiter never had permits deducted, so its token is empty and gives nothing back.
    resume(std::move(waiter->pending),
           boost::system::error_code(boost::asio::error::operation_aborted), PermitToken());
  }
  grant(std::move(served));
}

void PermitCore::abort_waiters() {
  std::unique_lock lock(mutex_);
  std::vector<Waiter> all = waiters_.take_all();
  lock.unlock();
  for (auto& waiter : all) {
    resume(std::move(waiter.pending),
           boost::system::error_code(boost::asio::error::operation_aborted), PermitToken());
  }
}

std::size_t PermitCore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

std::size_t PermitCore::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

boost::asio::awaitable<PermitToken> acquire_permit(std::shared_ptr<PermitCore> core,
                                                   std::size_t count) {
  if (core->try_take(count)) co_return PermitToken(core, count);
  auto start = [core, count](Pending<PermitCore::Signature> pending) {
    core->enqueue(std::move(pending), count);
  };
  co_return co_await suspend<PermitCore::Signature>(std::move(start));
}

}  // namespace tessary::async::detail
