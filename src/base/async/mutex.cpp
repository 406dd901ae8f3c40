/*
 * Builds the coroutine mutex on a PermitCore created with one permit: whoever holds the permit's
 * token holds the lock, and the mutex is locked while no permit is available.
 */
#include "base/async/mutex.hpp"

#include <utility>

#include "base/async/detail/permit_core.hpp"

namespace tessary::async {
namespace {

boost::asio::awaitable<AsyncMutex::Guard> lock_core(
    std::shared_ptr<detail::PermitCore> core, AsyncMutex::Guard (*wrap)(detail::PermitToken)) {
  detail::PermitToken token = co_await detail::acquire_permit(std::move(core));
  co_return wrap(std::move(token));
}

}  // namespace

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::PermitCore>(1)) {}

AsyncMutex::~AsyncMutex() { core_->abort_waiters(); }

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // The wrapping lambda is written here because Guard's constructor is private and lock_core, a
  // free function, cannot call it.
  return lock_core(core_, [](detail::PermitToken token) { return Guard(std::move(token)); });
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!core_->try_take()) return std::nullopt;
  return Guard(detail::PermitToken(core_));
}

bool AsyncMutex::is_locked() const { return core_->available() == 0; }

std::size_t AsyncMutex::waiter_count() const { return core_->waiter_count(); }

}  // namespace tessary::async
