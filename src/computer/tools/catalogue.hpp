#pragma once

#include <string_view>

#include "base/json/value.hpp"

namespace tessary::computer {

// The computer server's 23 tool definitions ({"annotations","description","inputSchema",
// "name"}) in catalogue order, built anew on each call from fixed data; reads no state.
json::Value computer_tool_definitions();

// The object schema of an after-action wait condition (role, text, timeout_ms up to 12000),
// closed, with nothing required, carrying `description`.
json::Value wait_condition_schema(std::string_view description);

}  // namespace tessary::computer
