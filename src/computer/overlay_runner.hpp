#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "computer/computer_state.hpp"
#include "computer/desktop_runner.hpp"
#include "computer/runner.hpp"

namespace tessary::computer {

// How long a label may take before it counts as not shown.
inline constexpr std::chrono::milliseconds kLabelLimit{1500};
// The most words the helper shows of a label.
inline constexpr int kLabelMaxWords = 8;

// The word a Warn line gives for an outcome that brought no usable session or label: "device"
// for a helper that did not run, "unusable" for data, a helper error's code when it is 1 to 48
// of 'A'-'Z', '0'-'9' and '_', otherwise "other".
std::string overlay_failure_kind(const RunOutcome& outcome);

// "session", "start", "--no-trace", "--cursor", "--name=Tessary".
std::vector<std::string> overlay_session_start_args();
// "cursor-overlay", "enable", "--label=<text>", "--max-words=8".
std::vector<std::string> overlay_label_args(std::string_view text);

// How every tool reaches the helper: inside the cursor session, with the agent's label.
class OverlayRunner {
 public:
  virtual ~OverlayRunner() = default;
  // Runs a helper command inside the cursor session, starting the session first when the
  // command needs one and none was tried since it was last taken away. `args` is borrowed.
  virtual boost::asio::awaitable<RunOutcome> run(std::span<const std::string> args) = 0;
  // Shows `text` beside the agent's cursor when a session is active. Never fails.
  virtual boost::asio::awaitable<void> show_label(std::string text) = 0;
  // Starts `program` with the one argument, every stream on the null device, without waiting
  // for it; kNotStarted when it could not be started.
  virtual boost::asio::awaitable<std::expected<void, RunFailureKind>> launch(
      std::string program, std::string argument) = 0;
};

// The overlay runner over a helper runner and the overlay members of the state. One session
// start runs at a time: a command that finds a start in flight waits for it and uses what it
// left (active, off, or not started when the session was taken away meanwhile).
class SessionOverlayRunner final : public OverlayRunner {
 public:
  // `runner`, `state` and `clock` must outlive the runner; the system clock when none is given.
  SessionOverlayRunner(DesktopRunner& runner, ComputerState& state, async::Clock* clock = nullptr);

  boost::asio::awaitable<RunOutcome> run(std::span<const std::string> args) override;
  boost::asio::awaitable<void> show_label(std::string text) override;
  boost::asio::awaitable<std::expected<void, RunFailureKind>> launch(std::string program,
                                                                     std::string argument) override;

 private:
  // Starts a session for a command that found none at generation `generation`; the session to
  // run in, or none.
  boost::asio::awaitable<std::optional<std::string>> session_start(std::uint64_t generation);
  // Replaces the session when the generation is still `generation`.
  bool session_store(std::uint64_t generation, OverlayPhase phase, std::string id);
  boost::asio::awaitable<void> session_end(const std::string& id);

  DesktopRunner& runner_;
  ComputerState& state_;
  async::Clock* clock_;
};

}  // namespace tessary::computer
