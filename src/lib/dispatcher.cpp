/*
 * Finds the row for a call's command name in a sorted index and runs it, inline when synchronous
 * and as a runtime task otherwise. The index holds pointers into the caller's table, so that table
 * must outlive the dispatcher. It is not changed after construction, which lets both handlers
 * search it from different threads without a lock.
 */
#include "lib/dispatcher.hpp"

#include <algorithm>

#include "base/async/runtime.hpp"
#include "base/panic.hpp"

namespace tessary::lib {
namespace {

// Length decides first, so "t_opt" sorts before "t_async". The sort and the search must share this
// order.
bool shorter_or_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

void Dispatcher::start_task(const CommandRow& row, shell::Invoke& call) const {
  // Taken here, in the order the calls arrive, so the calls after this one see what it holds.
  Accepted accepted = row.accept != nullptr ? row.accept(call) : nullptr;
  runtime_.spawn(row.run_async(row.name, std::move(call), std::move(accepted)));
}

Dispatcher::Dispatcher(std::span<const CommandRow> rows, async::Runtime& runtime)
    : runtime_(runtime) {
  rows_.reserve(rows.size());
  for (const CommandRow& row : rows) rows_.push_back(&row);
  std::sort(rows_.begin(), rows_.end(), [](const CommandRow* a, const CommandRow* b) {
    return shorter_or_less(a->name, b->name);
  });
  // After the sort equal names are neighbours, so comparing pairs finds any duplicate.
  for (std::size_t i = 1; i < rows_.size(); ++i) {
    if (rows_[i - 1]->name == rows_[i]->name) panic("command table names a command twice");
  }
}

const CommandRow* Dispatcher::find(std::string_view name) const {
  const auto it = std::lower_bound(
      rows_.begin(), rows_.end(), name,
      [](const CommandRow* row, std::string_view key) { return shorter_or_less(row->name, key); });
  // The search stops at the first row not ordered before the name, which can be another command:
  // with rows t_req and t_chan, "t_syn" stops at t_chan.
  if (it == rows_.end() || (*it)->name != name) return nullptr;
  return *it;
}

void Dispatcher::install(shell::Builder& builder) const {
  builder.invoke_handler([this](shell::Invoke& call) { return invoke_handler(call); });
  builder.offloop_invoke_handler(
      [this](shell::Invoke& call) { return offloop_invoke_handler(call); });
}

bool Dispatcher::offloop_invoke_handler(shell::Invoke& call) const {
  const CommandRow* row = find(call.command);
  if (row == nullptr || row->mode != Mode::kAsync) return false;
  start_task(*row, call);
  return true;
}

bool Dispatcher::invoke_handler(shell::Invoke& call) const {
  const CommandRow* row = find(call.command);
  if (row == nullptr) return false;
  if (row->mode == Mode::kSync) {
    row->run_sync(row->name, call);
  } else {
    start_task(*row, call);
  }
  return true;
}

}  // namespace tessary::lib
