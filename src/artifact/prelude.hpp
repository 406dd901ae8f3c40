#pragma once

#include <string_view>

namespace tessary::artifact {

// The connection-neuter prelude, the first script of every MCP app document. It holds no
// script end tag in any letter case.
std::string_view connection_neuter_prelude();

}  // namespace tessary::artifact
