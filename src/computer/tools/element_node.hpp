#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "computer/ref_node.hpp"

namespace tessary::computer {

// The most reference nodes kept of one snapshot, and the most matches of an after-action wait.
inline constexpr std::size_t kRefNodeLimit = 4096;
inline constexpr std::size_t kWaitMatchLimit = 5;

// The condition of an after-action wait ("until", or "until_gone" when `gone`).
struct WaitOptions {
  bool gone = false;
  std::optional<std::string> role;
  std::optional<std::string> text;
  std::uint64_t timeout_ms = 0;
};

// The reference node of a helper node with a string "ref_id"; none for any other value.
std::optional<RefNode> ref_node_of(const json::Value& node);

// Appends the reference node of `node` and of every node below it ("children", then
// "matches", depth first) until `records` holds kRefNodeLimit.
void ref_nodes_collect(const json::Value& node, std::vector<RefNode>& records);

// The string items of a "states" array, in order; empty for anything else.
std::vector<std::string> states_collect(const json::Value& states);

// Appends, in walk order, a bounded copy ("ref_id", "role", "name", "value") of each node of
// the tree that passes the condition's role (ASCII case ignored) and text (Unicode lower case,
// found inside the name, value or description) tests, until `matches` holds kWaitMatchLimit.
void wait_matches_collect(const WaitOptions& condition, const json::Value& node,
                          std::vector<json::Value>& matches);

}  // namespace tessary::computer
