#include "masking/commands/extract_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares pidfd_open without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/clock.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/wait_any.hpp"
#include "base/text/utf8.hpp"
#include "base/unique_fd.hpp"
#include "pdf/extract_main.hpp"

extern char** environ;

namespace tessary::masking {

namespace {

constexpr std::uint64_t kMaxDocument = 67'108'864;
constexpr char kMarker[] = "--tessary-extract-pdf";

using Fd = UniqueFd;

namespace asio = boost::asio;

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// The child's standard input is one end of a socket pair rather than a pipe: a send to a child
// that stopped reading fails with EPIPE instead of raising SIGPIPE in this process.
bool make_input(Fd& ours, Fd& childs) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ours = Fd(fds[0]);
  childs = Fd(fds[1]);
  return ::shutdown(fds[0], SHUT_RD) == 0 && ::shutdown(fds[1], SHUT_WR) == 0;
}

std::optional<std::string> self_executable() {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Ends the child's whole process group (the child leads it) and reaps the child unless told it
// exited on its own. A killed child is gone at once, so the reap does not wait long.
class ChildGroup {
 public:
  explicit ChildGroup(pid_t pid) : pid_(pid) {}
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  ~ChildGroup() {
    if (pid_ > 0) end();
  }

  void kill() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  void end() {
    kill();
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // The exit status of a child known to have exited, after which anything it left in its group
  // is ended too.
  std::optional<int> reap() {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    if (r < 0) return std::nullopt;
    return status;
  }

 private:
  pid_t pid_;
};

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

asio::awaitable<std::expected<std::string, ExtractError>> extract_document_child_run(
    std::string document, ExtractChildOptions options) {
  using namespace asio::experimental::awaitable_operators;
  using Kind = ExtractError::Kind;
  const auto fail = [](Kind kind) { return std::unexpected(ExtractError{kind, 0}); };

  const std::optional<std::string> path =
      options.executable.empty() ? self_executable() : std::optional(options.executable);
  if (!path) co_return fail(Kind::kCannotStart);
  if (document.size() > kMaxDocument) {
    co_return std::unexpected(ExtractError{Kind::kTooLarge, document.size()});
  }

  Fd in_ours, in_childs, out_read, out_write, err_read, err_write;
  if (!make_input(in_ours, in_childs) || !make_pipe(out_read, out_write) ||
      !make_pipe(err_read, err_write)) {
    co_return fail(Kind::kCannotStart);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_childs.get(), 0);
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
  in_childs.reset();
  out_write.reset();
  err_write.reset();
  if (spawned != 0) co_return fail(Kind::kCannotStart);
  ChildGroup child(pid);
  Fd pidfd(::pidfd_open(pid, 0));
  if (pidfd.get() < 0) co_return fail(Kind::kCannotStart);

  // The three streams and the child's exit are watched by this coroutine's executor: a run that
  // waits on its child holds no thread.
  const auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket input(executor, asio::local::stream_protocol(),
                                             in_ours.release());
  asio::posix::stream_descriptor output(executor, out_read.release());
  asio::posix::stream_descriptor errors(executor, err_read.release());
  asio::posix::stream_descriptor exit_watch(executor, pidfd.release());

  const auto feed = [&]() -> asio::awaitable<void> {
    boost::system::error_code ignored;
    co_await asio::async_write(input, asio::buffer(document),
                               asio::redirect_error(asio::use_awaitable, ignored));
    input.close(ignored);
  };
  std::string out;
  bool too_long = false;
  const auto collect = [&]() -> asio::awaitable<void> {
    std::vector<char> chunk(65536);
    for (;;) {
      boost::system::error_code error;
      const std::size_t got = co_await output.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
      if (out.size() + got > options.output_limit) {
        // Ending the group closes its ends of the other streams, which ends their waits too.
        too_long = true;
        child.kill();
        break;
      }
      out.append(chunk.data(), got);
      if (error) break;
    }
  };
  const auto drain = [&]() -> asio::awaitable<void> {
    std::vector<char> chunk(8192);
    for (;;) {
      boost::system::error_code error;
      co_await errors.async_read_some(asio::buffer(chunk),
                                      asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
    }
  };
  const auto exited = [&]() -> asio::awaitable<void> {
    boost::system::error_code ignored;
    co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ignored));
  };

  const auto t0 = options.now();
  const auto late = [&] { return options.now() - t0 > options.deadline; };
  const bool finished =
      co_await async::unless(async::when_elapsed(async::system_clock(), options.deadline),
                             (feed() && collect() && drain() && exited()));
  if (!finished) co_return fail(Kind::kTimedOut);
  if (too_long) co_return fail(Kind::kUnreadable);
  const std::optional<int> status = child.reap();
  if (late()) co_return fail(Kind::kTimedOut);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    co_return fail(Kind::kUnreadable);
  co_return text::utf8_lossy(out);
}

}  // namespace tessary::masking
