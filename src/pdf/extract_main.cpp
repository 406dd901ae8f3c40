#include "pdf/extract_main.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd_write_all.hpp"
#include "base/os_error_text.hpp"
#include "pdf/extract.hpp"

namespace tessary::pdf {

namespace {

void write_message(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  (void)fd_write_all(STDERR_FILENO, out);
}

}  // namespace

int extract_document_main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (const char* parent = std::getenv(kExtractParentVariable); parent != nullptr) {
    if (std::to_string(::getppid()) != parent) {
      write_message("the application that started this extraction is gone");
      return 2;
    }
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers map terabytes of shadow memory at start: under them the cap would fail
  // every later mapping, so their builds run without it.
  const rlimit space{kExtractAddressSpace, kExtractAddressSpace};
  ::setrlimit(RLIMIT_AS, &space);
#endif

  // A reader that closes its end must give exit code 4, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Reads in pieces so a small document never touches a 64 MiB buffer.
  constexpr std::size_t kReadLimit = kMaxInput + 1;
  std::string input;
  std::size_t got = 0;
  char buffer[65536];
  while (got < kReadLimit) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, std::min(sizeof buffer, kReadLimit - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      write_message(fmt::format("read failed: {}", os_error_text(errno)));
      return 2;
    }
    if (n == 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxInput) {
    write_message(fmt::format("too large: {} bytes", got));
    return 3;
  }

  ExtractResult text = extract_text(input);
  if (text && text->size() > kMaxText) {
    text = std::unexpected(fmt::format("the text is larger than {} bytes", kMaxText));
  }
  if (!text) {
    write_message(fmt::format("extract failed: {}", text.error()));
    return 5;
  }
  std::string().swap(input);
  return fd_write_all(STDOUT_FILENO, *text) ? 0 : 4;
}

}  // namespace tessary::pdf
