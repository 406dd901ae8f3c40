#pragma once

#include "computer/tools/dispatcher.hpp"

namespace tessary::computer {

// The bodies of every tool this build has: the desktop tools of the dispatcher's own library,
// then the Excel and browser tools, which are built on it.
ToolBodies computer_tool_set();

}  // namespace tessary::computer
