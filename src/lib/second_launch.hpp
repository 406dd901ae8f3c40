#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash_reporting/crash_identity.hpp"
#include "shell/app.hpp"
#include "shell/app_paths.hpp"

namespace tessary::lib {

inline constexpr std::chrono::milliseconds kRunningCopyAnswerTime{5000};
inline constexpr std::uint64_t kHangProofMs = 15'000;
inline constexpr std::uint64_t kHangSeenMaxAgeMs = 5'000;
inline constexpr std::chrono::milliseconds kTerminatedExitWait{5000};

struct SecondLaunchOptions {
  // How long the running copy gets to answer.
  std::chrono::milliseconds answer_time = kRunningCopyAnswerTime;
  shell::EnvLookup env = shell::process_env;
  // Unix time in milliseconds; none: the system clock.
  std::function<std::uint64_t()> now_ms{};
};

// Before any plugin: finds the running copy; when it does not answer and its run marker proves a
// current hang of 15 s or more (confirmed within the last 5 s), ends it so that this launch
// starts fresh. Writes one start-up log line per outcome and returns its message; none when no
// copy runs. Never fails.
std::optional<std::string> second_launch_check(std::string_view identifier,
                                               const SecondLaunchOptions& options = {});

// Ends the running copy behind `pidfd` (process `pid`) when it runs this executable; the error
// is the reason it was not ended.
std::expected<void, std::string> hung_primary_terminate(int pidfd, pid_t pid);

// The tags of "hung_primary_terminated": "area" = "hang", "hung_for" = the hang's bucket.
crash_reporting::CrashTags hung_primary_tags(std::uint64_t hung_for_ms);
void hung_primary_report(std::uint64_t hung_for_ms);

// Appends "[unix_ms=<now>][hang][INFO] <message>\n" to the log file "tessary.log" of the log
// folder. Never fails: a line that cannot be written is lost.
void startup_log_line(std::string_view identifier, std::string_view message,
                      const shell::EnvLookup& env = shell::process_env);

// In the running copy, for each later launch: its deep link, if any, then the main window.
void second_launch_callback(shell::App& app, std::vector<std::string> args,
                            std::string working_dir);

}  // namespace tessary::lib
