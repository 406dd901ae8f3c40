#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "base/async/semaphore.hpp"
#include "base/json/value.hpp"
#include "computer/computer_state.hpp"
#include "computer/desktop_runner.hpp"
#include "computer/identity.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"

namespace tessary::gateway {
class GatewayState;
}
namespace tessary::local_mcp {
class LocalMcpState;
}

namespace tessary::computer {

inline constexpr std::string_view kCommandsLogTarget = "app_lib::computer::commands";
inline constexpr std::string_view kBuiltinComputerId = "lm_builtin_computer";
// How long a probe snapshot is reused by callers that do not ask for a fresh one.
inline constexpr std::chrono::seconds kProbeReuse{5};

enum class AppConsentState { kAllowed, kNotAllowed, kBlocked };

// One application in front on the desktop.
struct RunningAppStatus {
  std::string id;  // the executable's path
  std::string name;
  std::string path;
  AppConsentState state = AppConsentState::kNotAllowed;

  friend bool operator==(const RunningAppStatus&, const RunningAppStatus&) = default;
};

// The helper's state words of the three permissions, "unknown" where it gave none.
struct PermissionStates {
  std::string accessibility;
  std::string screen_recording;
  std::string automation;

  friend bool operator==(const PermissionStates&, const PermissionStates&) = default;
};

// What one probe of the desktop found.
struct AppsProbe {
  std::vector<RunningAppStatus> apps;
  std::vector<std::string> ambiguous;
  std::optional<PermissionStates> permissions;
  async::Clock::SteadyTime taken_at{};
  bool readable = false;
  bool elevated = false;
};

// The probe snapshot slot and the gate that lets one probe run at a time. The slot's lock is
// held only to copy or replace the snapshot, never across a helper run.
class ProbeCell {
 public:
  explicit ProbeCell(async::Clock& clock) : clock_(clock) {}
  ProbeCell(const ProbeCell&) = delete;
  ProbeCell& operator=(const ProbeCell&) = delete;

  std::optional<AppsProbe> copy() const;
  void store(AppsProbe probe);
  async::Clock& clock() const { return clock_; }
  async::AsyncSemaphore& gate() { return gate_; }

 private:
  async::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<AppsProbe> slot_;
  async::AsyncSemaphore gate_{1};
};

// The process-wide cell, on the system clock; empty at start.
ProbeCell& computer_probe_cell();

// The settings page's status record.
struct ComputerUseStatus {
  bool available = false;
  bool signed_in = false;
  bool enabled = false;
  bool connected = false;
  bool online = false;
  std::optional<std::string> connected_org_id;
  std::vector<RunningAppStatus> apps;
  bool apps_readable = false;
  bool apps_elevated = false;
  std::vector<std::string> apps_ambiguous;
  std::optional<PermissionStates> permissions;
  bool saved = true;
  std::optional<std::string> device_name;
  std::optional<ActingRecord> acting;
};

// Whether the state's helper exists as a regular file.
bool computer_helper_available(const ComputerState& state);

// Runs the two helper commands of a probe ("list-apps", then "permissions", no session) and
// reads what they give. `runner` is none when there is no helper home: nothing is run then.
boost::asio::awaitable<AppsProbe> computer_apps_probe(DesktopRunner* runner,
                                                      const AppIdentityReader& identity,
                                                      const std::optional<std::string>& own_exe,
                                                      async::Clock::SteadyTime taken_at);

// The status from the snapshot (used only while the helper is available), the saved flag,
// the signed-in identity and the built-in computer server's record. `mcp` and `gateway` may be
// null (not managed).
boost::asio::awaitable<ComputerUseStatus> computer_status_build(
    ComputerState& state, local_mcp::LocalMcpState* mcp, const gateway::GatewayState* gateway,
    const std::optional<AppsProbe>& probe, bool saved);

// The status as a compact JSON object, keys in the reply's fixed order.
std::string computer_status_write(const ComputerUseStatus& status);

// The status command on a given cell: reuses a usable snapshot, else probes (one probe at a
// time; callers that need no fresh snapshot take any snapshot while a probe runs).
// `mcp` and `gateway` may be null (not managed).
boost::asio::awaitable<shell::Outcome> computer_status_run(ProbeCell& cell, bool fresh,
                                                           ComputerState& state,
                                                           local_mcp::LocalMcpState* mcp,
                                                           const gateway::GatewayState* gateway,
                                                           const AppIdentityReader& identity);

// IPC command `computer_use_status`.
boost::asio::awaitable<shell::Outcome> computer_use_status(std::optional<bool> fresh,
                                                           shell::App app);

}  // namespace tessary::computer
