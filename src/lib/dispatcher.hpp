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
// main loop before returning, asynchronous rows as a task on the runtime, which decodes its
// arguments itself after the dispatcher has returned.
class Dispatcher {
 public:
  Dispatcher(std::span<const CommandRow> rows, async::Runtime& runtime);

  // Makes this dispatcher the application's: asynchronous rows are taken on the thread that
  // delivered the call, everything else on the main loop. The dispatcher must outlive the
  // application built from `builder`.
  void install(shell::Builder& builder) const;

  // The shell's invoke handler. False, with the call left unanswered, for a name without a row.
  bool invoke_handler(shell::Invoke& call) const;
  // The shell's off-loop handler: starts the task of an asynchronous row and returns true; any
  // other call is left untouched (false). The shell calls it only while no earlier call of the
  // same web view waits for the main loop, so it never overtakes one.
  bool offloop_invoke_handler(shell::Invoke& call) const;

  // The row named exactly `name` (same length, same bytes), or null. Allocates nothing.
  const CommandRow* find(std::string_view name) const;

 private:
  // Runs the row's accept step, then spawns the call's task with what it took.
  void start_task(const CommandRow& row, shell::Invoke& call) const;

  std::vector<const CommandRow*> rows_;  // by name length, then bytes
  async::Runtime& runtime_;
};

// The program's command table.
std::span<const CommandRow> command_table();

}  // namespace tessary::lib
