#pragma once

// Test-only: an X server of the test's own (Xvfb on the first free display number, which it
// reports through -displayfd), ended with SIGTERM so that it removes its socket and lock.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tessary::test {

class VirtualDisplay {
 public:
  explicit VirtualDisplay(const char* screen = "1920x1080x24") {
    int fds[2];
    if (::access(kXvfb, X_OK) != 0 || ::pipe(fds) != 0) return;
    // Above the child's fd 3, so dup2 cannot close either end by accident.
    const int reader = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    const int writer = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    ::close(fds[1]);
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
      ::dup2(writer, 3);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(kXvfb, "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(writer);
    std::string number;
    char c = 0;
    while (::read(reader, &c, 1) == 1 && c != '\n') number += c;
    ::close(reader);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N"; empty when Xvfb is missing or did not start.
  const std::string& display() const { return display_; }

 private:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";
  pid_t xvfb_ = -1;
  std::string display_;
};

}  // namespace tessary::test
