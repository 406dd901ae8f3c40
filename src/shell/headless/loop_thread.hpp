#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "shell/app.hpp"

namespace tessary::shell::headless {

// Runs an application's main loop on a thread of its own, for tests that play its pages.
class LoopThread {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

  explicit LoopThread(App app, RunEventHandler handler = {});
  // Stops the loop if it still runs (without exit events) and joins the thread.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Until the loop has started, run everything queued and has nothing running (or has ended);
  // false on timeout. Work still under way on other threads is not waited for.
  bool wait_idle(std::chrono::milliseconds timeout = kDefaultTimeout) const;
  // Until run() returned; its exit code, none on timeout.
  std::optional<int> join(std::chrono::milliseconds timeout = kDefaultTimeout);

  const App& app() const { return app_; }

 private:
  App app_;
  std::future<int> done_;
  std::thread thread_;
  std::optional<int> code_;
};

}  // namespace tessary::shell::headless
