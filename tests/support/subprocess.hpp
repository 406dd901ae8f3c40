#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::test {

struct ProcessResult {
  int exit_code = -1;   // the code the process ended with, or -1 when a signal ended it
  int term_signal = 0;  // the signal that ended it, or 0
  std::string out;      // everything it wrote on standard output
  std::string err;      // everything it wrote on standard error
};

// Runs `path` with exactly `argv` (argv[0] included, so a test can choose the program name),
// feeds `input` on standard input, collects both output streams until the process ends.
// `env` entries are added to (or replace) the current environment.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& argv,
                          std::string_view input = {},
                          const std::map<std::string, std::string>& env = {});

}  // namespace tessary::test
