#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "computer/look_verdict.hpp"

namespace tessary::computer {

// How the service says a person stands behind a call.
enum class AttendanceKind : std::uint8_t { kAttended, kApproved, kUnattended };

// An approval card held for the person: the call it belongs to, what it acts on and the looks
// that made it.
struct PendingCard {
  std::string digest;
  std::string key;
  std::vector<LookVerdict> verdicts;

  friend bool operator==(const PendingCard&, const PendingCard&) = default;
};

// The claim of one tool call, made once the call's attendance record has been verified; it
// lives as long as the call's handling.
struct CallClaim {
  std::string call;              // the claim key
  std::uint64_t stamped_at = 0;  // when the service stamped the call, Unix seconds
  std::uint64_t arrived_at = 0;  // when the call arrived here, Unix seconds
  bool attended = false;
  bool approved = false;
  // Set once the claim has reached the ledger file.
  std::atomic<bool> claimed{false};

  // The call digest, set once; later sets keep the first and return false.
  bool digest_set(std::string value);
  std::optional<std::string> digest() const;

  // The card waiting for the person (the "pending" lock).
  std::mutex pending_mutex;
  std::optional<PendingCard> pending;

 private:
  mutable std::mutex digest_mutex_;
  std::optional<std::string> digest_;
};

}  // namespace tessary::computer
