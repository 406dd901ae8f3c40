#include "shell/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/os_error_text.hpp"
#include "base/private_folder.hpp"

namespace tessary::shell::plugins {
namespace {

// A socket address for `folder/name`; a path too long for sun_path is reached through an open
// descriptor of the folder, which `dir` keeps.
std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& folder,
                                                       const std::string& name, UniqueFd& dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / name).string();
  if (path.size() >= sizeof(address.sun_path)) {
    dir = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(os_error_text(errno));
    path = fmt::format("/proc/self/fd/{}/{}", dir.get(), name);
    if (path.size() >= sizeof(address.sun_path)) {
      return std::unexpected(std::string("the socket's name is too long"));
    }
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Why `folder` cannot hold the instance: not a folder (or a symlink), another user's, or open to
// others. None when it is private.
std::optional<std::string> not_private(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return fmt::format("{}: {}", folder.string(), os_error_text(errno));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0777) != 0700) {
    return fmt::format("{} is not a folder of this user with the mode 0700", folder.string());
  }
  return std::nullopt;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class ByteRead { kByte, kClosed, kTimedOut };

// One byte within `timeout` into `byte`; whether the peer closed first or time ran out.
ByteRead read_byte_within(int fd, std::chrono::milliseconds timeout, char& byte) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd poll_fd{fd, POLLIN, 0};
    const int ready =
        ::poll(&poll_fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ByteRead::kClosed;
    if (ready == 0) return ByteRead::kTimedOut;
    return read_all(fd, &byte, 1) ? ByteRead::kByte : ByteRead::kClosed;
  }
}

// The process's instance: the lock, the listening socket and its path.
struct Instance {
  std::mutex mutex;
  UniqueFd lock;
  UniqueFd listener;
  std::filesystem::path socket_path;
};

Instance& instance() {
  static Instance held;
  return held;
}

void serve(int listener, const InstanceHandlers& handlers) {
  for (;;) {
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      // A shut-down listener (the instance released) refuses accepts with EINVAL.
      if (error == EINVAL || error == EBADF || error == ENOTSOCK) return;
      // Out of descriptors or memory for now: later launches still queue in the backlog.
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    UniqueFd conn(accepted);
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::getuid()) {
      continue;
    }
    // A later launch that stops mid-request cannot hold the thread.
    timeval limit{2, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char kind = 0;
    if (!read_all(conn.get(), &kind, 1)) continue;
    if (kind == kProbeRequest) {
      if (handlers.on_probe) handlers.on_probe(std::move(conn));
      continue;
    }
    if (kind != kHandOverRequest) continue;
    auto request = hand_over_read(
        [&](void* into, std::size_t size) { return read_all(conn.get(), into, size); });
    if (!request) continue;
    // The acknowledgement waits for the main loop to take the launch.
    if (handlers.on_hand_over) {
      handlers.on_hand_over(std::move(request->args), std::move(request->working_dir),
                            std::move(conn));
    }
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> single_instance_folder(
    std::string_view identifier, const EnvLookup& env) {
  // Not the session's runtime folder: copies started with different ones (or none) would each
  // hold an instance of their own over the same data.
  auto paths = app_paths(identifier, env);
  if (!paths) return std::unexpected(paths.error());
  const std::filesystem::path folder = paths->app_local_data_dir;
  if (auto made = private_folders_create(folder); !made) {
    return std::unexpected(fmt::format("{}: {}", folder.string(), os_error_text(made.error())));
  }
  struct stat info {};
  // Our own folder made with a looser mode (an older build, a umask) is narrowed.
  if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
      (info.st_mode & 0777) != 0700) {
    ::chmod(folder.c_str(), 0700);
  }
  if (auto refused = not_private(folder)) return std::unexpected(std::move(*refused));
  return folder;
}

std::optional<RunningCopy> single_instance_find(std::string_view identifier, const EnvLookup& env) {
  auto folder = single_instance_folder(identifier, env);
  if (!folder) return std::nullopt;
  UniqueFd dir;
  auto address = socket_address(*folder, std::string(identifier) + std::string(kSocketSuffix), dir);
  if (!address) return std::nullopt;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::nullopt;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid == 0 ||
      peer.uid != ::getuid()) {
    return std::nullopt;
  }
  return RunningCopy{std::move(fd), peer.pid};
}

