#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessary::computer {

// An element's bounding rectangle in physical pixels.
struct LookBounds {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;

  friend bool operator==(const LookBounds&, const LookBounds&) = default;
};

// One element as a look saw it, whichever reader made it.
struct LookNode {
  std::optional<LookBounds> bounds;
  std::string role;
  std::string subrole;             // a platform sub-role; empty from this system's readers
  std::vector<std::string> names;  // non-blank
  std::vector<std::string> hints;  // help texts and identifiers, non-blank
  bool secure = false;             // a password field
  bool popup = false;              // opens a menu, list, tree or grid
  bool code = false;               // a one-time-code field

  friend bool operator==(const LookNode&, const LookNode&) = default;
};

// The stored node of one element reference.
struct RefNode {
  std::string ref_id;
  LookNode node;

  friend bool operator==(const RefNode&, const RefNode&) = default;
};

}  // namespace tessary::computer
