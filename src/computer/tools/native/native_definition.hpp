#pragma once

#include "base/json/value.hpp"

namespace tessary::computer {

// The whole definition of the computer tool, the catalogue's one open schema, with a copy of
// `annotations`.
json::Value native_computer_tool_definition(const json::Value& annotations);

}  // namespace tessary::computer