bool single_instance_probe(const RunningCopy& copy, std::chrono::milliseconds timeout) {
  if (!write_all(copy.fd.get(), &kProbeRequest, 1)) return false;
  char answer = 0;
  return read_byte_within(copy.fd.get(), timeout, answer) == ByteRead::kByte &&
         answer == kProbeAnswer;
}

HandOverAnswer single_instance_hand_over(const RunningCopy& copy, std::string_view working_dir,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout) {
  const std::string request = hand_over_write(working_dir, args);
  if (!write_all(copy.fd.get(), request.data(), request.size())) return HandOverAnswer::kRefused;
  char answer = 0;
  switch (read_byte_within(copy.fd.get(), timeout, answer)) {
    case ByteRead::kByte:
      return answer == kHandOverAnswer ? HandOverAnswer::kAccepted : HandOverAnswer::kRefused;
    case ByteRead::kClosed:
      return HandOverAnswer::kRefused;
    case ByteRead::kTimedOut:
      break;
  }
  return HandOverAnswer::kNoAnswer;
}

bool single_instance_acknowledge(const UniqueFd& reply) {
  return write_all(reply.get(), &kHandOverAnswer, 1);
}

std::expected<bool, std::string> single_instance_listen(std::string_view identifier,
                                                        const EnvLookup& env,
                                                        InstanceHandlers handlers) {
  auto folder = single_instance_folder(identifier, env);
  if (!folder) return std::unexpected(folder.error());
  const std::string name(identifier);
  const std::filesystem::path lock_path = *folder / (name + std::string(kLockSuffix));
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    return std::unexpected(fmt::format("{}: {}", lock_path.string(), os_error_text(errno)));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(fmt::format("{}: {}", lock_path.string(), os_error_text(errno)));
  }
  // The lock holder owns the socket's name: one left by a copy that died is stale.
  const std::string socket_name = name + std::string(kSocketSuffix);
  const std::filesystem::path socket_path = *folder / socket_name;
  ::unlink(socket_path.c_str());
  UniqueFd dir;
  auto address = socket_address(*folder, socket_name, dir);
  if (!address) return std::unexpected(address.error());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const mode_t old_mask = ::umask(0177);  // the socket is born 0600
  const bool bound =
      listener.get() >= 0 &&
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
  const int bind_error = errno;
  ::umask(old_mask);
  if (!bound || ::listen(listener.get(), 16) != 0) {
    return std::unexpected(
        fmt::format("{}: {}", socket_path.string(), os_error_text(bound ? errno : bind_error)));
  }
  const int listening = listener.get();
  {
    Instance& held = instance();
    std::lock_guard guard(held.mutex);
    held.lock = std::move(lock);
    held.listener = std::move(listener);
    held.socket_path = socket_path;
  }
  std::thread([listening, handlers = std::move(handlers)] { serve(listening, handlers); }).detach();
  return true;
}

void single_instance_release() {
  Instance& held = instance();
  std::lock_guard guard(held.mutex);
  if (held.listener.get() < 0) return;
  // Wakes the accept thread, which then ends; the descriptor stays open until it has.
  ::shutdown(held.listener.get(), SHUT_RDWR);
  ::unlink(held.socket_path.c_str());
  held.lock.reset();
  (void)held.listener.release();
}

