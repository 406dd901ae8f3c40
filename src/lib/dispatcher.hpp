#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "lib/command.hpp"
#include "shell/invoke.hpp"

namespace tessary::async {
class Runtime;
}

namespace tessary::lib {

// Matches a call's command name against the table and runs its row: synchronous rows on the
// calling (main) thread before returning, asynchronous rows as a task on the runtime, which
// decodes its arguments itself after the dispatcher has returned.
class Dispatcher {
 public:
  Dispatcher(std::span<const CommandRow> rows, async::Runtime& runtime);

  // The shell's invoke handler. False, with the call left unanswered, for a name without a row.
  bool invoke_handler(shell::Invoke& call) const;

  // The row named exactly `name` (same length, same bytes), or null. Allocates nothing.
  const CommandRow* find(std::string_view name) const;

 private:
  std::vector<const CommandRow*> rows_;  // by name length, then bytes
  async::Runtime& runtime_;
};

// The program's command table.
std::span<const CommandRow> command_table();

}  // namespace tessary::lib
