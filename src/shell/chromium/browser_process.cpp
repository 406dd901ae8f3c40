/*
 * Starts Chromium as a child in a process group of its own, talks to it over two pipes and makes
 * sure it ends with its owner. launch() checks the executable and the profile folder, opens the
 * pipes, prepares the arguments and environment, then forks and executes. The caller takes the
 * pipe ends with the release methods, and request_app_window() later starts short-lived helpers in
 * the same group. The destructor closes whatever was not released, kills the group and reaps the
 * browser.
 */
#include "shell/chromium/browser_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/os_error_text.hpp"
#include "base/private_folder.hpp"

namespace tessary::shell::chromium {
namespace {

// What the browser may see of our environment; everything else (tokens, proxies, the
// developer's flags) stays with us.
constexpr std::array<std::string_view, 15> kAllowedEnv = {"PATH",
                                                          "HOME",
                                                          "USER",
                                                          "LOGNAME",
                                                          "LANG",
                                                          "LANGUAGE",
                                                          "TZ",
                                                          "DISPLAY",
                                                          "WAYLAND_DISPLAY",
                                                          "XAUTHORITY",
                                                          "XDG_RUNTIME_DIR",
                                                          "TMPDIR",
                                                          "FONTCONFIG_PATH",
                                                          "AT_SPI_BUS_ADDRESS",
                                                          "GNOME_ACCESSIBILITY"};

// A bus address that no one can listen on: without any, the bus libraries would find the
// session bus by themselves ($XDG_RUNTIME_DIR/bus, X11 autolaunch).
constexpr std::string_view kNoSessionBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null";

// Matches the whole name before the first '=', so "PATH=/bin" passes and "PATHS=x" does not. An
// entry without '=' is dropped.
bool allowed_variable(std::string_view entry) {
  std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = entry.substr(0, eq);
  // Locale categories such as LC_ALL and LC_TIME are let through by prefix, not listed one by one.
  if (name.starts_with("LC_")) return true;
  for (std::string_view allowed : kAllowedEnv) {
    if (name == allowed) return true;
  }
  return false;
}

// Creating the folder is not enough, as it may have existed before with another owner or mode; the
// checks below run in both cases.
std::expected<void, std::string> prepare_profile(const std::filesystem::path& dir) {
  if (dir.empty()) return std::unexpected("no user data folder given for the browser");
  // A fresh account may lack every folder on the way (the cache folder's application folder).
  if (auto made = private_folders_create(dir); !made) {
    return std::unexpected(fmt::format("cannot create the browser's folder {}: {}", dir.string(),
                                       os_error_text(made.error())));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder is refused as well.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("the browser's folder {} is not a folder", dir.string()));
  }
  // 077 covers the group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(
        fmt::format("the browser's folder {} is not ours alone (owner or mode)", dir.string()));
  }
  return {};
}

// Moves `fd` above the two numbers the child needs, so dup2 onto 3 and 4 cannot clobber it.
int lift_fd(int fd) {
  // A pipe end that already sat on 3 or 4 could be overwritten by the child's first dup2 before
  // the second one used it.
  if (fd > 4) return fd;
  // Takes the lowest free number from 5 up and keeps close-on-exec, which a plain dup would lose.
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
  ::close(fd);
  return lifted;
}

}  // namespace

std::vector<std::string> browser_arguments(const LaunchOptions& options, bool as_root) {
  std::vector<std::string> args = {
      options.executable.string(),
      "--remote-debugging-pipe",
      "--user-data-dir=" + options.user_data_dir.string(),
      "--no-first-run",
      "--disable-background-networking",
      "--disable-features=MediaRouter",
  };
  if (options.headless) args.emplace_back("--headless");
  // Chromium's sandbox refuses to start as root. Its warning bar about that flag would sit
  // above every window's page.
  if (as_root) args.insert(args.end(), {"--no-sandbox", "--test-type"});
  // On a desktop every window is an application window asked for later; the browser keeps
  // running without one.
  args.emplace_back(options.headless ? "about:blank" : "--no-startup-window");
  return args;
}

std::vector<std::string> app_window_arguments(const LaunchOptions& options, bool as_root,
                                              std::string_view url) {
  std::vector<std::string> args = {
      options.executable.string(),
      "--user-data-dir=" + options.user_data_dir.string(),
      "--no-first-run",
  };
  // The same pair of flags as in browser_arguments, since this process runs the same executable as
  // the same user.
  if (as_root) args.insert(args.end(), {"--no-sandbox", "--test-type"});
  args.push_back("--app=" + std::string(url));
  return args;
}

std::vector<std::string> browser_environment(char** env, std::string_view accessibility_bus) {
  std::vector<std::string> out;
  for (char** entry = env; entry != nullptr && *entry != nullptr; ++entry) {
    if (!allowed_variable(*entry)) continue;
    const std::string_view text = *entry;
    // Our own two entries are skipped when a bus is given, because the replacements are appended
    // below and a name that appears twice would leave the choice to the reader.
    if (!accessibility_bus.empty() &&
        (text.starts_with("AT_SPI_BUS_ADDRESS=") || text.starts_with("GNOME_ACCESSIBILITY="))) {
      continue;
    }
    out.emplace_back(text);
  }
  // The inherited variable is not on the allowed list, so this is the only bus address in the
  // result.
  out.emplace_back(kNoSessionBus);
  if (!accessibility_bus.empty()) {
    out.push_back("AT_SPI_BUS_ADDRESS=" + std::string(accessibility_bus));
    out.emplace_back("GNOME_ACCESSIBILITY=1");
  }
  return out;
}

