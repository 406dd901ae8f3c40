#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"

namespace tessary::async {

class Runtime;
class Wait;

// A handle to a task started on a runtime. The task runs on a strand of its own (through
// Runtime::spawn); abort() is a terminal cancellation of it, so the task ends at its next wait,
// its frame is destroyed and its RAII guards run. Dropping the handle detaches the task; it is
// not aborted. A task still unfinished when the runtime goes is destroyed with it, like any
// other spawned task. Cheap to move; thread-safe.
class TaskHandle {
 public:
  // An empty handle: finished, and abort() does nothing.
  TaskHandle() = default;

  static TaskHandle spawn(Runtime& runtime, boost::asio::awaitable<void> task);
  // Keeps `make` (and so a lambda's captures) alive until the task ends.
  static TaskHandle spawn(Runtime& runtime,
                          std::move_only_function<boost::asio::awaitable<void>()> make);

  // Cancels the task at its next wait; idempotent; nothing once it has ended.
  void abort() noexcept;
  // True once the task has ended, normally or through abort().
  bool is_finished() const noexcept;
  // Completes once the task has ended (at once when it has). Cancellable per operation, so it
  // can lose a race: co_await (handle.wait() || sleep_for(clock, 2s)).
  boost::asio::awaitable<void> wait() const;
  // wait() as a Wait for wait_any() (wait_any.hpp), which throws nothing when it is cancelled.
  Wait when_finished() const;

 private:
  struct AbortCell;
  static boost::asio::awaitable<void> run_abortable(std::shared_ptr<AbortCell> cell,
                                                    boost::asio::awaitable<void> task);
  TaskHandle(std::shared_ptr<AbortCell> abort, CancelReceiver done)
      : abort_(std::move(abort)), done_(std::move(done)) {}

  std::shared_ptr<AbortCell> abort_;
  std::optional<CancelReceiver> done_;
};

}  // namespace tessary::async
