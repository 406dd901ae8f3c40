/*
 * Decides whether a caller may run a command and returns the grants that let it. Denials are
 * looked at first and end the check; after them the allow grants of the caller's context are kept
 * when one of their patterns fits its web view or window.
 */
#include "shell/context.hpp"

#include <algorithm>
#include <ranges>

#include "shell/label_pattern.hpp"

namespace tessary::shell {
namespace {

std::span<const AclEntry> entries_for(std::span<const AclEntry> table, std::string_view key) {
  // A binary search: `table` must be sorted by key, and several entries may share one.
  auto [first, last] = std::ranges::equal_range(table, key, {}, &AclEntry::key);
  return {first, last};
}

bool any_matches(std::span<const std::string_view> patterns, std::string_view label) {
  return std::ranges::any_of(
      patterns, [&](std::string_view pattern) { return label_matches(pattern, label); });
}

}  // namespace

std::optional<std::vector<Grant>> acl_check(const Acl& acl, std::string_view key,
                                            const Caller& caller) {
  for (const AclEntry& entry : entries_for(acl.deny, key)) {
    for (const Grant& grant : entry.grants) {
      // Only the context is compared here, not the labels.
      if (grant.context == caller.context) return std::nullopt;
    }
  }
  std::vector<Grant> kept;
  for (const AclEntry& entry : entries_for(acl.allow, key)) {
    for (const Grant& grant : entry.grants) {
      if (grant.context != caller.context) continue;
      if (any_matches(grant.webviews, caller.webview_label) ||
          any_matches(grant.windows, caller.window_label)) {
        kept.push_back(grant);
      }
    }
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace tessary::shell
