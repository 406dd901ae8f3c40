#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "computer/computer_state.hpp"
#include "computer/identity.hpp"
#include "computer/policy_book.hpp"
#include "shell/command_result.hpp"

namespace tessary::gateway {
class GatewayState;
}

namespace tessary::computer {

// One agent's access as the settings page shows it.
struct AgentAccess {
  std::string agent_id;
  bool enabled = false;
  bool any_app = false;
  std::vector<AllowedApp> apps;
  bool saved = true;
};

// The agent's access in a copy of the book; creates nothing.
AgentAccess agent_access_read(ComputerState& state, std::string_view person_id,
                              std::string_view agent_id);

// {"agentId","enabled","anyApp","apps","saved"}, compact.
std::string agent_access_write(const AgentAccess& access);

// The running app whose executable is `app_id` (without regard to ASCII case): the first listed
// process whose path reads as that decides. Fails with "no app data folder", "could not read the
// running apps", "{name} is always blocked on this device" or "{id} is not running".
boost::asio::awaitable<std::expected<AllowedApp, std::string>> running_app_find(
    ComputerState& state, const AppIdentityReader& identity, std::string_view app_id);

// IPC commands of the agents' policies; each answers the agent's access.
boost::asio::awaitable<shell::Outcome> computer_use_agent_access(
    std::string agent_id, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway);
boost::asio::awaitable<shell::Outcome> computer_use_set_agent_enabled(
    std::string agent_id, bool enabled, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway);
boost::asio::awaitable<shell::Outcome> computer_use_set_agent_any_app(
    std::string agent_id, bool on, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway);
boost::asio::awaitable<shell::Outcome> computer_use_set_agent_app(
    std::string agent_id, std::string id, bool allowed, std::optional<std::string> path,
    std::shared_ptr<ComputerState> state, std::shared_ptr<gateway::GatewayState> gateway);
boost::asio::awaitable<shell::Outcome> computer_use_set_agent_app_always(
    std::string agent_id, std::string id, bool always, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway);

}  // namespace tessary::computer
