#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "shell/app.hpp"
#include "shell/app_paths.hpp"
#include "shell/plugin.hpp"

namespace tessary::shell::plugins {

inline constexpr std::string_view kSingleInstancePluginName = "single-instance";
// The instance lock's file and the running copy's socket: the identifier and these suffixes.
inline constexpr std::string_view kLockSuffix = "-sim";
inline constexpr std::string_view kSocketSuffix = "-sic";
// How long a later launch keeps trying to hand over.
inline constexpr std::chrono::milliseconds kHandOverTime{2000};

// The one-byte requests a later launch sends, and their answers.
inline constexpr char kProbeRequest = 'P';
inline constexpr char kProbeAnswer = 'A';
inline constexpr char kHandOverRequest = 'H';
inline constexpr char kHandOverAnswer = 'K';

// Where the lock and the socket live: $XDG_RUNTIME_DIR, else the local data folder (created when
// missing). It must be a folder, not a symlink, owned by this user with the mode 0700.
std::expected<std::filesystem::path, std::string> single_instance_folder(
    std::string_view identifier, const EnvLookup& env);

// A connection to the running copy's socket and the id of the process at its other end.
struct RunningCopy {
  UniqueFd fd;
  pid_t pid = 0;
};

// Connects to the running copy's socket; none when nothing listens there, the peer cannot be
// named, or it belongs to another user.
std::optional<RunningCopy> single_instance_find(std::string_view identifier, const EnvLookup& env);

// Asks whether the running copy's main loop answers; false when no answer came within `timeout`.
bool single_instance_probe(const RunningCopy& copy, std::chrono::milliseconds timeout);

// Hands the working folder and the arguments to the running copy; true once it acknowledged.
bool single_instance_hand_over(const RunningCopy& copy, std::string_view working_dir,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout);

// Runs on the main loop of the copy that holds the lock, for each later launch.
using SecondLaunchCallback =
    std::function<void(App&, std::vector<std::string> args, std::string working_dir)>;

// First plugin: the copy that takes the instance lock listens on the socket for later launches;
// a later launch hands its working folder and `launch_args` over (trying for up to 2 s) and ends
// with 0 before any window exists.
Plugin single_instance_plugin(SecondLaunchCallback callback, std::vector<std::string> launch_args);

// Gives up the lock and the socket of this process (before it starts itself again).
void single_instance_release();

// The lock holder's side, started by the plugin; public so that tests can hold an instance.
// `on_probe` and `on_hand_over` run on the accept thread; each connection is admitted only from
// this user.
struct InstanceHandlers {
  // Answers the probe on `fd` (which it then owns) or leaves it unanswered.
  std::function<void(UniqueFd fd)> on_probe;
  std::function<void(std::vector<std::string> args, std::string working_dir)> on_hand_over;
};
// Takes the instance lock and listens; false when another process holds the lock. The error says
// what failed otherwise.
std::expected<bool, std::string> single_instance_listen(std::string_view identifier,
                                                        const EnvLookup& env,
                                                        InstanceHandlers handlers);

}  // namespace tessary::shell::plugins
