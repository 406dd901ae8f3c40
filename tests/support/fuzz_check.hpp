#pragma once

// What every fuzz target does when its reader breaks a promise: say which one, with the input
// it broke on, and abort, so the fuzzer keeps the input and the replay fails.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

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

// The lines of `text`, each with its LF (the last one without, when the text does not end in one).
inline std::vector<std::string_view> fuzz_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return lines;
}

}  // namespace tessary::test
