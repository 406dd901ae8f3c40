#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/raw_value.hpp"
#include "computer_browser_ws/browser_input_sanitize.hpp"

namespace tessary::computer_browser_ws {

// A text message of the service that is passed on: the object as the service wrote it, and the
// same object as a tree to look into.
struct BrowserText {
  json::RawValue text;
  nlohmann::json message;
};

// The service's text message, or nullopt when it is dropped: not JSON, not an object, no string
// "t", or a terminal message ("term_open", "term", "term_close", "term_front").
std::optional<BrowserText> browser_text_accept(std::string_view text);

// What the connection's state messages have said so far; reset on every connect.
struct BrowserConnectionFlags {
  bool remote_closed = false;
  BrowserInputPermissions permissions{};
};

// Applies a passed-on message to the flags; true when it is a state message ("t" "state").
bool browser_state_apply(const nlohmann::json& message, bool has_gate,
                         BrowserConnectionFlags& flags);

}  // namespace tessary::computer_browser_ws
