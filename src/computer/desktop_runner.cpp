#include "computer/desktop_runner.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares pidfd_open without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/clock_sleep.hpp"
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

// Kills the helper's group unless the run saw it exit, and reaps it without blocking.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (exited_) {
      int status = 0;
      ::waitpid(pid_, &status, WNOHANG);
      return;
    }
    ::kill(-pid_, SIGKILL);
    helper_reap_detached(pid_);
  }
  void exited() { exited_ = true; }

 private:
  pid_t pid_;
  bool exited_ = false;
};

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
  ChildGuard guard(spawned->pid);
  UniqueFd pidfd(::pidfd_open(spawned->pid, 0));
  if (pidfd.get() < 0) co_return RunFailureKind::kNotStarted;

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, spawned->out.release());
  asio::posix::stream_descriptor exit_watch(executor, pidfd.release());
  bool read_failed = false;
  std::string answer;
  const std::size_t cap = cap_;

  auto read_and_wait = [&]() -> asio::awaitable<void> {
    std::vector<char> chunk(65536);
    while (answer.size() < cap) {
      boost::system::error_code error;
      const std::size_t room = std::min(chunk.size(), cap - answer.size());
      const std::size_t got = co_await out.async_read_some(
          asio::buffer(chunk.data(), room), asio::redirect_error(asio::use_awaitable, error));
      answer.append(chunk.data(), got);
      if (error == asio::error::eof) break;
      if (error) {
        read_failed = true;
        break;
      }
    }
    boost::system::error_code ignored;
    co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ignored));
  };

  async::SystemClock system_clock;
  async::Clock& clock = clock_ != nullptr ? *clock_ : system_clock;
  auto finished = co_await (read_and_wait() || async::sleep_for(clock, limit_));
  if (finished.index() == 1) co_return RunFailureKind::kTimedOut;
  guard.exited();
  if (read_failed) co_return RunFailureKind::kUnreadable;
  co_return run_outcome_from_output(answer);
}

}  // namespace tessary::computer
