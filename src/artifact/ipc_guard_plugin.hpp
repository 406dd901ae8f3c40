#pragma once

#include <span>
#include <string>

#include "shell/plugin.hpp"

namespace tessary::artifact {

inline constexpr char kIpcGuardPluginName[] = "tessary-artifact-guard";

// The plugin that puts the guard script into every frame of every web view at document start.
shell::Plugin ipc_guard_plugin(std::span<const std::string> origins);

}  // namespace tessary::artifact
