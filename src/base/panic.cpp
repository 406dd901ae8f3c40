/*
 * Funnels panics and std::terminate into one exit: hook, message on standard error, abort. Two
 * flags, one per process and one per thread, decide who reports.
 */
#include "base/panic.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/exception_text.hpp"
#include "base/fd_write_all.hpp"

namespace tessary {
namespace {

std::atomic<PanicHook> g_hook{nullptr};
std::atomic<bool> g_panicking{false};
thread_local bool t_panicking = false;

void write_stderr(std::string_view text) { (void)fd_write_all(STDERR_FILENO, text); }

[[noreturn]] void terminate_as_panic() {
  std::string message = "terminate called";
  if (std::exception_ptr current = std::current_exception()) {
    message += " after throwing: " + exception_text(current);
  }
  panic(message);
}

}  // namespace

void set_panic_hook(PanicHook hook) { g_hook.store(hook); }

void panic(std::string_view message, std::source_location where) {
  // The exchange lets one thread through. A nested panic on that same thread must not park here,
  // or the process would hang.
  if (g_panicking.exchange(true) && !t_panicking) {
    // Another thread is already ending the process; let it finish its report.
    for (;;) ::pause();
  }
  if (!t_panicking) {
    // Set before the hook runs, so a panic inside it skips the hook and goes straight to the
    // abort.
    t_panicking = true;
    if (PanicHook hook = g_hook.load(); hook != nullptr) hook(message, where);
  }
  write_stderr("panic: ");
  write_stderr(message);
  write_stderr("\n");
  std::abort();
}

void panic_on_terminate() { std::set_terminate(terminate_as_panic); }

}  // namespace tessary
