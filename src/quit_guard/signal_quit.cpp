#include "quit_guard/signal_quit.hpp"

#include "quit_guard/quit_commands.hpp"
#include "quit_guard/quit_guard.hpp"

namespace tessary::quit_guard {

void SignalQuit::signalled() {
  ++signals_;
  if (signals_ >= 2) {
    // Asked twice: the quit stands as if the front end had confirmed it.
    if (auto guard = app_.state<QuitGuard>()) guard->confirmed = true;
  }
  app_.exit(0);
}

std::optional<std::chrono::milliseconds> SignalQuit::next_wait() const {
  if (signals_ == 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(kQuitAnswerTime) + kSignalAskMargin;
}

void SignalQuit::wait_over() {
  if (signals_ > 0) app_.exit(0);
}

}  // namespace tessary::quit_guard
