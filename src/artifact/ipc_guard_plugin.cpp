/*
 * Packs the guard script into a shell plugin, rendering the origins at the call, so later changes
 * need a new plugin.
 */
#include "artifact/ipc_guard_plugin.hpp"

#include "artifact/ipc_guard.hpp"

namespace tessary::artifact {

shell::Plugin ipc_guard_plugin(std::span<const std::string> origins) {
  shell::Plugin plugin;
  plugin.name = kIpcGuardPluginName;
  plugin.init_scripts.push_back({ipc_guard_script(origins), shell::InitScript::Frames::kAllFrames});
  return plugin;
}

}  // namespace tessary::artifact
