/*
 * Ends the helper's cursor session and deletes its files. Callers first take the session out of
 * the shared state, which resets it under its lock, and then use the returned id to start the end
 * command and remove folders. The coroutine works from an id and a home passed in, and waits for
 * the command's outcome before it decides whether to delete.
 */
#include "computer/session_end.hpp"

#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "computer/desktop_runner.hpp"
#include "computer/runner.hpp"

namespace tessary::computer {

std::vector<std::string> agent_desktop_session_end_args(std::string_view session_id) {
  // By the usual command-line convention, "--" keeps an id that begins with a dash from being read
  // as an option.
  return {"session", "end", "--", std::string(session_id)};
}

std::optional<std::string> overlay_session_take(ComputerState& state) {
  const auto session = state.overlay_session.lock();
  // Raised even when no session was active.
  ++session->generation;
  // The label's lock takes the held session lock, so the session must be locked first.
  state.overlay_label.lock(session)->reset();
  const OverlayPhase phase = std::exchange(session->phase, OverlayPhase::kNotStarted);
  std::string id = std::exchange(session->session_id, std::string());
  if (phase != OverlayPhase::kActive) return std::nullopt;
  return id;
}

std::optional<std::filesystem::path> computer_use_home(const ComputerState& state) {
  const ComputerEnvironment& environment = state.environment();
  // The callback may be unset, or may itself give no folder; both mean no home.
  if (!environment.data_dir) return std::nullopt;
  auto folder = environment.data_dir();
  if (!folder) return std::nullopt;
  return computer_use_data_dir(*folder);
}

void computer_end_cursor_session(ComputerState& state) {
  computer_in_use_clear(state);
  const std::optional<std::filesystem::path> home = computer_use_home(state);
  const std::optional<std::string> id = overlay_session_take(state);
  if (id && home) {
    const std::vector<std::string> args = agent_desktop_session_end_args(*id);
    if (!agent_desktop_run(state.environment().helper, *home, id, args)) {
      log::warn(kLogTarget, "computer: cursor session end did not start");
    }
  }
  if (home) {
    // With an error code, remove_all reports a failure there instead of throwing.
    std::error_code ignored;
    std::filesystem::remove_all(*home, ignored);
  }
}

void cursor_sessions_remove(const std::filesystem::path& home, std::string_view session_id) {
  // An id such as ".." would lead out of the sessions folder, and an empty one would name that
  // folder itself.
  if (!agent_session_id_valid(session_id)) return;
  std::error_code ignored;
  std::filesystem::remove_all(home / "sessions" / session_id, ignored);
}

// The parameters are taken by value because the coroutine still needs them after it has been
// suspended.
boost::asio::awaitable<void> cursor_session_end_or_remove(
    std::filesystem::path home, std::string session_id,
    std::optional<std::filesystem::path> helper) {
  HelperDesktopRunner runner(home, std::move(helper));
  const std::vector<std::string> args = agent_desktop_session_end_args(session_id);
  const std::optional<std::string> session = session_id;
  const RunOutcome outcome = co_await runner.run(session, args);
  if (std::holds_alternative<json::Value>(outcome)) co_return;
  log::warn(kLogTarget, "computer: cursor session end failed, removing it");
  cursor_sessions_remove(home, session_id);
}

void computer_exit_session_end(ComputerState& state) {
  // Taken before the home is checked, so the state is reset even without a data folder.
  const std::optional<std::string> id = overlay_session_take(state);
  const std::optional<std::filesystem::path> home = computer_use_home(state);
  if (!id || !home) return;
  const std::vector<std::string> args = agent_desktop_session_end_args(*id);
  agent_desktop_run(state.environment().helper, *home, id, args);
  cursor_sessions_remove(*home, *id);
}

}  // namespace tessary::computer
