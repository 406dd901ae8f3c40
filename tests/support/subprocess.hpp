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

// A child process that runs while the test looks at its effects. Its standard input stays open
// until close_input(); its output streams go to temporary files, read by wait().
class RunningProcess {
 public:
  // Same arguments as run_process.
  RunningProcess(const std::string& path, const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env = {});
  // Kills the process when it still runs.
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  int pid() const { return pid_; }
  // Writes all of `text` to the process's standard input; false when it cannot take it.
  bool write_input(std::string_view text);
  void close_input();
  // What the process has written on standard output so far (empty once waited for).
  std::string output_so_far() const;
  // Closes the input, waits for the end and collects the output.
  ProcessResult wait();

 private:
  int pid_ = -1;
  int input_ = -1;
  std::string out_path_;
  std::string err_path_;
  bool waited_ = false;
};

}  // namespace tessary::test
