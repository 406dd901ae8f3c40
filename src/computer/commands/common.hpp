#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "computer/computer_state.hpp"
#include "computer/desktop_runner.hpp"

namespace tessary::gateway {
class GatewayState;
}

namespace tessary::computer {

inline constexpr std::string_view kSignInFirst = "sign in to Tessary first";
inline constexpr std::string_view kNoAppDataFolder = "no app data folder";

// The signed-in person's id (the token's subject), or "sign in to Tessary first". A null
// gateway has nobody signed in.
boost::asio::awaitable<std::expected<std::string, std::string>> computer_sign_in_guard(
    const gateway::GatewayState* gateway);

// The later guard of a changing command: whether `person_id` is still the one signed in. The
// book edited is the first guard's person's, so a different person signed in meanwhile fails
// the edit as if nobody were.
boost::asio::awaitable<bool> same_person_still(const gateway::GatewayState* gateway,
                                               std::string_view person_id);

// Saves a copy of the book and emits "computer-use:changed" whatever the outcome. Whether the
// book reached disk; a failure is logged at Error.
bool computer_settings_save(ComputerState& state);

// The helper runner of the state's helper home; none without an application data folder.
std::optional<HelperDesktopRunner> computer_helper_runner(const ComputerState& state);

}  // namespace tessary::computer
