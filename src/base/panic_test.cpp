/*
 * Death tests for the panic path: each statement runs in a child process, so the hooks and the
 * terminate handler set there do not reach other tests. The patterns are matched against the
 * child's standard error.
 */
#include "base/panic.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace tessary {
namespace {

// The view need not end in a NUL, so its length is passed along.
void recording_hook(std::string_view message, const std::source_location& where) {
  std::fprintf(stderr, "hook saw [%.*s] at %s:%u\n", static_cast<int>(message.size()),
               message.data(), where.file_name(), static_cast<unsigned>(where.line()));
}

void panicking_hook(std::string_view, const std::source_location&) { panic("inside the hook"); }

// Terminates from inside the handler, where the exception is still current and its text can be
// read.
[[noreturn]] void terminate_while_handling() {
  try {
    throw std::runtime_error("disk gone");
  } catch (...) {
    std::terminate();
  }
}

TEST(PanicDeathTest, EndsTheProcessWithTheMessage) {
  EXPECT_DEATH(panic("state lost"), "panic: state lost");
}

TEST(PanicDeathTest, RunsTheHookFirst) {
  EXPECT_DEATH(
      {
        set_panic_hook(recording_hook);
        panic("boom");
      },
      "hook saw \\[boom\\] at .*panic_test.cpp:[0-9]+\npanic: boom");
}

TEST(PanicDeathTest, TerminateEndsThroughThePanicPath) {
  EXPECT_DEATH(
      {
        set_panic_hook(recording_hook);
        panic_on_terminate();
        terminate_while_handling();
      },
      "hook saw \\[terminate called after throwing: disk gone\\] at .*\npanic: terminate called "
      "after throwing: disk gone");
}

TEST(PanicDeathTest, APanicInsideTheHookStillEndsTheProcess) {
  // The nested panic aborts first, so "first" is never printed.
  EXPECT_DEATH(
      {
        set_panic_hook(panicking_hook);
        panic("first");
      },
      "panic: inside the hook");
}

}  // namespace
}  // namespace tessary
