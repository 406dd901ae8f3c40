/*
 * Ties an element reference to the app and run its snapshot was recorded for. Recording fills two
 * bounded queues in ComputerState, the ledger of owners and the nodes of each snapshot; the checks
 * then parse a reference, find its snapshot in the ledger and compare the stored owner with the
 * app at hand. The ledger alone decides whether a reference is current. Resolving compares owners
 * last, because the run to compare with comes from the resolved app.
 */
#include "computer/tools/element_ref.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "base/text/ascii.hpp"
#include "computer/app_verdict.hpp"
#include "computer/computer_state.hpp"
#include "computer/tools/element_node.hpp"

namespace tessary::computer {

std::optional<SnapshotOwner> snapshot_ledger_find(ComputerState& state,
                                                  std::string_view snapshot_id) {
  const auto ledger = state.ledger.lock();
  for (const SnapshotEntry& entry : *ledger) {
    // The owner is copied, so the result stays valid after the lock is released and the entry
    // evicted.
    if (entry.id == snapshot_id) return SnapshotOwner{entry.app, entry.run};
  }
  return std::nullopt;
}

// Only the snapshot id is looked up. A well-formed reference whose element number no node carries
// still succeeds.
std::expected<SnapshotOwner, ToolError> element_ref_lookup(ComputerState& state,
                                                           std::string_view ref) {
  const std::optional<std::string_view> id = element_ref_parse(ref);
  if (!id) {
    return std::unexpected(ToolError::invalid("That is not an element ref. Take a snapshot."));
  }
  std::optional<SnapshotOwner> owner = snapshot_ledger_find(state, *id);
  if (!owner) {
    return std::unexpected(
        ToolError::invalid("That ref is not from a current snapshot. Take a new snapshot."));
  }
  return std::move(*owner);
}

std::expected<void, ToolError> element_ref_owner_check(ComputerState& state, std::string_view ref,
                                                       const ResolvedApp& app) {
  auto owner = element_ref_lookup(state, ref);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // The id alone is not enough: an app that was closed and opened again keeps its id but gets
  // another run, such as 52 instead of 41.
  if (!text::ascii_iequal(owner->app, app.id) || owner->run != app.run) {
    return std::unexpected(ToolError::invalid(
        "That ref belongs to another app or an earlier run of this one. Take a new snapshot."));
  }
  return {};
}

// `ref` is taken by value so that the coroutine owns the text while it is suspended.
boost::asio::awaitable<std::expected<ResolvedApp, ToolError>> element_ref_resolve(
    ToolCallContext& context, std::string ref) {
  // Comes before parsing, so a disabled agent gets the computer-off refusal even for malformed
  // text.
  if (!tool_permission(context).agent_enabled) {
    co_return std::unexpected(ToolError::refused(GateReason::plain(GateKind::kComputerOff)));
  }
  auto owner = element_ref_lookup(*context.state, ref);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  auto app = co_await app_resolve(context, std::move(owner->app));
  if (!app) co_return std::unexpected(std::move(app.error()));
  // This looks the reference up a second time, since the ledger may have changed while the app was
  // being resolved.
  if (auto owned = element_ref_owner_check(*context.state, ref, *app); !owned) {
    co_return std::unexpected(std::move(owned.error()));
  }
  co_return std::move(*app);
}

void snapshot_ledger_record(ComputerState& state, const json::Value& data, const ResolvedApp& app) {
  const json::Value* id_member = tool_arg_member(data, "snapshot_id");
  if (id_member == nullptr || !id_member->is_string()) return;
  const std::string id = id_member->get<std::string>();
  std::vector<RefNode> records;
  // Collected before either lock is taken, so a large tree does not keep other threads waiting.
  // Both calls fill one vector and share its limit, with the tree going first.
  if (const json::Value* tree = tool_arg_member(data, "tree")) ref_nodes_collect(*tree, records);
  ref_nodes_collect(data, records);
  // Both queues change under both locks: two snapshots recorded at once must reach the ledger
  // and the nodes in one order, or the ledger would keep honouring a reference whose nodes
  // were evicted first.
  const auto ledger = state.ledger.lock();
  const auto ref_nodes = state.ref_nodes.lock(ledger);
  // Dropping the old entry keeps ids unique and lets a repeated id take the new app and run.
  std::erase_if(*ledger, [&](const SnapshotEntry& entry) { return entry.id == id; });
  ledger->push_back(SnapshotEntry{id, app.id, app.run});
  while (ledger->size() > kSnapshotLedgerLimit) ledger->pop_front();
  // The nodes move to the back with their ledger entry, so both queues evict the same snapshot:
  // a reference the ledger still honours always has its nodes for the act look.
  SnapshotRefNodes moved{id, {}};
  auto entry = std::find_if(ref_nodes->begin(), ref_nodes->end(),
                            [&](const SnapshotRefNodes& nodes) { return nodes.snapshot_id == id; });
  if (entry != ref_nodes->end()) {
    // Nodes gathered earlier for this id are carried over, not discarded.
    moved = std::move(*entry);
    ref_nodes->erase(entry);
  }
  for (RefNode& record : records) {
    // Copied before the record is moved, because the move may empty its ref_id. On an equal key
    // the later record replaces the earlier one.
    std::string key = record.ref_id;
    moved.nodes.insert_or_assign(std::move(key), std::move(record));
  }
  ref_nodes->push_back(std::move(moved));
  while (ref_nodes->size() > kSnapshotLedgerLimit) ref_nodes->pop_front();
}

}  // namespace tessary::computer