namespace {

// Where the accept thread hands launches to the application. Until the plugin has attached the
// application, probes and hand-overs wait here unanswered, as they would in an idle main loop's
// queue.
struct LaunchRouter {
  struct Pending {
    std::vector<std::string> args;
    std::string working_dir;
    UniqueFd reply;
  };
  std::mutex mutex;
  std::optional<App> app;
  SecondLaunchCallback callback;
  std::vector<UniqueFd> probes;
  std::vector<Pending> hand_overs;
};

LaunchRouter& router() {
  static LaunchRouter* held = new LaunchRouter();  // the accept thread may outlive main
  return *held;
}

void answer_probe(const App& app, UniqueFd fd) {
  // Answered by the main loop: a hung loop stays silent.
  app.main_loop().try_post([fd = std::move(fd)] { write_all(fd.get(), &kProbeAnswer, 1); });
}

// A loop that has finished drops the task, and with it the connection: the later launch is
// refused and starts fresh once this copy has ended.
void take_launch(const App& app, const SecondLaunchCallback& callback,
                 LaunchRouter::Pending launch) {
  app.main_loop().try_post([app, callback, launch = std::move(launch)] {
    App running = app;
    if (callback) callback(running, launch.args, launch.working_dir);
    single_instance_acknowledge(launch.reply);
  });
}

InstanceHandlers routed_handlers() {
  InstanceHandlers handlers;
  handlers.on_probe = [](UniqueFd fd) {
    LaunchRouter& routes = router();
    std::lock_guard lock(routes.mutex);
    if (routes.app) {
      answer_probe(*routes.app, std::move(fd));
    } else {
      routes.probes.push_back(std::move(fd));
    }
  };
  handlers.on_hand_over = [](std::vector<std::string> args, std::string dir, UniqueFd reply) {
    LaunchRouter& routes = router();
    LaunchRouter::Pending launch{std::move(args), std::move(dir), std::move(reply)};
    std::lock_guard lock(routes.mutex);
    if (routes.app) {
      take_launch(*routes.app, routes.callback, std::move(launch));
    } else {
      routes.hand_overs.push_back(std::move(launch));
    }
  };
  return handlers;
}

}  // namespace

std::expected<void, std::string> single_instance_claim(std::string_view identifier,
                                                       std::vector<std::string> launch_args) {
  auto listening = single_instance_listen(identifier, process_env, routed_handlers());
  if (!listening) return std::unexpected("cannot hold the instance: " + listening.error());
  if (*listening) return {};
  std::error_code ignored;
  const std::string working_dir = std::filesystem::current_path(ignored).string();
  if (launch_args.empty()) launch_args.emplace_back("tessary");
  // Holds the instance once the copy that has it has ended, looking every 50 ms.
  auto take_when_free = [&](std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto taken = single_instance_listen(identifier, process_env, routed_handlers());
          taken && *taken) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTime;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto copy = single_instance_find(identifier, process_env)) {
      switch (single_instance_hand_over(*copy, working_dir, launch_args, kHandOverAnswerTime)) {
        case HandOverAnswer::kAccepted:
        case HandOverAnswer::kNoAnswer:  // queued on its main loop
          std::fflush(nullptr);
          ::_exit(0);
        case HandOverAnswer::kRefused:
          if (take_when_free(kExitingCopyWait)) return {};
          return std::unexpected(std::string("the running copy is exiting and did not end"));
      }
    }
    // The holder may have ended meanwhile: then this launch holds the instance.
    if (take_when_free(std::chrono::milliseconds(0))) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(std::string("the running copy did not take this launch"));
}

Plugin single_instance_plugin(SecondLaunchCallback callback) {
  Plugin plugin;
  plugin.name = kSingleInstancePluginName;
  plugin.setup = [callback = std::move(callback)](App& app) -> std::expected<void, std::string> {
    std::vector<UniqueFd> probes;
    std::vector<LaunchRouter::Pending> hand_overs;
    {
      LaunchRouter& routes = router();
      std::lock_guard lock(routes.mutex);
      routes.app = app;
      routes.callback = callback;
      probes.swap(routes.probes);
      hand_overs.swap(routes.hand_overs);
    }
    // In arrival order, behind whatever the main loop holds already.
    for (UniqueFd& fd : probes) answer_probe(app, std::move(fd));
    for (LaunchRouter::Pending& launch : hand_overs) take_launch(app, callback, std::move(launch));
    return {};
  };
  return plugin;
}

}  // namespace tessary::shell::plugins
