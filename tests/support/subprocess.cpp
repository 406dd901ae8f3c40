/*
 * Starts child processes and gathers their exit status and output in two ways. run_process
 * connects all three standard streams to pipes and serves them in one poll loop until both outputs
 * end. RunningProcess pipes just the input and lets the child write to temporary files, so the
 * caller can do other work without draining anything. Both go through spawn, which builds the
 * argument and environment arrays. The temporary files last until wait() reads and removes them,
 * and the destructor calls it if the caller has not.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tessary::test {
namespace {

// Owns both ends of a pipe. An end of -1 is closed or handed on, so close_end can be repeated and
// the destructor closes just what is left.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps these descriptors out of the child; the dup2 copies on 0, 1 and 2 lack
    // the flag and survive. A child that inherited the write end of its own input would never see
    // end of file.
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// The map keeps one entry per name, and `extra` is stored last: PATH=/a in the environment with
// {"PATH", "/b"} gives PATH=/b alone.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    all[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged. The closing null marks the end of the array for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the program with the file actions (and destroys them); throws when it cannot start.
pid_t spawn(const std::string& path, const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env, posix_spawn_file_actions_t& actions) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = merged_environment(env);
  auto c_args = c_strings(args);
  auto c_envs = c_strings(envs);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, c_args.data(), c_envs.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error("posix_spawn " + path + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

ProcessResult run_process(const std::string& path, const std::vector<std::string>& argv,
                          std::string_view input, const std::map<std::string, std::string>& env) {
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  const pid_t pid = spawn(path, argv, env, actions);
  // The parent must drop the child's ends. If it kept out.fd[1] or err.fd[1] open, read would
  // never report end of file and the loop below would not finish.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  ProcessResult result;
  std::size_t written = 0;
  if (input.empty()) in.close_end(1);
  ::signal(SIGPIPE, SIG_IGN);
  // The loop ends when both outputs are closed, even if some input is still unwritten.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd[1]) {
        const ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A failed write gives up the rest of the input without failing the run; the outputs are
        // still collected.
        if (w < 0 || written == input.size()) in.close_end(1);
        continue;
      }
      char buf[65536];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      const bool is_out = fds[i].fd == out.fd[0];
      // Zero bytes mean end of file. An interrupted read leaves the stream open for the next
      // round, and another error closes it.
      if (r > 0) {
        (is_out ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        (is_out ? out : err).close_end(0);
      }
    }
  }
  // The input is still open here if the child closed its outputs early. Without this, a child that
  // reads to end of file would keep waitpid waiting.
  in.close_end(1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

namespace {

// Process id plus counter keep names apart: the first RunningProcess in process 4242 gets
// 4242-1.out and 4242-2.err.
std::string temp_output_path(std::string_view stream) {
  static int counter = 0;
  return "/tmp/tessary-process-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
         "." + std::string(stream);
}

// A file that cannot be opened reads as empty text.
std::string read_all(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[65536];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
  }
  return text;
}

std::string read_and_remove(const std::string& path) {
  std::string text = read_all(path);
  ::unlink(path.c_str());
  return text;
}

}  // namespace

RunningProcess::RunningProcess(const std::string& path, const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env)
    : out_path_(temp_output_path("out")), err_path_(temp_output_path("err")) {
  Pipe in;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const pid_t pid = spawn(path, argv, env, actions);
  pid_ = pid;
  input_ = in.fd[1];
  // Takes the write end away from the Pipe, whose destructor then closes just the read end. After
  // that input_ is the parent's one handle on the child's input.
  in.fd[1] = -1;
}

// The wait after the kill reaps the child and removes its two output files.
RunningProcess::~RunningProcess() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

// A write may take part of the text, hence the loop. With SIGPIPE ignored, writing to a child that
// has gone returns false instead of ending the test program.
bool RunningProcess::write_input(std::string_view text) {
  ::signal(SIGPIPE, SIG_IGN);
  while (!text.empty()) {
    const ssize_t n = ::write(input_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the file from its start at each call, so the result grows and repeats earlier text.
std::string RunningProcess::output_so_far() const {
  return waited_ ? std::string() : read_all(out_path_);
}

void RunningProcess::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

ProcessResult RunningProcess::wait() {
  // Comes before waitpid, because a child that reads its input to the end would otherwise not
  // finish.
  close_input();
  ProcessResult result;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // From here the destructor no longer signals the pid, which the system may give to another
  // process.
  waited_ = true;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  result.out = read_and_remove(out_path_);
  result.err = read_and_remove(err_path_);
  return result;
}

}  // namespace tessary::test
