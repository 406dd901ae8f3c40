#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

// The ledger of claimed calls as its file holds it: one JSON array of [call, expiry] pairs.
namespace tessary::computer {

// The most entries the ledger keeps, and how long an entry lives.
inline constexpr std::size_t kClaimsLimit = 4096;
inline constexpr std::uint64_t kClaimLifetimeSecs = 600;

// One claimed call: its key and the Unix second after which it is forgotten.
struct ClaimedCall {
  std::string call;
  std::uint64_t expires_at = 0;

  friend bool operator==(const ClaimedCall&, const ClaimedCall&) = default;
};

using ClaimsLedger = std::deque<ClaimedCall>;

// Drops the entries that expired before `now`.
void claims_ledger_prune(ClaimsLedger& ledger, std::uint64_t now);

// The ledger in the file's bytes (none on failure): anything but one array of [string,
// unsigned 64-bit integer] pairs (JSON white space around tokens allowed) fails. Entries that
// expired before `now` are dropped, then all but the first kClaimsLimit.
std::optional<ClaimsLedger> claims_ledger_read(std::string_view bytes, std::uint64_t now);

// The file's bytes: compact, oldest first, "[]" when empty.
void claims_entry_write(std::string& out, const ClaimedCall& entry);
std::string claims_ledger_write(const ClaimsLedger& ledger);

}  // namespace tessary::computer
