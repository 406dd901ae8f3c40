#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "computer/call_claim.hpp"
#include "computer/claims_ledger.hpp"
#include "computer/gate_reason.hpp"

namespace tessary::computer {

class ComputerState;

// The ledger file of claimed calls, plain JSON beside the policy file.
inline constexpr std::string_view kClaimsFileName = "computer-use-calls.json";

enum class ClaimsFileState : std::uint8_t { kNone, kLoaded, kUnreadable };

// Where the ledger file stands; `path` is set once the start-up load has run.
struct ClaimsFile {
  ClaimsFileState state = ClaimsFileState::kNone;
  std::optional<std::filesystem::path> path;
};

// Reads the ledger file with claims_ledger_read (none on failure); a missing file is an empty
// ledger.
std::optional<ClaimsLedger> claims_ledger_load(const std::filesystem::path& path,
                                               std::uint64_t now);

// Start-up: loads the ledger from `folder` under the ledger's two locks; the file state
// becomes loaded or unreadable with the file's path.
void claims_startup_load(ComputerState& state, const std::filesystem::path& folder,
                         std::uint64_t now);

// Claims the call once, before its first change to this computer: adds its key to the ledger
// and writes the file, refusing already-sent, restarted, too-many, could-not-record or
// could-not-check. Without a claim, or once claimed, succeeds at once. Blocking: it may read and
// it writes the file while holding the ledger's locks.
std::expected<void, GateReason> tool_claim_record(CallClaim* claim, ComputerState& state);

}  // namespace tessary::computer
