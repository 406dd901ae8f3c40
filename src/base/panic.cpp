#include "base/panic.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tessary {
namespace {

std::atomic<PanicHook> g_hook{nullptr};
std::atomic<bool> g_panicking{false};
thread_local bool t_panicking = false;

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void set_panic_hook(PanicHook hook) { g_hook.store(hook); }

void panic(std::string_view message) {
  if (g_panicking.exchange(true) && !t_panicking) {
    // Another thread is already ending the process; let it finish its report.
    for (;;) ::pause();
  }
  if (!t_panicking) {
    t_panicking = true;
    if (PanicHook hook = g_hook.load(); hook != nullptr) hook(message);
  }
  write_stderr("panic: ");
  write_stderr(message);
  write_stderr("\n");
  std::abort();
}

}  // namespace tessary
