#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "computer/computer_state.hpp"
#include "computer/desktop_runner.hpp"

namespace tessary::computer {

// "session", "end", "--", the id: ends helper session `session_id` when run inside it.
std::vector<std::string> agent_desktop_session_end_args(std::string_view session_id);

// Raises the session's generation, forgets the label and leaves the session not started. The
// session id when it was active, otherwise none.
std::optional<std::string> overlay_session_take(ComputerState& state);

// The helper home of the state's data folder, or none without a data folder.
std::optional<std::filesystem::path> computer_use_home(const ComputerState& state);

// Ends computer use's cursor session when it ends for an identity change and the like: clears
// the in-use stamp, takes the session away and starts its end command without waiting (a Warn
// line when the helper did not start), then deletes the whole helper home. Never fails.
void computer_end_cursor_session(ComputerState& state);

// Deletes `home`/"sessions"/`session_id` with everything in it when the id is a valid session
// id; failures are ignored.
void cursor_sessions_remove(const std::filesystem::path& home, std::string_view session_id);

// Ends session `session_id` when computer use is switched off: runs its end command inside it
// and waits; when that brings no data, a Warn line and the session's folder is removed.
boost::asio::awaitable<void> cursor_session_end_or_remove(
    std::filesystem::path home, std::string session_id,
    std::optional<std::filesystem::path> helper = agent_desktop_path());

// The shut-down step: takes the session away and, with a session and a home, starts its end
// command without waiting and removes its folder. The in-use stamp and the rest of the home
// stay.
void computer_exit_session_end(ComputerState& state);

}  // namespace tessary::computer
