/*
 * Hands queued tasks to the thread inside run(), with one mutex guarding the queue, phase, busy
 * flag and quit code. post() and quit() wake the loop, and run() wakes idle waiters when it runs
 * dry or ends. Tasks run and die outside the lock, so they may post or quit themselves.
 */
#include "shell/main_loop.hpp"

#include <exception>
#include <string>
#include <utility>

#include "base/panic.hpp"

namespace tessary::shell {

void MainLoop::post(Task task) { try_post(std::move(task)); }

bool MainLoop::try_post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::kFinished) {
      queue_.push_back(std::move(task));
      wake_.notify_one();
      return true;
    }
  }
  // Finished: `task` dies here, outside the lock, so whatever its captures do on destruction
  // (answer a reply, post again) cannot deadlock.
  return false;
}

int MainLoop::run(Task first) {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::kNotStarted) panic("MainLoop::run called twice");
    phase_ = Phase::kRunning;
    main_thread_ = std::this_thread::get_id();
    // Set before `first` runs, so a waiter can't take the still empty queue for an idle loop.
    busy_ = static_cast<bool>(first);
  }
  if (first) run_task(first);
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      if (idle_locked()) idle_.notify_all();
      wake_.wait(lock, [&] { return quit_code_.has_value() || !queue_.empty(); });
      // Checked before the queue is touched, so tasks behind a quit never start.
      if (quit_code_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    run_task(task);
  }
  std::deque<Task> dropped;
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kFinished;
    busy_ = false;
    dropped.swap(queue_);
    code = *quit_code_;
  }
  idle_.notify_all();
  // The phase is already kFinished, so a destructor that posts is turned away.
  dropped.clear();
  return code;
}

void MainLoop::quit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: after quit(1) and quit(2), run() returns 1.
  if (!quit_code_) quit_code_ = code;
  wake_.notify_one();
}

bool MainLoop::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return phase_ != Phase::kNotStarted && main_thread_ == std::this_thread::get_id();
}

bool MainLoop::is_finished() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::kFinished;
}

bool MainLoop::wait_idle_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return phase_ == Phase::kFinished || idle_locked(); });
}

bool MainLoop::idle_locked() const { return phase_ == Phase::kRunning && !busy_ && queue_.empty(); }

void MainLoop::run_task(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    panic(std::string("a main-loop task threw: ") + e.what());
  } catch (...) {
    panic("a main-loop task threw");
  }
  // Frees the captures while busy_ is still set, so they are gone before the loop counts as idle.
  task = nullptr;
}

}  // namespace tessary::shell
