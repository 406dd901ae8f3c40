#include "base/async/task_handle.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/wait_any.hpp"

namespace tessary::async {

// Shared by the handles and the running task. The abort is an Asio cancellation of the task
// rather than a wait raced against it: a wait parked in a signal that the task itself owns
// would keep the task's frames alive forever once the runtime destroys the task unfinished.
struct TaskHandle::AbortCell {
  std::mutex mutex;
  bool aborted = false;                     // under mutex
  boost::asio::any_io_executor strand;      // under mutex; set while the task runs
  bool running = false;                     // strand only
  boost::asio::cancellation_signal signal;  // strand only

  // Posts the cancellation to the task's strand. Precondition: mutex held, strand set.
  void post_emit(const std::shared_ptr<AbortCell>& self) {
    boost::asio::post(strand, [self] {
      if (self->running) self->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }
};

boost::asio::awaitable<void> TaskHandle::run_abortable(std::shared_ptr<AbortCell> cell,
                                                       boost::asio::awaitable<void> task) {
  // Leaves the cell holding no executor once the task has ended or been destroyed, so that a
  // handle may outlive the runtime.
  struct Detach {
    AbortCell* cell;
    ~Detach() {
      cell->running = false;
      cell->signal.slot().clear();
      std::lock_guard lock(cell->mutex);
      cell->strand = nullptr;
    }
  };
  auto strand = co_await boost::asio::this_coro::executor;
  Detach detach{cell.get()};
  cell->running = true;
  {
    std::lock_guard lock(cell->mutex);
    cell->strand = strand;
    // An abort before the start: the task still runs up to its first wait.
    if (cell->aborted) cell->post_emit(cell);
  }
  std::exception_ptr error;
  try {
    auto token =
        boost::asio::bind_cancellation_slot(cell->signal.slot(), boost::asio::use_awaitable);
    co_await boost::asio::co_spawn(strand, std::move(task), token);
  } catch (...) {
    error = std::current_exception();
  }
  bool aborted = false;
  {
    std::lock_guard lock(cell->mutex);
    aborted = cell->aborted;
  }
  // An aborted task ends however its cancelled wait ends; any other exception is a bug.
  if (error && !aborted) std::rethrow_exception(error);
}

TaskHandle TaskHandle::spawn(Runtime& runtime, boost::asio::awaitable<void> task) {
  return spawn(runtime, [task = std::move(task)]() mutable { return std::move(task); });
}

TaskHandle TaskHandle::spawn(Runtime& runtime,
                             std::move_only_function<boost::asio::awaitable<void>()> make) {
  auto [done_sender, done_receiver] = make_cancel_signal();
  auto cell = std::make_shared<AbortCell>();
  runtime.spawn([cell, done = std::move(done_sender),
                 make = std::move(make)]() mutable -> boost::asio::awaitable<void> {
    co_await run_abortable(cell, make());
    done.cancel();
  });
  return TaskHandle(std::move(cell), std::move(done_receiver));
}

void TaskHandle::abort() noexcept {
  if (!abort_) return;
  std::lock_guard lock(abort_->mutex);
  if (abort_->aborted) return;
  abort_->aborted = true;
  if (abort_->strand) abort_->post_emit(abort_);
}

bool TaskHandle::is_finished() const noexcept { return !done_ || done_->is_cancelled(); }

boost::asio::awaitable<void> TaskHandle::wait() const {
  if (!done_) co_return;
  CancelReceiver done = *done_;
  co_await done.wait();
}

Wait TaskHandle::when_finished() const {
  if (done_) return done_->when_cancelled();
  // An empty handle is finished: a signal cancelled already.
  auto [sender, receiver] = make_cancel_signal();
  sender.cancel();
  return receiver.when_cancelled();
}

}  // namespace tessary::async
