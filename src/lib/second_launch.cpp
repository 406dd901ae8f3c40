/*
 * Decides what a starting program does about a copy that already runs: hand over to it or, when it
 * is proven hung, kill it and start fresh. second_launch_check finds the copy, gives it time to
 * answer, reads its run marker and goes on to hung_primary_terminate if the marker shows a current
 * hang. A doubt at any step ends in handing over, and each outcome with a running copy is logged.
 */
#include "lib/second_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/unique_fd.hpp"
#include "base/unix_time.hpp"
#include "crash_reporting/crash_reporting.hpp"
#include "hang/hang_watchdog.hpp"
#include "hang/run_marker.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/single_instance.hpp"
#include "window_present/window_present.hpp"

namespace tessary::lib {
namespace {

// The descriptor keeps meaning the same process even if its pid is reused later; it is negative on
// failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::optional<std::string> link_target(const std::string& path) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(path, error);
  if (error) return std::nullopt;
  // The final form of the path; the path as read when it has none.
  std::filesystem::path canonical = std::filesystem::canonical(target, error);
  return (error ? target : canonical).string();
}

// A clock that was set back gives 0 here, where the unsigned subtraction would wrap to a huge age.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The hang's age when the marker proves a current hang of `pid`.
std::optional<std::uint64_t> proven_hang(std::string_view identifier, pid_t pid,
                                         std::uint64_t now) {
  const auto path = hang::run_marker_path(identifier);
  if (!path) return std::nullopt;
  const auto bytes = hang::run_marker_load(*path);
  if (!bytes) return std::nullopt;
  const auto marker = hang::run_marker_read(*bytes);
  // A marker with another pid was left by a different run and says nothing about this process.
  if (!marker || marker->pid != static_cast<std::uint32_t>(pid) || !marker->hung_since ||
      !marker->hung_seen_at) {
    return std::nullopt;
  }
  const std::uint64_t age = since(now, *marker->hung_since);
  // The hang must be old enough and also seen recently, since an old marker may describe a copy
  // that has recovered. With now at 100000 and a hang since 80000 the age is 20000 ms, past the 15
  // s named in the log text below.
  if (age < kHangProofMs || since(now, *marker->hung_seen_at) > kHangSeenMaxAgeMs) {
    return std::nullopt;
  }
  return age;
}

}  // namespace

std::expected<void, std::string> hung_primary_terminate(int pidfd, pid_t pid) {
  // The image is read by pid first and the descriptor is tested after it. If the process still
  // exists then, its pid cannot have been reused before the read, so the image is its own.
  const auto image = link_target(fmt::format("/proc/{}/exe", pid));
  // The id may have been reused once the process behind the descriptor ended.
  if (!image || pidfd_send_signal(pidfd, 0) != 0) {
    return std::unexpected(std::string("image path unreadable"));
  }
  const auto own = link_target("/proc/self/exe");
  if (!own) return std::unexpected(std::string("own path unreadable"));
  if (*image != *own) return std::unexpected(std::string("not our exe"));
  if (pidfd_send_signal(pidfd, SIGKILL) != 0) {
    return std::unexpected(std::string("terminate failed"));
  }
  // A pidfd becomes readable when its process ends, so the poll waits for the exit itself and not
  // just for the signal to be sent.
  pollfd ended{pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + kTerminatedExitWait;
  for (;;) {
    // Worked out anew each round, so interruptions do not stretch the wait. The floor of 0 matters
    // because poll takes a negative timeout as no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return {};
    if (ready == 0 || errno != EINTR) {
      return std::unexpected(std::string("did not exit within 5 s"));
    }
  }
}

crash_reporting::CrashTags hung_primary_tags(std::uint64_t hung_for_ms) {
  return {{"area", "hang"}, {"hung_for", std::string(hang::hang_bucket(hung_for_ms))}};
}

void hung_primary_report(std::uint64_t hung_for_ms) {
  crash_reporting::crash_event_send("hung_primary_terminated", hung_primary_tags(hung_for_ms));
}

// Best effort: without paths or a file the line is dropped and the start goes on.
void startup_log_line(std::string_view identifier, std::string_view message,
                      const shell::EnvLookup& env) {
  const auto paths = shell::app_paths(identifier, env);
  if (!paths) return;
  std::error_code ignored;
  std::filesystem::create_directories(paths->app_log_dir, ignored);
  const std::filesystem::path file = paths->app_log_dir / "tessary.log";
  // Append mode puts the line at the end of the file even while the running copy writes to it.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  const std::string line =
      fmt::format("[unix_ms={}][hang][INFO] {}\n", unix_time_millis(), message);
  (void)!::write(fd.get(), line.data(), line.size());
}

// Returns none when no other copy is found, otherwise the line it logged. The handover itself is
// not done here.
std::optional<std::string> second_launch_check(std::string_view identifier,
                                               const SecondLaunchOptions& options) {
  auto copy = shell::plugins::single_instance_find(identifier, options.env);
  if (!copy) return std::nullopt;
  const pid_t pid = copy->pid;
  // Opened before the wait for an answer, while the pid is fresh. A failure counts later, if it
  // comes to a kill.
  UniqueFd pidfd(pidfd_open(pid));
  const std::string head = fmt::format("second launch: running copy pid={}", pid);
  auto finish = [&](std::string message) {
    startup_log_line(identifier, message, options.env);
    return message;
  };
  if (shell::plugins::single_instance_probe(*copy, options.answer_time)) {
    return finish(head + " answered, handing over");
  }
  const auto age =
      proven_hang(identifier, pid, options.now_ms ? options.now_ms() : unix_time_millis());
  if (!age) {
    return finish(head +
                  " did not answer; its marker does not show a current hang of 15 s, handing over");
  }
  // The checks stop at the first failure. The copy is looked up again because another process may
  // have taken its place during the wait.
  std::optional<std::string> reason;
  if (pidfd.get() < 0) {
    reason = "open failed";
  } else if (auto again = shell::plugins::single_instance_find(identifier, options.env);
             !again || again->pid != pid) {
    reason = "window changed hands";
  } else if (auto ended = hung_primary_terminate(pidfd.get(), pid); !ended) {
    reason = ended.error();
  }
  pidfd.reset();
  if (reason)
    return finish(fmt::format("{} hung but not terminated ({}), handing over", head, *reason));
  // Whole seconds, rounded down: 20999 ms is logged as 20 s.
  std::string line =
      fmt::format("{} hung {} s and did not answer; terminated, starting fresh", head, *age / 1000);
  finish(line);
  hung_primary_report(*age);
  return line;
}

void second_launch_callback(shell::App& app, std::vector<std::string> args,
                            std::string working_dir) {
  (void)working_dir;  // not used
  // A link among the arguments is handled first; the window then comes forward whether or not
  // there was one.
  shell::plugins::deep_link_handle_args(app, args);
  window_present::present_main_window_now(app);
}

}  // namespace tessary::lib
