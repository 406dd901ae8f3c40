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
#include "shell/plugins/hand_over.hpp"

namespace tessary::shell::plugins {

inline constexpr std::string_view kSingleInstancePluginName = "single-instance";
// The instance lock's file and the running copy's socket: the identifier and these suffixes.
inline constexpr std::string_view kLockSuffix = "-sim";
inline constexpr std::string_view kSocketSuffix = "-sic";
// How long a later launch keeps looking for the running copy.
inline constexpr std::chrono::milliseconds kHandOverTime{2000};
// How long the running copy's main loop gets to take a hand-over.
inline constexpr std::chrono::milliseconds kHandOverAnswerTime{10000};
// How long a later launch that an exiting copy refused waits for that copy to end.
inline constexpr std::chrono::milliseconds kExitingCopyWait{15000};
// The pause after a failed accept, so that a lack of descriptors does not spin the listener.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// The one-byte requests a later launch sends, and their answers.
inline constexpr char kProbeRequest = 'P';
inline constexpr char kProbeAnswer = 'A';
inline constexpr char kHandOverAnswer = 'K';

// Where the lock and the socket live: the local data folder (created owner-only when missing,
// narrowed to 0700 when it is ours), so that every copy on the same data finds the one instance
// whatever its session's runtime folder. Fails when that is no private folder of this user: the
// instance then cannot be held safely.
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

// What the running copy said to a hand-over.
enum class HandOverAnswer {
  kAccepted,  // its main loop took the launch
  kRefused,   // it closed the connection unanswered: it is exiting
  kNoAnswer,  // nothing within the time: its main loop is busy, the launch waits in its queue
};

// Hands the working folder and the arguments to the running copy.
HandOverAnswer single_instance_hand_over(const RunningCopy& copy, std::string_view working_dir,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout);

// Runs on the main loop of the copy that holds the lock, for each later launch.
using SecondLaunchCallback =
    std::function<void(App&, std::vector<std::string> args, std::string working_dir)>;

// Run just before the application is built, before its engine, any window or any profile is
// touched. The copy that takes the instance lock listens on the socket; later launches that
// reach it wait, unanswered, until the single-instance plugin takes them on the main loop. A
// later launch hands its working folder and `launch_args` over and ends with 0 here. One that an
// exiting copy refuses waits for that copy to end and then holds the instance itself. Fails when
// no private folder can hold the instance or the running copy takes nothing: starting anyway
// could put a second copy on the same data folder.
std::expected<void, std::string> single_instance_claim(std::string_view identifier,
                                                       std::vector<std::string> launch_args);

// First plugin: takes the later launches of the instance that single_instance_claim holds, each
// on the main loop with `callback`, and only then tells the launch it was taken.
Plugin single_instance_plugin(SecondLaunchCallback callback);

// Gives up the lock and the socket of this process (before it starts itself again).
void single_instance_release();

// The lock holder's side, started by the plugin; public so that tests can hold an instance.
// `on_probe` and `on_hand_over` run on the accept thread; each connection is admitted only from
// this user. A failed accept is retried after a short pause; only releasing the instance ends
// the thread.
struct InstanceHandlers {
  // Answers the probe on `fd` (which it then owns) or leaves it unanswered.
  std::function<void(UniqueFd fd)> on_probe;
  // Takes the launch: `reply` gets the acknowledgement (single_instance_acknowledge) once the
  // launch is taken; dropping it unanswered refuses the launch.
  std::function<void(std::vector<std::string> args, std::string working_dir, UniqueFd reply)>
      on_hand_over;
};
// Tells the later launch on `reply` that its hand-over was taken; false when it is gone.
bool single_instance_acknowledge(const UniqueFd& reply);

// Takes the instance lock and listens; false when another process holds the lock. The error says
// what failed otherwise.
std::expected<bool, std::string> single_instance_listen(std::string_view identifier,
                                                        const EnvLookup& env,
                                                        InstanceHandlers handlers);

}  // namespace tessary::shell::plugins
