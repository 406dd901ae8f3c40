#include "platform/linux/xdg_opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

extern char** environ;

namespace tessary::platform {
namespace {

std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace

std::expected<void, std::string> XdgOpener::open_url(std::string_view url) {
  // A URL holds no control character; one here was let through by a caller's mistake.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::unexpected(os_error(EINVAL));
  }
  return run(url);
}

std::expected<void, std::string> XdgOpener::open_path(std::string_view path) { return run(path); }

std::expected<void, std::string> XdgOpener::reveal_path(std::string_view path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  if (error) return std::unexpected(os_error(error.value()));
  std::filesystem::path folder = absolute.parent_path();
  if (folder.empty()) folder = "/";
  return run(folder.native());
}

std::expected<void, std::string> XdgOpener::run(std::string_view argument) const {
  // The argument list ends each argument at a NUL: the program would get a shorter text.
  if (argument.find('\0') != std::string_view::npos) return std::unexpected(os_error(EINVAL));
  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
    return std::unexpected(os_error(error));
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  std::string program = program_;
  std::string arg(argument);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(os_error(spawned));
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(fmt::format("{} exited with status {}", program_, WEXITSTATUS(status)));
  }
  return std::unexpected(fmt::format("{} was ended by signal {}", program_, WTERMSIG(status)));
}

}  // namespace tessary::platform
