#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "computer/commands/status.hpp"
#include "computer/computer_state.hpp"
#include "shell/command_result.hpp"

namespace tessary::gateway {
class GatewayState;
}

namespace tessary::computer {

inline constexpr std::string_view kNoPermissionsToGrant = "this system has no permissions to grant";
// The most ids one icon call looks at.
inline constexpr std::size_t kIconIdLimit = 32;

// IPC commands `computer_use_permission_request` and `computer_use_permission_guide`: this
// system has nothing to grant.
boost::asio::awaitable<shell::Outcome> computer_use_permission_request();
boost::asio::awaitable<shell::Outcome> computer_use_permission_guide();
// IPC command `computer_use_open_permission`: "no such permission" for a kind other than
// "accessibility", "screen_recording" or "automation", else "this system has no such
// permission".
boost::asio::awaitable<shell::Outcome> computer_use_open_permission(std::string kind);

// The process-wide cache from app id to icon text. Only read here; nothing fills it yet.
class IconCache {
 public:
  std::optional<std::string> icon(const std::string& id) const;
  void set(std::string id, std::optional<std::string> icon);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> icons_;
};
IconCache& computer_icon_cache();

// The icon command on a given cache and probe cell: the cached icons of the first 32 ids, once
// each. Fails with "sign in to Tessary first", "no app data folder" or the system's text of
// making the helper home.
boost::asio::awaitable<shell::Outcome> computer_app_icons_run(std::vector<std::string> ids,
                                                              ComputerState& state,
                                                              const gateway::GatewayState* gateway,
                                                              const ProbeCell& probe,
                                                              IconCache& cache);

// IPC command `computer_use_app_icons`.
boost::asio::awaitable<shell::Outcome> computer_use_app_icons(
    std::vector<std::string> ids, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway);

}  // namespace tessary::computer
