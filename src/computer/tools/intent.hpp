#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/overlay_runner.hpp"

namespace tessary::computer {

// Shows the step's label before a tool acts: the acting agent's name and the call's "intent"
// (only a non-empty string counts) as `cursor_label_text` makes them. Never fails.
boost::asio::awaitable<void> tool_intent_announce(OverlayRunner& overlay,
                                                  const std::optional<std::string>& agent_name,
                                                  const json::Value& arguments);

}  // namespace tessary::computer
