#pragma once

#include <chrono>
#include <optional>

#include "shell/app.hpp"

namespace tessary::quit_guard {

// How long after the quit guard's answer time a held signal's exit is asked again, so that the
// guard finds the request unanswered for the whole of that time.
inline constexpr std::chrono::milliseconds kSignalAskMargin{100};

// The exit requests of the termination signals (SIGINT, SIGTERM), for one thread that waits for
// them. The first signal asks as any exit request does, and the request is asked again each time
// the quit guard's answer time has run out, so a front end that never answers cannot keep the run
// alive. A second signal ends the run through the exit's clean-up whatever the front end says.
class SignalQuit {
 public:
  explicit SignalQuit(shell::App app) : app_(std::move(app)) {}

  // A termination signal arrived.
  void signalled();
  // How long to wait for the next signal before asking again; none: until a signal arrives.
  std::optional<std::chrono::milliseconds> next_wait() const;
  // The wait of next_wait() passed without a signal.
  void wait_over();

 private:
  shell::App app_;
  int signals_ = 0;
};

}  // namespace tessary::quit_guard
