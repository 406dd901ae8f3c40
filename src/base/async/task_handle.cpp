#include "base/async/task_handle.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/runtime.hpp"

namespace tessary::async {

// Shared by the handle and the running task, so that dropping the handle (whose sender would
// cancel on destruction) does not abort the task.
struct TaskHandle::AbortCell {
  CancelSender sender;
};

namespace {

boost::asio::awaitable<void> race_abort(boost::asio::awaitable<void> task, CancelReceiver abort) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (std::move(task) || abort.wait());
}

}  // namespace

TaskHandle TaskHandle::spawn(Runtime& runtime, boost::asio::awaitable<void> task) {
  auto [abort_sender, abort_receiver] = make_cancel_signal();
  auto [done_sender, done_receiver] = make_cancel_signal();
  auto cell = std::make_shared<AbortCell>(AbortCell{std::move(abort_sender)});
  runtime.spawn([cell, abort = std::move(abort_receiver), done = std::move(done_sender),
                 task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
    co_await race_abort(std::move(task), abort);
    done.cancel();
  });
  return TaskHandle(std::move(cell), std::move(done_receiver));
}

TaskHandle TaskHandle::spawn(Runtime& runtime,
                             std::move_only_function<boost::asio::awaitable<void>()> make) {
  auto [abort_sender, abort_receiver] = make_cancel_signal();
  auto [done_sender, done_receiver] = make_cancel_signal();
  auto cell = std::make_shared<AbortCell>(AbortCell{std::move(abort_sender)});
  runtime.spawn([cell, abort = std::move(abort_receiver), done = std::move(done_sender),
                 make = std::move(make)]() mutable -> boost::asio::awaitable<void> {
    co_await race_abort(make(), abort);
    done.cancel();
  });
  return TaskHandle(std::move(cell), std::move(done_receiver));
}

void TaskHandle::abort() noexcept {
  if (abort_) abort_->sender.cancel();
}

bool TaskHandle::is_finished() const noexcept { return !done_ || done_->is_cancelled(); }

boost::asio::awaitable<void> TaskHandle::wait() const {
  if (!done_) co_return;
  CancelReceiver done = *done_;
  co_await done.wait();
}

}  // namespace tessary::async
