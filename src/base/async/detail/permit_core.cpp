#include "base/async/detail/permit_core.hpp"

#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

namespace tessary::async::detail {

bool PermitCore::try_take() {
  std::lock_guard lock(mutex_);
  if (permits_ == 0 || !waiters_.empty()) return false;
  --permits_;
  return true;
}

void PermitCore::enqueue(Pending<Signature> pending) {
  {
    std::lock_guard lock(mutex_);
    if (permits_ == 0 || !waiters_.empty()) {
      auto [ticket, stored] = waiters_.push(std::move(pending));
      withdraw_on_cancel(stored, shared_from_this(), ticket);
      return;
    }
    --permits_;
  }
  resume(std::move(pending), boost::system::error_code{}, PermitToken(shared_from_this()));
}

void PermitCore::give_back() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    ++permits_;
    return;
  }
  Pending<Signature> next = waiters_.pop_front();
  lock.unlock();
  resume(std::move(next), boost::system::error_code{}, PermitToken(shared_from_this()));
}

void PermitCore::withdraw(Ticket ticket) {
  std::unique_lock lock(mutex_);
  auto pending = waiters_.take(ticket);
  lock.unlock();
  if (pending) {
    resume(std::move(*pending), boost::system::error_code(boost::asio::error::operation_aborted),
           PermitToken());
  }
}

void PermitCore::abort_waiters() {
  std::unique_lock lock(mutex_);
  std::vector<Pending<Signature>> all = waiters_.take_all();
  lock.unlock();
  for (auto& pending : all) {
    resume(std::move(pending), boost::system::error_code(boost::asio::error::operation_aborted),
           PermitToken());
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

boost::asio::awaitable<PermitToken> acquire_permit(std::shared_ptr<PermitCore> core) {
  if (core->try_take()) co_return PermitToken(core);
  auto start = [core](Pending<PermitCore::Signature> pending) {
    core->enqueue(std::move(pending));
  };
  co_return co_await suspend<PermitCore::Signature>(std::move(start));
}

}  // namespace tessary::async::detail
