#include "lib/dispatcher.hpp"
#include "lib/platform_commands.hpp"

namespace tessary::lib {
namespace {

using namespace args;

constexpr CommandRow kCommands[] = {
    // Platform queries.
    sync_command<"host_os", host_os>(),
    sync_command<"display_prefs", display_prefs>(),
    sync_command<"updater_is_enabled", updater_is_enabled>(),
    sync_command<"deep_link_scheme", deep_link_scheme, AppHandle>(),
    sync_command<"ipc_raw_body_probe", ipc_raw_body_probe, WholeRequest>(),
};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace tessary::lib
