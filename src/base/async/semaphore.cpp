/*
 * Puts the public semaphore on top of a shared PermitCore, which does the counting and queueing.
 * Both ways of acquiring end in a PermitToken for the taken permits, wrapped in a Permit.
 */
#include "base/async/semaphore.hpp"

#include <utility>

#include "base/async/detail/permit_core.hpp"

namespace tessary::async {
namespace {

// Owns the core through its parameter, so the coroutine does not touch the semaphore object while
// it waits. `wrap` is passed in because Permit's constructor is private to AsyncSemaphore. If the
// wait throws, no Permit is made.
boost::asio::awaitable<AsyncSemaphore::Permit> acquire_core(
    std::shared_ptr<detail::PermitCore> core, std::size_t count,
    AsyncSemaphore::Permit (*wrap)(detail::PermitToken)) {
  detail::PermitToken token = co_await detail::acquire_permit(std::move(core), count);
  co_return wrap(std::move(token));
}

}  // namespace

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : core_(std::make_shared<detail::PermitCore>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() { core_->abort_waiters(); }

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() { return acquire(1); }

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() { return try_acquire(1); }

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire(std::size_t count) {
  // Written inside a member, the lambda may use the private constructor; having no captures, it
  // converts to the plain function pointer.
  return acquire_core(core_, count,
                      [](detail::PermitToken token) { return Permit(std::move(token)); });
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire(std::size_t count) {
  if (!core_->try_take(count)) return std::nullopt;
  // try_take() has already taken the permits; the token stands for them and must carry the same
  // count.
  return Permit(detail::PermitToken(core_, count));
}

std::size_t AsyncSemaphore::available() const { return core_->available(); }

std::size_t AsyncSemaphore::waiter_count() const { return core_->waiter_count(); }

}  // namespace tessary::async