std::expected<std::unique_ptr<BrowserProcess>, std::string> BrowserProcess::launch(
    const LaunchOptions& options) {
  if (::access(options.executable.c_str(), X_OK) != 0) {
    return std::unexpected(fmt::format("the browser {} cannot be run: {}",
                                       options.executable.string(), os_error_text(errno)));
  }
  if (auto ready = prepare_profile(options.user_data_dir); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  // Both pairs start at -1 so that, when the second pipe2 fails, the cleanup closes the first pair
  // and skips the numbers never opened.
  std::array<int, 2> commands{-1, -1};  // browser reads [0] as fd 3
  std::array<int, 2> messages{-1, -1};  // browser writes [1] as fd 4
  if (::pipe2(commands.data(), O_CLOEXEC) != 0 || ::pipe2(messages.data(), O_CLOEXEC) != 0) {
    // Saved first, because the close calls may change errno.
    int error = errno;
    for (int fd : {commands[0], commands[1], messages[0], messages[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return std::unexpected("cannot create the browser's pipe: " + os_error_text(error));
  }
  for (int* fd : {&commands[0], &commands[1], &messages[0], &messages[1]}) *fd = lift_fd(*fd);

  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    log::warn("tessary::shell::chromium",
              "running as root: the browser starts without its sandbox (--no-sandbox)");
  }
  // Everything that allocates memory is done before the fork; in the child of a threaded program
  // another thread's allocator lock could stay held for ever.
  std::vector<std::string> args = browser_arguments(options, as_root);
  std::vector<std::string> env = browser_environment(environ, options.accessibility_bus);
  // Holds pointers into the strings of args, which must stay alive and unchanged until execve. The
  // closing null marks the end of the list.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Read before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();

  // posix_spawn cannot set a parent-death signal, so fork; the child only calls
  // async-signal-safe functions before exec.
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    for (int fd : {commands[0], commands[1], messages[0], messages[1]}) ::close(fd);
    return std::unexpected("cannot start the browser: " + os_error_text(error));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; by then the child
    // has a new parent, so it quits by itself.
    if (::getppid() != parent) ::_exit(127);
    // dup2 clears close-on-exec on the new number, so 3 and 4 survive execve while the original
    // pipe ends close.
    if (::dup2(commands[0], 3) < 0 || ::dup2(messages[1], 4) < 0) ::_exit(127);
    // The browser talks to us over the pipe alone; its console chatter goes nowhere.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before we might kill it
  ::close(commands[0]);
  ::close(messages[1]);
  // The browser's ends are closed on our side by now; if we kept the write end of messages,
  // reading would not reach end of file when the browser exits.
  return std::unique_ptr<BrowserProcess>(new BrowserProcess(pid, commands[1], messages[0]));
}

// The kill must come before the blocking waitpid, which would otherwise last until the browser
// chose to quit. A signal can interrupt the wait, so it is repeated on EINTR.
BrowserProcess::~BrowserProcess() {
  if (command_fd_ >= 0) ::close(command_fd_);
  if (message_fd_ >= 0) ::close(message_fd_);
  kill_group();
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Leaves -1 behind, so the destructor no longer closes the descriptor and a second call returns
// -1.
int BrowserProcess::release_command_fd() { return std::exchange(command_fd_, -1); }

int BrowserProcess::release_message_fd() { return std::exchange(message_fd_, -1); }

// Polls every 20 ms instead of blocking, so the timeout can be kept. With 50 ms the checks fall at
// about 0, 20, 40 and 60 ms, so the answer may come slightly late; a timeout of zero still checks
// once.
bool BrowserProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (reaped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as exited. Setting
    // reaped_ keeps the destructor from waiting again.
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      reaped_ = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A negative number addresses the process group, whose id equals the browser's pid because of
// setpgid in launch().
void BrowserProcess::kill_group() { ::kill(-pid_, SIGKILL); }

std::expected<pid_t, std::string> BrowserProcess::request_app_window(const LaunchOptions& options,
                                                                     std::string_view url) const {
  std::vector<std::string> args = app_window_arguments(options, ::geteuid() == 0, url);
  std::vector<std::string> env = browser_environment(environ, options.accessibility_bus);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // Opens /dev/null on each standard stream in the helper, so it shares none of ours.
  for (int fd : {0, 1, 2}) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  // In the browser's group, so whatever it leaves behind goes with the browser.
  ::posix_spawnattr_setpgroup(&attributes, pid_);
  ::sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  int error = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (error != 0)
    return std::unexpected("cannot ask the browser for a window: " + os_error_text(error));
  return child;
}

}  // namespace tessary::shell::chromium
