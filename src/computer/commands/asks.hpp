#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "computer/computer_state.hpp"
#include "computer/policy_book.hpp"
#include "shell/command_result.hpp"

namespace tessary::gateway {
class GatewayState;
}

namespace tessary::computer {

inline constexpr std::string_view kNoAsk = "this computer did not ask about that app";

// Drops expired asks, then a copy of the app of the first ask matching person, agent, app id
// and path (ids and paths without regard to ASCII case), or none.
std::optional<AllowedApp> ask_find(ComputerState& state, std::string_view person_id,
                                   std::string_view agent_id, std::string_view app_id,
                                   std::string_view path);

// Consumes the matching asks and returns the app to grant, named after the file found at the
// path on disk. Fails with "this computer did not ask about that app", "{id} is no longer at
// {path}" (the ask then stays) or "{id} is always blocked on this device".
std::expected<AllowedApp, std::string> ask_take(ComputerState& state, std::string_view person_id,
                                                std::string_view agent_id, std::string_view app_id,
                                                std::string_view path);

// Removes the person's agent's short grants (only those of `app_id`, without regard to ASCII
// case, when given), then raises policy_signal whether or not any were removed.
void short_grants_withdraw(ComputerState& state, std::string_view person_id,
                           std::string_view agent_id, const std::optional<std::string>& app_id);

// IPC command `computer_use_app_ask`: null, or {"name","path"} of the signed-in person's
// agent's unexpired ask.
boost::asio::awaitable<shell::Outcome> computer_use_app_ask(
    std::string agent_id, std::string id, std::string path, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway);

// IPC command `computer_use_allow_app_now`: answers the ask with a 30-minute grant; null.
boost::asio::awaitable<shell::Outcome> computer_use_allow_app_now(
    std::string agent_id, std::string id, std::string path, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway);

}  // namespace tessary::computer
