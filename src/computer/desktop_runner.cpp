#include "computer/desktop_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares pidfd_open without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/clock_sleep.hpp"
#include "base/async/wait_any.hpp"
#include "base/unique_fd.hpp"
#include "token_store/private_folder.hpp"

extern char** environ;

namespace tessary::computer {
namespace {

namespace asio = boost::asio;

std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

bool is_existing_file(const std::optional<std::filesystem::path>& helper) {
  std::error_code error;
  return helper && std::filesystem::is_regular_file(*helper, error);
}

struct Spawned {
  pid_t pid = -1;
  UniqueFd out;  // the read end of the helper's standard output, when captured
};

// Starts the helper in its own process group; stdin and stderr on the null device, stdout on a
// pipe when `capture`, else on the null device too. posix_spawn, not fork: the program has many
// threads.
std::optional<Spawned> helper_spawn(const HelperCommand& command, bool capture) {
  // Each text would end at its first NUL: never start a helper on a shortened command.
  const auto holds_nul = [](const std::string& text) { return text.contains('\0'); };
  if (std::ranges::any_of(command.args, holds_nul) ||
      std::ranges::any_of(command.environment, holds_nul) || holds_nul(command.program.string()) ||
      holds_nul(command.working_folder.string())) {
    return std::nullopt;
  }
  int pipe_fds[2] = {-1, -1};
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string folder = command.working_folder.string();
  if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes, &no_signals);
  ::posix_spawnattr_setsigdefault(&attributes, &default_signals);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : command.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int started =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (started != 0) return std::nullopt;
  return Spawned{pid, std::move(read_end)};
}

// Every process other than this one that holds pipe `inode` open: the helper's descendants
// that still hold its standard output, wherever they moved (a new session or process group).
std::vector<pid_t> pipe_holders(ino_t inode) {
  namespace fs = std::filesystem;
  std::vector<pid_t> holders;
  const std::string wanted = "pipe:[" + std::to_string(inode) + "]";
  const pid_t self = ::getpid();
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end; !error && process != end;
       process.increment(error)) {
    const std::string name = process->path().filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != name.npos) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    std::error_code fd_error;
    for (fs::directory_iterator fd(process->path() / "fd", fd_error), fd_end;
         !fd_error && fd != fd_end; fd.increment(fd_error)) {
      std::error_code link_error;
      if (fs::read_symlink(fd->path(), link_error).string() == wanted) {
        holders.push_back(pid);
        break;
      }
    }
  }
  return holders;
}

// Ends whatever the helper left holding its standard output. Each holder is pinned by a pidfd
// and checked again before the signal, so a pid reused meanwhile is never signalled.
void pipe_holders_kill(ino_t inode) {
  for (pid_t pid : pipe_holders(inode)) {
    UniqueFd pinned(::pidfd_open(pid, 0));
    if (pinned.get() < 0) continue;
    const std::vector<pid_t> still = pipe_holders(inode);
    if (std::find(still.begin(), still.end(), pid) == still.end()) continue;
    ::pidfd_send_signal(pinned.get(), SIGKILL, nullptr, 0);
  }
}

// Ends the helper's process group whether or not the run saw the helper exit (a child it left
// behind goes with it), ends every other process still holding the answer pipe, and reaps the
// helper without blocking the caller.
class ChildGuard {
 public:
  ChildGuard(pid_t pid, int answer_pipe) : pid_(pid) {
    struct stat info {};
    if (::fstat(answer_pipe, &info) == 0) inode_ = info.st_ino;
    watch_ = UniqueFd(::fcntl(answer_pipe, F_DUPFD_CLOEXEC, 0));
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    // The helper is not reaped yet, so its pid (and so its group's id) cannot be reused.
    ::kill(-pid_, SIGKILL);
    if (exited_) {
      int status = 0;
      ::waitpid(pid_, &status, WNOHANG);
    } else {
      helper_reap_detached(pid_);
    }
    if (watch_.get() < 0 || !writers_left(watch_.get())) return;
    // Someone outside the group still holds the pipe: find and end it off this thread.
    // The read end stays open for the sweep, so the pipe's inode cannot pass to a new pipe.
    std::thread([inode = inode_, watch = std::move(watch_)] { pipe_holders_kill(inode); }).detach();
  }
  void exited() { exited_ = true; }

 private:
  // Whether any process still holds the write end of the pipe whose read end is `fd`.
  static bool writers_left(int fd) {
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, 0) < 0) return true;
    return (poll_fd.revents & POLLHUP) == 0;
  }

  pid_t pid_;
  ino_t inode_ = 0;
  UniqueFd watch_;
  bool exited_ = false;
};

// Whether the helper has exited, leaving it to be reaped.
bool helper_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

void helper_reap_detached(int pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::optional<std::filesystem::path> agent_desktop_path() {
  std::error_code error;
  const std::filesystem::path own = std::filesystem::canonical("/proc/self/exe", error);
  if (error || !own.has_parent_path()) return std::nullopt;
  return own.parent_path() / kHelperFileName;
}

std::filesystem::path computer_use_data_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kHelperHomeName;
}

