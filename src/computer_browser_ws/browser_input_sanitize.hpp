#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary::computer_browser_ws {

// What the last state message of the connection allows.
struct BrowserInputPermissions {
  bool input = false;  // "done" and "in" messages
  bool paste = false;  // "paste" and "raise" messages
};

// Rebuilds one input message of the front end from its allowed fields only; nullopt when it is
// not JSON, not allowed now, or does not fit. Text lengths count Unicode scalar values; numbers
// pass as they are ("mods" and "id" must be whole); a number out of range counts as missing.
std::optional<nlohmann::json> browser_input_sanitize(std::string_view frame,
                                                     const BrowserInputPermissions& permissions);

}  // namespace tessary::computer_browser_ws
