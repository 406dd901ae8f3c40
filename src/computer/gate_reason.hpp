#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::computer {

// Where the person changes an agent's computer-use settings, as the gate texts name it.
inline constexpr std::string_view kSettingsPlace = "this agent's settings > Use my computer";

// One entry of an approval card: a look verdict's kind name, role and name.
struct ApprovalEntry {
  std::string kind;
  std::string role;
  std::string name;

  friend bool operator==(const ApprovalEntry&, const ApprovalEntry&) = default;
};

struct ApprovalCard {
  ApprovalEntry headline;
  std::vector<ApprovalEntry> entries;

  friend bool operator==(const ApprovalCard&, const ApprovalCard&) = default;
};

// Why a tool call did not run, in its fixed order.
enum class GateKind : std::uint8_t {
  kComputerOff,
  kAgentOff,
  kUnidentified,
  kProtected,
  kNotAllowed,
  kRunsAnyCommand,
  kKeysBlocked,
  kBadKeyCombination,
  kUnconfirmedOrigin,
  kNeedsAttendance,
  kNotEnabled,
  kNeedsApproval,
  kIdentityChanged,
  kAlreadySent,
  kTooMany,
  kRestarted,
  kCouldNotRecord,
  kCouldNotCheck,
  kOwnerAbsent,
  kBadWebAddress,
};

inline constexpr std::size_t kGateKindCount = 20;

// A reason with the texts it carries: `text` is the app's display name (unidentified,
// protected, not-allowed, runs-any-command, needs-attendance, not-enabled) or the key text
// (keys-blocked); `asked_app` and `asked_path` are the id and path of the app asked about
// (not-enabled); `card` is needs-approval's.
struct GateReason {
  GateKind kind = GateKind::kComputerOff;
  std::string text;
  std::string asked_app;
  ApprovalCard card;
  std::string asked_path;

  static GateReason plain(GateKind kind) { return {kind, {}, {}, {}, {}}; }
  static GateReason with_text(GateKind kind, std::string text) {
    return {kind, std::move(text), {}, {}, {}};
  }
  static GateReason not_enabled(std::string app, std::string asked_app,
                                std::string asked_path = {}) {
    return {GateKind::kNotEnabled, std::move(app), std::move(asked_app), {}, std::move(asked_path)};
  }
  static GateReason needs_approval(ApprovalCard card) {
    return {GateKind::kNeedsApproval, {}, {}, std::move(card), {}};
  }

  friend bool operator==(const GateReason&, const GateReason&) = default;
};

// The people-facing text of `reason`, its carried texts in place.
std::string computer_gate_message(const GateReason& reason);

// The phrase of one approval entry: by kind "secret", "payment", "outward" (named or not), any
// other kind as unreadable.
std::string approval_entry_phrase(const ApprovalEntry& entry);

}  // namespace tessary::computer
