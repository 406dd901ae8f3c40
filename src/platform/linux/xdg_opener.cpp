/*
 * Starts a program with one argument and reports how it went. The URL, path and folder cases all
 * end in run(), which spawns the child and gives it a short grace through wait_briefly(). A child
 * that ends in time yields its outcome; one still running counts as success and passes to the
 * Reaper, whose single thread collects it later. reveal_path() first tries the file manager over
 * the session bus and falls back to run().
 */
#include "platform/linux/xdg_opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/os_error_text.hpp"
#include "base/unique_fd.hpp"
#include "platform/linux/file_uri.hpp"

extern char** environ;

namespace tessary::platform {
namespace {

constexpr std::string_view kTarget = "tessary::opener";

// Expects a status from waitpid() without WUNTRACED or WCONTINUED, so a child that did not exit
// was ended by a signal.
std::expected<void, std::string> exit_outcome(const std::string& program, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(fmt::format("{} exited with status {}", program, WEXITSTATUS(status)));
  }
  return std::unexpected(fmt::format("{} was ended by signal {}", program, WTERMSIG(status)));
}

// Waits for the programs the opener left running, so that none stays a zombie: one thread for
// all of them, started with the first.
class Reaper {
 public:
  static Reaper& instance() {
    // Never deleted, so the detached thread cannot find its mutex and list destroyed while the
    // process exits.
    static Reaper* reaper = new Reaper();  // lives as long as the process; never joined
    return *reaper;
  }

  void adopt(pid_t child, std::string program) {
    const std::lock_guard lock(mutex_);
    children_.push_back({child, std::move(program)});
    // Started under the lock: the new thread blocks in run() until adopt() returns, and started_
    // keeps it the only one.
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    changed_.notify_one();
  }

 private:
  struct Child {
    pid_t pid;
    std::string program;
  };

  void run() {
    pthread_setname_np(pthread_self(), "opener-reaper");
    for (;;) {
      std::vector<Child> children;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !children_.empty(); });
        // Works on a copy so that adopt() need not wait for the checks and the logging. Children
        // may be added meanwhile, which is why finished ones are erased from children_ by pid
        // instead of writing the copy back.
        children = children_;
      }
      bool any = false;
      for (const Child& child : children) {
        int status = 0;
        // Zero means still running. An error, such as a child already collected elsewhere, also
        // falls through: status stays 0, nothing is logged and the entry goes away instead of
        // being tried forever.
        if (::waitpid(child.pid, &status, WNOHANG) == 0) continue;
        any = true;
        if (auto outcome = exit_outcome(child.program, status); !outcome) {
          log::info(kTarget, "{}", outcome.error());
        }
        const std::lock_guard lock(mutex_);
        std::erase_if(children_, [&](const Child& c) { return c.pid == child.pid; });
      }
      // Viewers run for minutes or hours; a look once a second is soon enough.
      if (!any) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Child> children_;
  bool started_ = false;
};

// Waits for `child` at most `grace`; its status when it ended by then.
std::optional<int> wait_briefly(pid_t child, std::chrono::milliseconds grace) {
  // A pidfd becomes readable when its process ends, so poll() returns at that moment instead of
  // sleeping out the grace.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (pidfd.get() >= 0) {
    pollfd fd{pidfd.get(), POLLIN, 0};
    while (::poll(&fd, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
    }
  } else {
    std::this_thread::sleep_for(grace);  // no pidfd: look once after the grace
  }
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // Zero (still running) and an error both give no status, and the caller then hands the child to
  // the Reaper.
  if (got == child) return status;
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> XdgOpener::open_url(std::string_view url) {
  // A URL holds no control character; one here was let through by a caller's mistake.
  for (const char c : url) {
    // The cast matters where char is signed: the first byte of an accented letter, 0xC3, would be
    // -61 there and count as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return std::unexpected(os_error_text_numbered(EINVAL));
  }
  return run(url);
}

std::expected<void, std::string> XdgOpener::open_path(std::string_view path) { return run(path); }

std::expected<void, std::string> XdgOpener::reveal_path(std::string_view path) {
  // Checked here and not left to run(), because the bus call comes first and run() may not be
  // reached.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(os_error_text_numbered(EINVAL));
  std::error_code error;
  // The service is another process with its own working directory, so a relative path would mean
  // something else there. Normalising also turns /tmp/a/../b.pdf into /tmp/b.pdf before the folder
  // is taken from it.
  std::filesystem::path absolute =
      std::filesystem::absolute(std::filesystem::path(path), error).lexically_normal();
  if (error) return std::unexpected(os_error_text_numbered(error.value()));
  if (session_) {
    bus::Reply shown =
        session_->call({"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                        "org.freedesktop.FileManager1", "ShowItems"},
                       {bus::string_array({file_uri(absolute.native())}), bus::string("")}, limit_);
    if (shown) return {};
    log::warn(kTarget, "the file manager's service did not show the file ({}); opening its folder",
              shown.error().text());
  }
  // A path ending in a slash opens that folder itself: the parent of /tmp/folder/ is /tmp/folder.
  std::filesystem::path folder = absolute.parent_path();
  if (folder.empty()) folder = "/";
  return run(folder.native());
}

std::expected<void, std::string> XdgOpener::run(std::string_view argument) const {
  // The argument list ends each argument at a NUL: the program would get a shorter text.
  if (argument.find('\0') != std::string_view::npos)
    return std::unexpected(os_error_text_numbered(EINVAL));
  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
    return std::unexpected(os_error_text_numbered(error));
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Keeps the program's chatter out of our own standard output, which may carry results.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // argv wants writable text ending in a NUL, and a string_view promises neither; the copies live
  // until the spawn is done.
  std::string program = program_;
  std::string arg(argument);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (spawned != 0) return std::unexpected(os_error_text_numbered(spawned));
  if (std::optional<int> status = wait_briefly(child, grace_)) {
    return exit_outcome(program_, *status);
  }
  // Success here means only that the program was still running after the grace; a later failure
  // shows up in the log alone.
  Reaper::instance().adopt(child, program_);
  return {};
}

}  // namespace tessary::platform
