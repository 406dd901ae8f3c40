/*
 * Shows a message by starting an external dialog program and waiting for it on a thread of its
 * own. find_program() picks the program, arguments() builds its command line, and message() spawns
 * it and files the waiting thread in open_ under the child's pid. When the program exits, that
 * thread runs the callback and then moves its own handle to finished_, where a later message() or
 * the destructor joins it. The mutex guards both containers and the closing flag, and callbacks
 * run without it.
 */
#include "platform/linux/message_boxes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/fd_write_all.hpp"
#include "base/log.hpp"
#include "base/os_error_text.hpp"

// Handed to posix_spawn so the dialog inherits this process's environment, including the display
// variables it needs to open a window.
extern char** environ;

namespace tessary::platform {
namespace {

constexpr std::string_view kTarget = "tessary::dialogs";

// Empty and relative PATH entries are skipped, so a program is never picked up from the current
// directory: with "/usr/bin::bin:/opt" only /usr/bin and /opt are tried. An unset PATH falls back
// to two standard directories, while an empty one finds nothing.
std::optional<std::string> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MessageBoxes::Program> MessageBoxes::find_program() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as unset. With both displays set this is false, so
  // xmessage stays a candidate.
  const bool wayland_only = !(x11 && *x11) && wayland && *wayland;
  if (!(x11 && *x11) && !wayland_only) return std::nullopt;
  const std::pair<Style, std::string_view> candidates[] = {
      {Style::kZenity, "zenity"}, {Style::kKdialog, "kdialog"}, {Style::kXmessage, "xmessage"}};
  for (const auto& [style, name] : candidates) {
    if (wayland_only && style == Style::kXmessage) continue;  // X11 alone
    if (auto path = on_path(name)) return Program{style, std::move(*path)};
  }
  return std::nullopt;
}

MessageBoxes::MessageBoxes(std::optional<Program> program) : program_(std::move(program)) {}

MessageBoxes::~MessageBoxes() {
  std::map<int, std::thread> open;
  std::vector<std::thread> finished;
  {
    // The threads are taken out under the lock but joined without it, since each one locks the
    // mutex after its callback and would otherwise deadlock with the join. With closing_ set they
    // leave the containers alone.
    const std::lock_guard lock(mutex_);
    closing_ = true;
    open.swap(open_);
    finished.swap(finished_);
  }
  for (auto& [pid, thread] : open) ::kill(pid, SIGTERM);
  for (auto& [pid, thread] : open) thread.join();
  for (std::thread& thread : finished) thread.join();
  const std::lock_guard lock(mutex_);
  for (std::thread& thread : finished_) thread.join();
}

void MessageBoxes::open_files(bool, FilesDone done) { done(std::nullopt); }
void MessageBoxes::pick_folder(FolderDone done) { done(std::nullopt); }
void MessageBoxes::save_file(std::string, SaveDone done) { done(std::nullopt); }

std::vector<std::string> MessageBoxes::arguments(Style style, MessageKind kind,
                                                 const std::string& title,
                                                 const std::string& text) {
  switch (style) {
    case Style::kZenity: {
      const char* flag = kind == MessageKind::kError     ? "--error"
                         : kind == MessageKind::kWarning ? "--warning"
                                                         : "--info";
      // Joining title and text to their options with "=" keeps a leading dash from being read as
      // another option, and --no-markup shows characters such as "<" and "&" as they are.
      return {flag, "--no-markup", "--title=" + title, "--text=" + text};
    }
    case Style::kKdialog: {
      const char* flag = kind == MessageKind::kError     ? "--error"
                         : kind == MessageKind::kWarning ? "--sorry"
                                                         : "--msgbox";
      return {"--title", title, flag, text};
    }
    case Style::kXmessage:
      // "OK:0" makes the button exit with status 0, and "-file -" makes xmessage read its text
      // from standard input.
      return {"-center", "-buttons", "OK:0", "-default", "OK", "-title", title, "-file", "-"};
  }
  return {};
}

void MessageBoxes::message(MessageKind kind, std::string title, std::string text,
                           MessageClosed on_closed) {
  if (!program_) {
    log::warn(kTarget,
              "no dialog program (zenity, kdialog or xmessage) and display: the {} "
              "message \"{}\" is only logged: {}",
              message_kind_name(kind), title, text);
    if (on_closed) on_closed();
    return;
  }
  std::vector<std::string> args = arguments(program_->style, kind, title, text);
  args.insert(args.begin(), program_->path);
  // The pointers refer to the strings in args, which must neither change nor go away before the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // xmessage reads the text from standard input, so no text is ever taken for an option.
  int text_pipe[2] = {-1, -1};
  const bool piped = program_->style == Style::kXmessage;
  // Close-on-exec keeps the child from inheriting the pipe's write end, which would stop it from
  // ever seeing the end of the text. The copy made by dup2 on standard input does not carry the
  // flag.
  if (piped && ::pipe2(text_pipe, O_CLOEXEC) != 0) text_pipe[0] = text_pipe[1] = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped && text_pipe[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, text_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Whatever the dialog program prints goes to standard error, keeping this process's standard
  // output for its own use.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t child = -1;
  const int spawned =
      posix_spawn(&child, program_->path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (text_pipe[0] >= 0) ::close(text_pipe[0]);
  if (text_pipe[1] >= 0) {
    if (spawned == 0) {
      // A message box's text is short; a pipe holds far more.
      (void)fd_write_all(text_pipe[1], text);
    }
    ::close(text_pipe[1]);
  }
  // posix_spawn returns the error number instead of setting errno. The callback still runs, here
  // on the caller's thread, so the caller is not left waiting.
  if (spawned != 0) {
    log::warn(kTarget, "{} did not start ({}): the {} message \"{}\" is only logged: {}",
              program_->path, os_error_text(spawned), message_kind_name(kind), title, text);
    if (on_closed) on_closed();
    return;
  }

  // Held until the map entry exists: a program that exits at once makes its thread wait here, so
  // the thread finds itself in open_.
  const std::lock_guard lock(mutex_);
  open_.emplace(child, std::thread([this, child, on_closed = std::move(on_closed)]() mutable {
                  int status = 0;
                  // An interrupted wait is repeated; any other failure ends the loop and counts as
                  // the box being closed.
                  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                  }
                  // Runs before the mutex is taken, so the callback may itself open another box.
                  if (on_closed) on_closed();
                  const std::lock_guard lock(mutex_);
                  if (closing_) return;  // the destructor joins this thread
                  auto it = open_.find(child);
                  if (it == open_.end()) return;
                  // A thread cannot join itself, so it leaves its handle for someone else to join.
                  finished_.push_back(std::move(it->second));
                  open_.erase(it);
                }));
  // Threads of boxes closed earlier have ended or are about to.
  for (auto it = finished_.begin(); it != finished_.end();) {
    // Joining the calling thread would fail, so its handle stays for a later pass.
    if (it->get_id() == std::this_thread::get_id()) {
      ++it;
      continue;
    }
    it->join();
    it = finished_.erase(it);
  }
}

}  // namespace tessary::platform
