#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tessary::shell {

// A FIFO task queue owned by the thread that calls run() (the main thread). Tasks run one at a
// time in the order they were posted; nothing runs under the queue's lock.
class MainLoop {
 public:
  using Task = std::move_only_function<void()>;

  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // From any thread. Once the loop has finished, the task is dropped (destroyed at once).
  void post(Task task);
  // As post(), but false (the task dropped) once the loop has finished.
  bool try_post(Task task);

  // Runs `first` and then the queued tasks until quit() and returns quit's code. Tasks still
  // queued at that point are dropped. A loop runs once; a second call is a panic.
  int run(Task first = nullptr);

  // From any thread: run() returns after the task running now. Called before run(), run()
  // returns right after `first`.
  void quit(int code);

  bool is_main_thread() const;
  // True once run() has returned.
  bool is_finished() const;

  // Waits until the loop runs and has nothing to do (nothing queued, nothing running) or has
  // finished; false when `timeout` passed first.
  bool wait_idle_for(std::chrono::milliseconds timeout) const;

 private:
  enum class Phase { kNotStarted, kRunning, kFinished };

  bool idle_locked() const;
  void run_task(Task& task);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  mutable std::condition_variable idle_;
  std::deque<Task> queue_;
  Phase phase_ = Phase::kNotStarted;
  bool busy_ = false;
  std::optional<int> quit_code_;
  std::thread::id main_thread_;
};

}  // namespace tessary::shell
