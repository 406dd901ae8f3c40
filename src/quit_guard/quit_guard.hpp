#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace tessary::quit_guard {

// A quit request being put to the front end.
struct PendingQuit {
  std::chrono::steady_clock::time_point started{};  // when it was first put to the front end
  bool acknowledged = false;                        // the front end shows its quit prompt
};

// What the front end has said about quitting. One per process, a managed state. Header-only:
// the health check and the process-failure handler read `unsaved` from layers below the
// event-loop handlers.
struct QuitGuard {
  std::mutex mutex;  // guards `pending`
  std::optional<PendingQuit> pending;
  // True while the front end reports unsaved work; read without the mutex.
  std::atomic<bool> unsaved{false};
  // The front end confirmed the quit; never cleared.
  std::atomic<bool> confirmed{false};
};

}  // namespace tessary::quit_guard
