#pragma once

// What every fuzz target does when its reader breaks a promise: say which one, with the input
// it broke on, and abort, so the fuzzer keeps the input and the replay fails.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace tessary::test {

[[noreturn]] inline void fuzz_fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

// Runs `checks`; an exception escaping any reader is a broken promise too.
template <class Checks>
int fuzz_run(Checks&& checks) {
  try {
    checks();
  } catch (const std::exception& e) {
    fuzz_fail("exception", e.what());
  }
  return 0;
}

}  // namespace tessary::test
