/*
 * Runs an application's loop on a separate thread and carries its exit code back through a
 * promise, because waiting on a future can time out while joining a thread cannot.
 */
#include "shell/headless/loop_thread.hpp"

#include <utility>

namespace tessary::shell::headless {

LoopThread::LoopThread(App app, RunEventHandler handler) : app_(std::move(app)) {
  std::promise<int> promise;
  done_ = promise.get_future();
  thread_ = std::thread(
      [app = app_, handler = std::move(handler), promise = std::move(promise)]() mutable {
        promise.set_value(app.run(std::move(handler)));
      });
}

LoopThread::~LoopThread() {
  if (!thread_.joinable()) return;
  app_.main_loop().quit(0);
  thread_.join();
}

bool LoopThread::wait_idle(std::chrono::milliseconds timeout) const {
  return app_.main_loop().wait_idle_for(timeout);
}

std::optional<int> LoopThread::join(std::chrono::milliseconds timeout) {
  // The future gives up its value once, so later calls answer from the stored code.
  if (code_) return code_;
  if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  code_ = done_.get();
  thread_.join();
  return code_;
}

}  // namespace tessary::shell::headless
