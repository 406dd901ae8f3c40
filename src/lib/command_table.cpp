#include "crash_reporting/crash_commands.hpp"
#include "gateway/gateway_commands.hpp"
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

    // Crash-report identity.
    sync_command<"device_id_elect", crash_reporting::device_id_elect,
                 Json<"candidate", std::string>>(),
    sync_command<"diagnostics_identity", crash_reporting::diagnostics_identity>(),
    sync_command<"sentry_identify", crash_reporting::sentry_identify,
                 Optional<"humanId", std::string>, CallingWebview>(),

    // Gateway.
    async_command<"gateway_init", gateway::gateway_init_command, Json<"authUrl", std::string>,
                  Json<"apiUrl", std::string>, Optional<"deviceId", std::string>,
                  State<gateway::GatewayState>>(),
    async_command<"gateway_get_base_urls", gateway::gateway_get_base_urls_command,
                  State<gateway::GatewayState>>(),
    async_command<"gateway_request", gateway::gateway_request_command,
                  Json<"host", gateway::GatewayHost>, Json<"method", std::string>,
                  Json<"path", std::string>, Optional<"body", json::Value>,
                  Optional<"timeoutSecs", std::uint64_t>, State<gateway::GatewayState>>(),
    async_command<"gateway_set_auth", gateway::gateway_set_auth_command,
                  Optional<"token", std::string>, State<gateway::GatewayState>, AppHandle>(),
};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace tessary::lib
