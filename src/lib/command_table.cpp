#include "gateway/gateway_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/platform_commands.hpp"
#include "token_store/session/session_store.hpp"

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

    // Session store.
    async_command<"auth_status", token_store::auth_status_command, State<gateway::GatewayState>>(),
    async_command<"auth_refresh_token_get", token_store::auth_refresh_token_get_command,
                  State<gateway::GatewayState>>(),
    async_command<"auth_token_persist", token_store::auth_token_persist_command,
                  Json<"token", std::string>, Optional<"refreshToken", std::string>,
                  State<gateway::GatewayState>, AppHandle>(),
    async_command<"auth_token_restore", token_store::auth_token_restore_command,
                  State<gateway::GatewayState>, AppHandle>(),
    async_command<"auth_token_clear", token_store::auth_token_clear_command,
                  State<gateway::GatewayState>, State<masking::VaultStore, "vaults">, AppHandle>(),
};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace tessary::lib
