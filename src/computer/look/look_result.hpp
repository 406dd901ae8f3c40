#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "computer/tools/element_node.hpp"

namespace tessary::computer {

// What a look is aimed at.
struct LookTarget {
  enum class Kind : std::uint8_t { kPoint, kFocused, kDefaultButton, kSendNear };
  Kind kind = Kind::kFocused;
  std::int64_t x = 0;  // kPoint: screen point in physical pixels
  std::int64_t y = 0;
  std::optional<std::uint64_t> pid;  // the app the look is aimed at; not used by the reader

  static LookTarget point(std::int64_t x, std::int64_t y) { return {Kind::kPoint, x, y, {}}; }
  static LookTarget focused(std::optional<std::uint64_t> pid = {}) {
    return {Kind::kFocused, 0, 0, pid};
  }
  static LookTarget default_button(std::optional<std::uint64_t> pid = {}) {
    return {Kind::kDefaultButton, 0, 0, pid};
  }
  static LookTarget send_near(std::optional<std::uint64_t> pid = {}) {
    return {Kind::kSendNear, 0, 0, pid};
  }
};

// The answer of one look. Read and Mismatch carry nodes: the element, its parent and its
// grandparent (ancestors without bounds), or the buttons near the focus.
struct LookResult {
  enum class Kind : std::uint8_t { kRead, kUnavailable, kMismatch, kUntrusted };
  Kind kind = Kind::kUnavailable;
  std::vector<LookNode> nodes;

  static LookResult read(std::vector<LookNode> nodes) { return {Kind::kRead, std::move(nodes)}; }
  static LookResult unavailable() { return {Kind::kUnavailable, {}}; }
  static LookResult mismatch(std::vector<LookNode> nodes) {
    return {Kind::kMismatch, std::move(nodes)};
  }
  static LookResult untrusted() { return {Kind::kUntrusted, {}}; }

  friend bool operator==(const LookResult&, const LookResult&) = default;
};

}  // namespace tessary::computer
