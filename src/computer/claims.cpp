/*
 * Lets a call through once and remembers it on disk, so that a repeat is refused even after a
 * restart. The start-up load fills the ledger and notes where its file stands; each claim then
 * prunes, checks, appends and rewrites the file under the same lock. The call's flag is set only
 * after the write has succeeded, and a failed write takes the entry back, which keeps memory and
 * file in step.
 */
#include "computer/claims.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/file_read_all.hpp"
#include "computer/computer_state.hpp"
#include "token_store/atomic_file_write.hpp"
#include "token_store/private_folder.hpp"

namespace tessary::computer {
namespace {

// `missing` separates a file that is not there, which means an empty ledger, from one that cannot
// be read, which must lead to a refusal.
std::optional<std::string> read_all(const std::filesystem::path& path, bool& missing) {
  missing = false;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // This test comes before the error check because `status` may also set `error` for a missing
  // file.
  if (status.type() == std::filesystem::file_type::not_found) {
    missing = true;
    return std::nullopt;
  }
  if (error) return std::nullopt;
  auto bytes = file_read_all(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::uint64_t expiry_of(std::uint64_t arrived_at) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares before adding so that the sum cannot wrap. An arrival 5 below the maximum would
  // otherwise expire at second 594 and be pruned by the next claim.
  return arrived_at > kMax - kClaimLifetimeSecs ? kMax : arrived_at + kClaimLifetimeSecs;
}

}  // namespace

std::optional<ClaimsLedger> claims_ledger_load(const std::filesystem::path& path,
                                               std::uint64_t now) {
  bool missing = false;
  const std::optional<std::string> bytes = read_all(path, missing);
  if (missing) return ClaimsLedger{};
  if (!bytes) return std::nullopt;
  return claims_ledger_read(*bytes, now);
}

void claims_startup_load(ComputerState& state, const std::filesystem::path& folder,
                         std::uint64_t now) {
  const std::filesystem::path path = folder / kClaimsFileName;
  const auto claims = state.claims.lock();
  auto loaded = claims_ledger_load(path, now);
  if (loaded) {
    claims->ledger = std::move(*loaded);
    claims->file = ClaimsFile{ClaimsFileState::kLoaded, path};
  } else {
    // The path is kept although the load failed, because the next claim uses it to try again.
    claims->ledger.clear();
    claims->file = ClaimsFile{ClaimsFileState::kUnreadable, path};
  }
}

std::expected<void, GateReason> tool_claim_record(CallClaim* claim, ComputerState& state) {
  if (claim == nullptr || claim->claimed.load(std::memory_order_acquire)) return {};
  {
    const auto claims = state.claims.lock();
    ClaimsLedger& ledger = claims->ledger;
    ClaimsFile& file = claims->file;
    // Nothing is claimed over a file that could not be read, since it may already hold this call.
    if (file.state == ClaimsFileState::kUnreadable) {
      auto reloaded = claims_ledger_load(*file.path, claim->arrived_at);
      if (!reloaded) return std::unexpected(GateReason::plain(GateKind::kCouldNotCheck));
      ledger = std::move(*reloaded);
      file.state = ClaimsFileState::kLoaded;
    }
    // Pruning goes first, so that expired entries neither block their key nor count towards the
    // limit. The clock is the call's arrival.
    claims_ledger_prune(ledger, claim->arrived_at);
    for (const ClaimedCall& entry : ledger) {
      if (entry.call == claim->call) {
        return std::unexpected(GateReason::plain(GateKind::kAlreadySent));
      }
    }
    // A call stamped in the very second of the start still passes.
    if (claim->stamped_at < state.started_at) {
      return std::unexpected(GateReason::plain(GateKind::kRestarted));
    }
    if (ledger.size() >= kClaimsLimit)
      return std::unexpected(GateReason::plain(GateKind::kTooMany));
    ledger.push_back(ClaimedCall{claim->call, expiry_of(claim->arrived_at)});
    // Without a completed start-up load there is no file to write, and a claim held only in memory
    // would be lost on a restart.
    if (file.state != ClaimsFileState::kLoaded || !file.path) {
      ledger.pop_back();
      return std::unexpected(GateReason::plain(GateKind::kCouldNotRecord));
    }
    const std::string bytes = claims_ledger_write(ledger);
    // The data folder may not exist yet on a fresh install.
    (void)token_store::private_folder_create(file.path->parent_path());
    auto written = token_store::atomic_file_write(
        *file.path,
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!written) {
      // The lock has been held since the append, so the last entry is still this call's own.
      ledger.pop_back();
      return std::unexpected(GateReason::plain(GateKind::kCouldNotRecord));
    }
  }
  claim->claimed.store(true, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

}  // namespace tessary::computer
