#include "base/panic.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace tessary {
namespace {

void recording_hook(std::string_view message) {
  std::fprintf(stderr, "hook saw [%.*s]\n", static_cast<int>(message.size()), message.data());
}

void panicking_hook(std::string_view) { panic("inside the hook"); }

TEST(PanicDeathTest, EndsTheProcessWithTheMessage) {
  EXPECT_DEATH(panic("state lost"), "panic: state lost");
}

TEST(PanicDeathTest, RunsTheHookFirst) {
  EXPECT_DEATH(
      {
        set_panic_hook(recording_hook);
        panic("boom");
      },
      "hook saw \\[boom\\]\npanic: boom");
}

TEST(PanicDeathTest, APanicInsideTheHookStillEndsTheProcess) {
  EXPECT_DEATH(
      {
        set_panic_hook(panicking_hook);
        panic("first");
      },
      "panic: inside the hook");
}

}  // namespace
}  // namespace tessary
