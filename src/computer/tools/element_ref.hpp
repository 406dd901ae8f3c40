#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/tools/app_resolve.hpp"
#include "computer/tools/element_ref_text.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

class ComputerState;

// How many snapshots the ledger and the reference nodes keep.
inline constexpr std::size_t kSnapshotLedgerLimit = 64;

// The app and run recorded with a snapshot.
struct SnapshotOwner {
  std::string app;
  std::uint64_t run = 0;

  friend bool operator==(const SnapshotOwner&, const SnapshotOwner&) = default;
};

// The ledger's entry for `snapshot_id` (byte-equal), or none.
std::optional<SnapshotOwner> snapshot_ledger_find(ComputerState& state,
                                                  std::string_view snapshot_id);

// The owner of `ref`'s snapshot; invalid "That is not an element ref. Take a snapshot." when it
// does not parse, "That ref is not from a current snapshot. Take a new snapshot." when the
// ledger does not hold its snapshot.
std::expected<SnapshotOwner, ToolError> element_ref_lookup(ComputerState& state,
                                                           std::string_view ref);

// Whether `ref` belongs to `app`'s instance: the same id (ASCII case ignored) and run; else
// invalid "That ref belongs to another app or an earlier run of this one. Take a new
// snapshot.", or the lookup's failure.
std::expected<void, ToolError> element_ref_owner_check(ComputerState& state, std::string_view ref,
                                                       const ResolvedApp& app);

// The app of `ref`'s snapshot as the policy stands now: computer-off first, then the lookup,
// the app's resolution and the owner check.
boost::asio::awaitable<std::expected<ResolvedApp, ToolError>> element_ref_resolve(
    ToolCallContext& context, std::string ref);

// Records a snapshot the helper answered for `app`: nothing unless `data` is an object with a
// string "snapshot_id". The id moves to the back of the ledger (64 kept), then the reference
// nodes of "tree" and of the answer itself (4096 at most) join that snapshot's nodes (64
// snapshots kept). The two locks are taken one after the other.
void snapshot_ledger_record(ComputerState& state, const json::Value& data, const ResolvedApp& app);

}  // namespace tessary::computer
