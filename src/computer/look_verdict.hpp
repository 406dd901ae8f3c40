#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer/gate_reason.hpp"

namespace tessary::computer {

// What an action does to the element it looked at, as callers number it.
enum class LookAction : std::uint8_t { Click = 0, Type = 1, Return = 2, DefaultPress = 3 };

enum class LookVerdictKind : std::uint8_t {
  kOutward = 0,
  kSecret = 1,
  kPayment = 2,
  kUnreadable = 3
};

// "outward", "secret", "payment", "unreadable".
std::string_view look_verdict_kind_name(LookVerdictKind kind);
// How the approval card shows the kind to the person.
std::string_view look_verdict_kind_text(LookVerdictKind kind);

// Why an action waits for the person: the kind, the node's role and the name that decided.
struct LookVerdict {
  LookVerdictKind kind = LookVerdictKind::kOutward;
  std::string role;
  std::string label;

  friend bool operator==(const LookVerdict&, const LookVerdict&) = default;
};

bool verdict_list_contains(const LookVerdict& verdict, const std::vector<LookVerdict>& list);
// Appends `verdict` when present. Callers that keep distinct verdicts test
// verdict_list_contains first.
void verdict_push(std::optional<LookVerdict> verdict, std::vector<LookVerdict>& list);

// The approval entry of a verdict: its kind name, role and label.
ApprovalEntry approval_entry_of(const LookVerdict& verdict);

}  // namespace tessary::computer
