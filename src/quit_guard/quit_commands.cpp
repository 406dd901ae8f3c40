/*
 * Decides whether an exit request is held back for unsaved work and takes the front end's answers
 * to it. quit_exit_hold() records a pending request, and the commands then drop it, acknowledge it
 * or confirm the quit.
 */
#include "quit_guard/quit_commands.hpp"

#include <mutex>
#include <utility>

#include "window_present/window_present.hpp"

namespace tessary::quit_guard {

shell::Outcome app_set_unsaved(bool unsaved, std::shared_ptr<QuitGuard> guard) {
  guard->unsaved.store(unsaved);
  if (!unsaved) {
    std::lock_guard lock(guard->mutex);
    guard->pending.reset();
  }
  return shell::Answer::null();
}

shell::Outcome app_quit_prompting(std::shared_ptr<QuitGuard> guard, shell::App app) {
  {
    std::lock_guard lock(guard->mutex);
    if (guard->pending) guard->pending->acknowledged = true;
  }
  window_present::present_main_window_now(app);
  return shell::Answer::null();
}

shell::Outcome app_quit_confirmed(std::shared_ptr<QuitGuard> guard, shell::App app) {
  // Set before exit(), or quit_exit_hold() could still hold that request.
  guard->confirmed.store(true);
  app.exit(0);
  return shell::Answer::null();
}

bool quit_exit_hold(QuitGuard& guard, std::optional<int> code,
                    std::chrono::steady_clock::time_point now) {
  const bool restart = code == shell::kRestartExitCode;
  std::lock_guard lock(guard.mutex);
  const std::optional<PendingQuit>& pending = guard.pending;
  // With an unanswered request started at 100 s, an exit at 109 s is still held, but one at 110 s
  // passes.
  const bool fresh = !pending || pending->acknowledged || now < pending->started ||
                     now - pending->started < kQuitAnswerTime;
  if (!guard.unsaved.load() || guard.confirmed.load() || restart || !fresh) return false;
  // Repeated requests keep the first start, so asking again cannot extend the wait; an
  // acknowledged one starts over.
  const auto started = pending && !pending->acknowledged ? pending->started : now;
  guard.pending = PendingQuit{.started = started, .acknowledged = false};
  return true;
}

}  // namespace tessary::quit_guard
