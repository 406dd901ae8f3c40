/*
 * Gives a verdict's kind its two wordings and handles the lists in which verdicts gather.
 * approval_entry_of takes the short name, not the longer card text. verdict_list_contains compares
 * kind, role and label together, so the same label under another role counts as a new verdict.
 */
#include "computer/look_verdict.hpp"

#include <algorithm>

namespace tessary::computer {

std::string_view look_verdict_kind_name(LookVerdictKind kind) {
  switch (kind) {
    case LookVerdictKind::kOutward:
      return "outward";
    case LookVerdictKind::kSecret:
      return "secret";
    case LookVerdictKind::kPayment:
      return "payment";
    case LookVerdictKind::kUnreadable:
      return "unreadable";
  }
  // A number outside the enumerators, possible through a cast, lands here and is named as
  // unreadable.
  return "unreadable";
}

std::string_view look_verdict_kind_text(LookVerdictKind kind) {
  switch (kind) {
    case LookVerdictKind::kOutward:
      return "a send, delete or pay control";
    case LookVerdictKind::kSecret:
      return "password field";
    case LookVerdictKind::kPayment:
      return "payment field";
    case LookVerdictKind::kUnreadable:
      return "a spot this device cannot read";
  }
  return "a spot this device cannot read";
}

bool verdict_list_contains(const LookVerdict& verdict, const std::vector<LookVerdict>& list) {
  return std::find(list.begin(), list.end(), verdict) != list.end();
}

void verdict_push(std::optional<LookVerdict> verdict, std::vector<LookVerdict>& list) {
  if (verdict) list.push_back(std::move(*verdict));
}

ApprovalEntry approval_entry_of(const LookVerdict& verdict) {
  return {std::string(look_verdict_kind_name(verdict.kind)), verdict.role, verdict.label};
}

}  // namespace tessary::computer