bool agent_desktop_run(const std::optional<std::filesystem::path>& helper,
                       const std::filesystem::path& home, const std::optional<std::string>& session,
                       std::span<const std::string> args) {
  if (!is_existing_file(helper)) return false;
  const std::vector<std::string> inherited = process_environment();
  auto spawned =
      helper_spawn(agent_desktop_command(home, *helper, session, args, inherited), false);
  if (!spawned) return false;
  helper_reap_detached(spawned->pid);
  return true;
}

HelperDesktopRunner::HelperDesktopRunner(std::filesystem::path home,
                                         std::optional<std::filesystem::path> helper,
                                         async::Clock::Duration limit, std::size_t cap,
                                         async::Clock* clock)
    : home_(std::move(home)), helper_(std::move(helper)), limit_(limit), cap_(cap), clock_(clock) {}

asio::awaitable<RunOutcome> HelperDesktopRunner::run(const std::optional<std::string>& session,
                                                     std::span<const std::string> args) {
  using namespace asio::experimental::awaitable_operators;
  if (!is_existing_file(helper_)) co_return RunFailureKind::kMissing;
  if (!home_.empty() && !token_store::private_folder_create(home_)) {
    co_return RunFailureKind::kNotStarted;
  }
  const std::vector<std::string> inherited = process_environment();
  const HelperCommand command = agent_desktop_command(home_, *helper_, session, args, inherited);
  auto spawned = helper_spawn(command, true);
  if (!spawned) co_return RunFailureKind::kNotStarted;
  ChildGuard guard(spawned->pid, spawned->out.get());
  UniqueFd pidfd(::pidfd_open(spawned->pid, 0));
  if (pidfd.get() < 0) co_return RunFailureKind::kNotStarted;

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, spawned->out.release());
  asio::posix::stream_descriptor exit_watch(executor, pidfd.release());
  bool read_failed = false;
  // Set where a read or an exit wait ended because the run itself was cancelled, not because
  // the other one won: a cut answer, or a helper still running, is then no outcome.
  bool read_aborted = false;
  bool exit_aborted = false;
  std::string answer;
  const std::size_t cap = cap_;
  std::vector<char> chunk(65536);

  // Appends one read's bytes; false once the answer is complete, capped or failed.
  auto take = [&](std::size_t got, const boost::system::error_code& error) {
    answer.append(chunk.data(), got);
    if (error == asio::error::eof || answer.size() >= cap) return false;
    if (error) {
      read_failed = true;
      return false;
    }
    return true;
  };
  auto read_to_end = [&]() -> asio::awaitable<void> {
    while (answer.size() < cap) {
      boost::system::error_code error;
      const std::size_t room = std::min(chunk.size(), cap - answer.size());
      const std::size_t got = co_await out.async_read_some(
          asio::buffer(chunk.data(), room), asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) {
        read_aborted = true;
        co_return;
      }
      if (!take(got, error)) co_return;
    }
  };
  // The pidfd's wait may complete before the helper has exited (the reactor tries a wait at
  // once), so the exit is confirmed, and looked for again every few milliseconds if need be.
  const pid_t pid = spawned->pid;
  auto helper_exit = [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(executor);
    for (;;) {
      if (helper_exited(pid)) co_return;
      boost::system::error_code error;
      co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) exit_aborted = true;
      if (exit_aborted || helper_exited(pid)) co_return;
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) {
        exit_aborted = true;
        co_return;
      }
    }
  };

  // What the helper wrote before it exited is in the pipe; a child it left holding the pipe
  // must not keep the run waiting for an end of file.
  auto read_what_is_buffered = [&] {
    out.non_blocking(true);
    while (answer.size() < cap) {
      boost::system::error_code error;
      const std::size_t room = std::min(chunk.size(), cap - answer.size());
      const std::size_t got = out.read_some(asio::buffer(chunk.data(), room), error);
      if (error == asio::error::would_block || error == asio::error::try_again) return;
      if (!take(got, error)) return;
    }
  };
  auto read_and_wait = [&]() -> asio::awaitable<void> {
    const auto cancelled = [] {
      throw boost::system::system_error(asio::error::operation_aborted);
    };
    auto first = co_await (read_to_end() || helper_exit());
    if (first.index() == 0) {
      if (read_aborted) cancelled();
      exit_aborted = false;  // it lost the race above
      co_await helper_exit();
      if (exit_aborted) cancelled();
    } else if (exit_aborted) {
      cancelled();
    } else if (!read_failed) {
      read_what_is_buffered();
    }
  };

  async::SystemClock system_clock;
  async::Clock& clock = clock_ != nullptr ? *clock_ : system_clock;
  const bool finished = co_await async::unless(async::when_elapsed(clock, limit_), read_and_wait());
  if (!finished) co_return RunFailureKind::kTimedOut;
  guard.exited();
  if (read_failed) co_return RunFailureKind::kUnreadable;
  co_return run_outcome_from_output(answer);
}

}  // namespace tessary::computer
