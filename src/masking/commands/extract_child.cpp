#include "masking/commands/extract_child.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "pdf/extract_main.hpp"

extern char** environ;

namespace tessary::masking {

namespace {

constexpr std::uint64_t kMaxDocument = 67'108'864;
constexpr char kMarker[] = "--tessary-extract-pdf";

using Fd = UniqueFd;

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

std::optional<std::string> self_executable() {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The child leads a process group of its own: the whole group goes.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void write_document(Fd fd, std::string document) {
  // A child that stops reading must end this thread with EPIPE, not end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::size_t done = 0;
  while (done < document.size()) {
    const ssize_t n = ::write(fd.get(), document.data() + done, document.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Hands over the whole output, or nothing when it grows past `limit`.
void read_output(Fd fd, std::size_t limit, std::promise<std::optional<std::string>> done) {
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      done.set_value(std::nullopt);
      return;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  done.set_value(std::move(out));
}

void drain_errors(Fd fd) {
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

std::string extract_error_display(const ExtractError& error) {
  switch (error.kind) {
    case ExtractError::Kind::kTooLarge:
      return fmt::format("that document is {} MB, which is past what can be masked on this machine",
                         error.size / 1'048'576);
    case ExtractError::Kind::kUnreadable:
      return "that document could not be read, so nothing was sent";
    case ExtractError::Kind::kTimedOut:
      return "that document took too long to read, so nothing was sent";
    case ExtractError::Kind::kCannotStart:
      break;
  }
  return "masking could not start on this machine, so nothing was sent";
}

std::expected<std::string, ExtractError> extract_document_child_run(
    std::string_view document, const ExtractChildOptions& options) {
  using Kind = ExtractError::Kind;
  const auto fail = [](Kind kind) { return std::unexpected(ExtractError{kind, 0}); };

  const std::optional<std::string> path =
      options.executable.empty() ? self_executable() : std::optional(options.executable);
  if (!path) return fail(Kind::kCannotStart);
  if (document.size() > kMaxDocument) {
    return std::unexpected(ExtractError{Kind::kTooLarge, document.size()});
  }

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) ||
      !make_pipe(err_read, err_write)) {
    return fail(Kind::kCannotStart);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // Only the three streams are inherited: a sibling holding another child's stdin would keep
  // that child from ever seeing the end of its input.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string arg0 = *path;
  std::string arg1 = kMarker;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // The child checks that the process named here is still its parent, so that one whose parent
  // died before it asked to die with it ends at once (see extract_document_main).
  std::vector<std::string> environment;
  const std::string_view parent_name = pdf::kExtractParentVariable;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const bool parent = variable.size() > parent_name.size() && variable.starts_with(parent_name) &&
                        variable[parent_name.size()] == '=';
    if (!parent) environment.emplace_back(variable);
  }
  environment.push_back(fmt::format("{}={}", parent_name, ::getpid()));
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  in_read.reset();
  out_write.reset();
  err_write.reset();
  if (spawned != 0) return fail(Kind::kCannotStart);

  std::promise<std::optional<std::string>> promise;
  std::future<std::optional<std::string>> output = promise.get_future();
  try {
    std::thread(write_document, std::move(in_write), std::string(document)).detach();
    std::thread(read_output, std::move(out_read), options.output_limit, std::move(promise))
        .detach();
    std::thread(drain_errors, std::move(err_read)).detach();
  } catch (...) {
    // A thread that did not start leaves its pipe end to this scope, which closes it.
  }

  const auto t0 = options.now();
  const auto late = [&] { return options.now() - t0 > options.deadline; };
  const auto tick = std::chrono::milliseconds(1);
  while (output.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (late()) {
      kill_and_reap(pid);
      return fail(Kind::kTimedOut);
    }
    output.wait_for(tick);
  }
  std::optional<std::string> text;
  try {
    text = output.get();
  } catch (...) {
  }
  if (!text) {
    kill_and_reap(pid);
    return fail(Kind::kUnreadable);
  }
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Kind::kUnreadable);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text::utf8_lossy(*text);
      return fail(Kind::kUnreadable);
    }
    if (late()) {
      kill_and_reap(pid);
      return fail(Kind::kTimedOut);
    }
    std::this_thread::sleep_for(tick);
  }
}

}  // namespace tessary::masking
