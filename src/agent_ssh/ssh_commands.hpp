#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "gateway/gateway_state.hpp"
#include "platform/machine_id.hpp"
#include "platform/owner_access.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"

// The agent SSH commands: set-up, status, login-user refresh and removal. Every failure is an
// SshCommandError in its JSON form.
namespace tessary::agent_ssh {

inline constexpr std::string_view kLogTarget = "app_lib::agent_ssh";

// What the commands reach on this computer. The process's own unless the application manages
// one of these (tests: a folder for the home, fixed answers for the rest).
struct AgentSshHost {
  std::function<std::optional<std::filesystem::path>()> home_folder;
  std::function<std::optional<std::string>()> executable_path;
  std::function<std::string()> host_name;
  const platform::MachineIdSource* machine_id = nullptr;
  const platform::OwnerAccess* owner = nullptr;
  // The application identifier; only its ".dev" ending matters. None: the application's.
  std::optional<std::string> app_identifier;

  // The process's home folder, executable, host name, machine id and owner-access port.
  static AgentSshHost process();
};

// Serialises the file work of set-ups, the status prune, the User rewrite and the local
// removal, so none of them rewrites the managed configuration from stale text. Never held across
// a request to the service.
async::AsyncMutex& ssh_setup_lock();

// This computer's name as the key's label: COMPUTERNAME when set, valid and not empty, else the
// trimmed contents of `hostname_file` when not empty, else "This computer"; at most 64
// characters.
std::string local_host_name(std::optional<std::string_view> computer_name,
                            const std::filesystem::path& hostname_file);
// The same from the environment and "/etc/hostname".
std::string local_host_name();

using GatewayRef = std::shared_ptr<gateway::GatewayState>;

// {"keyId","hostAlias","sshUser"} of the new set-up.
boost::asio::awaitable<shell::Outcome> agent_ssh_setup(std::string agent_id, GatewayRef gateway,
                                                       shell::App app);
// The set-up on this computer, or null.
boost::asio::awaitable<shell::Outcome> agent_ssh_local(std::string agent_id, shell::App app);
// The set-up after its User line follows the service's user name for its key, or null.
boost::asio::awaitable<shell::Outcome> agent_ssh_refresh_user(std::string agent_id,
                                                              GatewayRef gateway, shell::App app);
// Null: the key deleted on the service, then its traces on this computer.
boost::asio::awaitable<shell::Outcome> agent_ssh_remove(std::string agent_id, std::string key_id,
                                                        GatewayRef gateway, shell::App app);

}  // namespace tessary::agent_ssh
