#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tessary::async::detail {

// A suspended coroutine as a primitive keeps it: the handler that resumes it and the executor
// it must resume on.
template <typename Signature>
struct Pending {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<Signature> handler;
};

template <typename Signature, typename Handler>
Pending<Signature> make_pending(Handler&& handler) {
  boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
  return {std::move(executor),
          boost::asio::any_completion_handler<Signature>(std::forward<Handler>(handler))};
}

// Resumes `pending` with `args` by posting to its executor, never inline, so that a release
// or a cancel does not run other coroutines on its own stack. Call it without holding the
// primitive's lock: the arguments may be guards whose destruction takes that lock.
template <typename Signature, typename... Args>
void resume(Pending<Signature> pending, Args... args) {
  boost::asio::any_io_executor executor = std::move(pending.executor);
  boost::asio::post(executor,
                    [handler = std::move(pending.handler), ... args = std::move(args)]() mutable {
                      std::move(handler)(std::move(args)...);
                    });
}

// Cancellation-slot handler that withdraws a queued operation. The core is held weakly because
// a slot can outlive the primitive; `Core::withdraw(key)` must do nothing for a key that is no
// longer queued (the operation completed first).
template <typename Core, typename Key>
class Withdraw {
 public:
  Withdraw(std::weak_ptr<Core> core, Key key) : core_(std::move(core)), key_(std::move(key)) {}

  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto core = core_.lock()) core->withdraw(key_);
  }

 private:
  std::weak_ptr<Core> core_;
  Key key_;
};

// Lets per-operation cancellation withdraw the queued `pending`. Must be called under the lock
// that guards the queue, before the operation can complete on another thread: the slot belongs
// to the coroutine, which clears it when it resumes.
template <typename Core, typename Key, typename Signature>
void withdraw_on_cancel(Pending<Signature>& pending, const std::shared_ptr<Core>& core, Key key) {
  auto slot = boost::asio::get_associated_cancellation_slot(pending.handler);
  if (slot.is_connected()) {
    slot.template emplace<Withdraw<Core, Key>>(std::weak_ptr<Core>(core), std::move(key));
  }
}

// Suspends the calling coroutine and hands it, as a Pending, to `start`, which queues it or
// resumes it. The result is what the coroutine is resumed with; an error code (cancellation)
// is thrown as boost::system::system_error.
// Pass `start` as a named, moved lambda: GCC 12 destroys an aggregate temporary (a closure with
// captures is one) twice when it appears in a co_await expression.
template <typename Signature, typename Start>
auto suspend(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      [start = std::move(start)](auto handler) mutable {
        start(make_pending<Signature>(std::move(handler)));
      },
      boost::asio::use_awaitable);
}

}  // namespace tessary::async::detail
